#include <gtest/gtest.h>

#include "zavo/pkg/util/wait/backoff.hpp"

namespace tv::zavo::wait {
namespace {

using namespace std::chrono_literals;

// The delays the two presets give for a run of failures, with the clock
// standing still (all failures in one fast-retry window).
TEST(ZavoBackoffTest, PresetsDoubleWithJitterAndCap) {
  auto now = std::chrono::steady_clock::time_point(1h);
  auto clock = [&] { return now; };
  FastBackoff login(LoginBackoffOptions(10s), clock);
  EXPECT_EQ(login.Next(0ns, false), 1s);  // the first call
  nanoseconds d{0};
  std::vector<std::pair<nanoseconds, nanoseconds>> want = {{2s, 2200ms}, {4s, 4840ms}, {8s, 10s}, {10s, 10s}, {10s, 10s}};
  for (auto [lo, hi] : want) {
    d = login.Next(d, true);
    EXPECT_GE(d, lo);
    EXPECT_LE(d, hi);
  }
  EXPECT_EQ(login.Next(d, false), 1s);  // a success resets

  FastBackoff reconnect(ReconnectBackoffOptions(), clock);
  reconnect.Next(0ns, false);
  d = 0ns;
  // Two fast answers, then doubling from the previous delay, capped at 20 s.
  for (int i = 0; i < 2; ++i) {
    d = reconnect.Next(d, true);
    EXPECT_GE(d, 200ms);
    EXPECT_LT(d, 300ms);
  }
  d = reconnect.Next(d, true);
  EXPECT_GE(d, 400ms);
  EXPECT_LE(d, 660ms);  // twice the fast delay, plus up to 10 %
  // The window was opened by that failure: three more fast answers fit...
  for (int i = 0; i < 3; ++i) {
    d = reconnect.Next(d, true);
    EXPECT_LT(d, 300ms) << i;
  }
  // ...then doubling again until the window ends.
  d = reconnect.Next(d, true);
  EXPECT_GE(d, 400ms);
  for (int i = 0; i < 10; ++i) d = reconnect.Next(d, true);
  EXPECT_EQ(d, 20s);
  // A new window gives fast answers again.
  now += 61s;
  d = reconnect.Next(d, true);
  EXPECT_EQ(d, 20s);  // this failure opens the window
  d = reconnect.Next(d, true);
  EXPECT_LT(d, 300ms);
}

TEST(ZavoBackoffTest, JitterStaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    auto d = Jitter(1s, 0.1);
    EXPECT_GE(d, 1s);
    EXPECT_LT(d, 1100ms);
    auto e = Jitter(100ms, 0);  // 0 means a factor of 1
    EXPECT_GE(e, 100ms);
    EXPECT_LT(e, 200ms);
  }
}

}  // namespace
}  // namespace tv::zavo::wait
