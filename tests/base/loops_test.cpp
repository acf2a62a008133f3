#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "base/loops.hpp"
#include "net/http.hpp"
#include "net/net_test_util.hpp"
#include "net/test_server.hpp"

namespace tv {
namespace {

namespace asio = boost::asio;
using tvtest::Get;
using tvtest::Reply;
using tvtest::SeenRequest;
using tvtest::TestServer;

// Runs fn on ex and waits for its result.
template <class T>
T On(const asio::any_io_executor& ex, std::function<asio::awaitable<T>()> fn) {
  return asio::co_spawn(ex, fn(), asio::use_future).get();
}

TEST(LoopsTest, HandsOutLoopsInTurnAndKeepsPooledConnectionsOnTheirLoop) {
  asio::io_context foreign;
  // Nothing installed: a strand of the caller's executor.
  EXPECT_FALSE(IsLoop(NextLoop(foreign.get_executor())));

  Loops loops(2);
  loops.Install();
  std::thread runner([&] { loops.Run(); });
  auto a = NextLoop(foreign.get_executor());
  auto b = NextLoop(foreign.get_executor());
  auto again = NextLoop(foreign.get_executor());
  EXPECT_TRUE(IsLoop(a));
  EXPECT_TRUE(IsLoop(b));
  EXPECT_FALSE(IsLoop(foreign.get_executor()));
  EXPECT_NE(&asio::query(a, asio::execution::context), &asio::query(b, asio::execution::context));
  EXPECT_EQ(&asio::query(a, asio::execution::context), &asio::query(again, asio::execution::context));

  TestServer srv([](const SeenRequest&) { return Reply::Text("ok"); });
  auto client = net::Client::New(foreign.get_executor(), {});
  auto fetch = [&](const asio::any_io_executor& ex) {
    return On<int>(ex, [&]() -> asio::awaitable<int> {
      auto r = co_await client->Do(Get(srv.Url("/")));
      EXPECT_TRUE(r) << r.error().Text();
      if (!r) co_return -1;
      auto body = co_await r->ReadAll();
      EXPECT_TRUE(body);
      co_return srv.Connections();
    });
  };
  // The second loop does not borrow the first one's connection; each loop
  // reuses its own.
  EXPECT_EQ(fetch(a), 1);
  EXPECT_EQ(fetch(b), 2);
  EXPECT_EQ(fetch(a), 2);
  EXPECT_EQ(fetch(b), 2);

  client.reset();
  loops.Stop();
  runner.join();
}

}  // namespace
}  // namespace tv
