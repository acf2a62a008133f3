/*
 * Compares the output of Sprintf, Quote, FormatDuration and the JSON writers with exact strings,
 * including the escapes for control and non-ASCII bytes.
 */
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "base/json.hpp"

namespace tv {
namespace {

TEST(FormatTest, Verbs) {
  EXPECT_EQ(Sprintf("a %s b %d c %v %t", "x", 42, std::string("y"), true), "a x b 42 c y true");
  EXPECT_EQ(Sprintf("%d%%", -7), "-7%");
  EXPECT_EQ(Sprintf("err: %v", Error::New("boom")), "err: boom");
  EXPECT_EQ(Sprintf("%s", std::chrono::seconds(90)), "1m30s");
  // A verb without an argument leaves a marker in the text instead of failing the call.
  EXPECT_EQ(Sprintf("missing %s"), "missing %!s(MISSING)");
}

TEST(FormatTest, QuoteFollowsGoRules) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff", "\"\\xff\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(Sprintf("%q", "x\"y"), "\"x\\\"y\"");
}

TEST(FormatTest, DurationText) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(hours(1) + minutes(30)), "1h30m0s");
  EXPECT_EQ(FormatDuration(microseconds(2)), "2\xC2\xB5s");
  EXPECT_EQ(FormatDuration(milliseconds(-20)), "-20ms");
}

TEST(JsonTest, CompactWithHtmlEscapes) {
  Json j;
  j["name"] = "A&B <x>";
  j["n"] = 1;
  // Keys keep insertion order; sorting would put n before name.
  EXPECT_EQ(JsonDump(j), R"({"name":"A\u0026B \u003cx\u003e","n":1})");
  std::string s;
  AppendJsonString(s, "q\"\n\x01\xff");
  // The invalid byte \xff becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(s, "\"q\\\"\\n\\u0001\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tv
