/*
 * Checks that cancellation spreads down a tree of contexts, wakes coroutines suspended in Wait,
 * and also comes from a timeout. Callbacks have run by the time Cancel returns, so the first test
 * needs no io_context; the other two drive coroutines until run has no work left.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "base/context.hpp"

namespace tv {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(ContextTest, CancellingAParentCancelsChildrenWithItsCause) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  int calls = 0;
  grandchild->OnCancel([&] { ++calls; });
  root->Cancel(Error::New("shutting down", ErrorKind::Cancelled));
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err()->Text(), "shutting down");
  EXPECT_EQ(calls, 1);
  grandchild->OnCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
}

// Many waiters on a multi-threaded pool, each cancelled right as it starts
// waiting: every one of them must wake up.
TEST(ContextTest, WaitWakesOnCancellationFromAnyThread) {
  asio::io_context io;
  std::atomic<int> woke{0};
  constexpr int kWaiters = 2000;
  for (int i = 0; i < kWaiters; ++i) {
    auto ctx = Context::WithCancel(Context::Background());
    asio::co_spawn(io, [ctx, &woke]() -> asio::awaitable<void> {
      co_await ctx->Wait();
      ++woke;
    }, asio::detached);
    // Nothing runs until the two threads start below, so by then each waiter and its Cancel are
    // queued and may meet on different threads in either order. A lost wake-up would show as a
    // count under 2000 or as a run that never returns.
    asio::post(io, [ctx] { ctx->Cancel(); });
  }
  std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
  t1.join();
  t2.join();
  EXPECT_EQ(woke.load(), kWaiters);
}

TEST(ContextTest, TimeoutAndRaceWithAnOperation) {
  asio::io_context io;
  auto ctx = Context::WithTimeout(Context::Background(), io.get_executor(), std::chrono::milliseconds(20));
  bool timedOut = false, otherWon = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await ctx->Wait();
    timedOut = ctx->Err() && ctx->Err()->Is(ErrorKind::Timeout);
    // An operation that finishes first ends the wait without a cancellation.
    auto live = Context::Background();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // The || operator cancels the losing side, and index 0 of its variant is the timer. Nobody
    // cancels live, so its Wait has to give way to that cancellation or run would not return.
    auto r = co_await (t.async_wait(asio::use_awaitable) || live->Wait());
    otherWon = r.index() == 0;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(otherWon);
}

}  // namespace
}  // namespace tv
