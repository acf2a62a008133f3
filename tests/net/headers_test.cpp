#include "net/headers.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tv::net {
namespace {

using field = Headers::field;
using Fields = std::vector<std::pair<std::string, std::string>>;

Fields All(const Headers& h) {
  Fields out;
  for (const auto& f : h) out.emplace_back(f.name_string(), f.value());
  return out;
}

TEST(HeadersTest, KeepsOrderGroupsRepeatsAndFindsWhateverTheCase) {
  Headers h;
  h.insert("X-A", "1");
  h.insert(field::content_type, "text/plain");
  h.insert("x-b", "  padded\t");
  h.insert("x-a", "2");  // behind the first of its name, not at the end
  h.insert(field::content_type, "Content-TYPE", "again");
  EXPECT_EQ(All(h), (Fields{{"X-A", "1"}, {"x-a", "2"}, {"Content-Type", "text/plain"}, {"Content-TYPE", "again"},
                            {"x-b", "padded"}}));

  EXPECT_EQ(h.count("X-a"), 2u);
  EXPECT_EQ(h.count(field::content_type), 2u);
  EXPECT_EQ(h["CONTENT-type"], "text/plain");  // a known name found by its code
  EXPECT_EQ(h["X-B"], "padded");
  EXPECT_EQ(h["x-missing"], "");
  EXPECT_TRUE(h.find(field::content_length) == h.end());
  EXPECT_EQ(h.find("x-A")->value(), "1");

  // set replaces every field of the name with one at the end.
  h.set("x-a", "3");
  EXPECT_EQ(All(h), (Fields{{"Content-Type", "text/plain"}, {"Content-TYPE", "again"}, {"x-b", "padded"},
                            {"x-a", "3"}}));
  EXPECT_EQ(h.erase(field::content_type), 2u);
  EXPECT_EQ(h.erase("X-Nothing"), 0u);
  auto next = h.erase(h.find("X-B"));
  EXPECT_EQ(next->name_string(), "x-a");
  EXPECT_EQ(All(h), (Fields{{"x-a", "3"}}));

  // A line break anywhere, in a name or a value, is never missed.
  EXPECT_FALSE(h.MayHoldLineBreaks());
  h.insert("X-Value", "a\nb");
  EXPECT_TRUE(h.MayHoldLineBreaks());
  h.clear();
  h.insert("X-Name\r", "v");
  EXPECT_TRUE(h.MayHoldLineBreaks());
}

TEST(HeadersTest, ErasedTextIsDroppedAndCopiesAndSelfInsertsStayWhole) {
  Headers h;
  std::string big(300, 'v');
  // Many replacements of one field: the block is compacted rather than
  // growing with every set.
  for (int i = 0; i < 200; ++i) h.set("X-Big", big + std::to_string(i));
  h.insert("X-Small", "s");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h["x-big"], big + "199");

  // A value of the map inserted into it again, across the block's growth.
  for (int i = 0; i < 20; ++i) h.insert("X-Copy", h["X-Big"]);
  EXPECT_EQ(h.count("X-Copy"), 20u);
  for (const auto& f : h) {
    if (f.name_string() == "X-Copy") {
      EXPECT_EQ(f.value(), big + "199");
    }
  }

  Headers copy = h;
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(copy.size(), 22u);
  EXPECT_EQ(copy["X-Small"], "s");

  Headers moved = std::move(copy);
  moved.RecaseName(moved.find("x-small"), "x-SMALL");
  EXPECT_EQ(moved.find("X-Small")->name_string(), "x-SMALL");
}

}  // namespace
}  // namespace tv::net
