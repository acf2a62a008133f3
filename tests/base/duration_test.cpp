/*
 * Feeds tables of texts to ParseDuration and compares the exact nanosecond count on success or the
 * exact error text on failure.
 */
#include <gtest/gtest.h>

#include "base/duration.hpp"

namespace tv {
namespace {
using namespace std::chrono;

TEST(DurationTest, ParsesGoSyntax) {
  struct Case { const char* in; nanoseconds want; };
  // Fractions may lack digits on one side of the point, and a bare 0 needs no unit. The last case
  // adds up to 9223372036854775807 ns, the largest value the count can hold.
  const Case cases[] = {
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"-1.5s", milliseconds(-1500)},
      {"+3ms", milliseconds(3)},
      {"0", nanoseconds(0)},
      {"100ns", nanoseconds(100)},
      {"7us", microseconds(7)},
      {"7\xC2\xB5s", microseconds(7)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Stops the test here on failure, since dereferencing d below needs a value.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(DurationTest, RejectsMalformed) {
  struct Case { const char* in; const char* want; };
  // 3000000h is about 1.08e19 ns, above the limit of about 9.22e18, so overflow is reported as an
  // invalid duration.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"10", "time: missing unit in duration \"10\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"-", "time: invalid duration \"-\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace tv
