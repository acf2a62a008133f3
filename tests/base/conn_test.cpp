/*
 * Runs one scenario over two kinds of connected pair, the bool parameter choosing between ConnPipe
 * and real loopback TCP sockets. A first io_context carries a large transfer and then the close of
 * one end; a second holds a Read that Close, called from another thread, has to end. The results
 * are checked after run returns, when the coroutines that set them have finished.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "base/conn.hpp"

namespace tv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Both kinds of Conn keep the same contract: bytes arrive in order, the
// peer's close is EndOfStream, and Close ends a Read that waits.
class ConnContract : public ::testing::TestWithParam<bool> {
 protected:
  std::pair<Conn::Ptr, Conn::Ptr> Make(asio::io_context& io) {
    if (!GetParam()) return ConnPipe(io.get_executor());
    // Port 0 lets the system pick a free port, which the client side reads back from the acceptor.
    // The blocking connect can finish before accept is called because the listening socket queues
    // the connection.
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(io), b(io);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    return {NewTcpConn(std::move(a)), NewTcpConn(std::move(b))};
  }
};

TEST_P(ConnContract, CarriesBytesThenEndsCleanlyAndCloseCancelsAWaitingRead) {
  asio::io_context io;
  auto [a, b] = Make(io);
  std::string got;
  bool eof = false, cancelled = false;
  asio::co_spawn(io, [&, a = a, b = b]() -> asio::awaitable<void> {
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    // All 200000 bytes are written before the same coroutine starts to read, so the pair has to
    // take them in without a reader or the run would stall here.
    auto w = co_await a->Write(asio::buffer(big));
    EXPECT_TRUE(w);
    std::string part(big.size(), 0);
    auto r = co_await ReadFull(*b, asio::buffer(part));
    EXPECT_TRUE(r);
    got = part;
    EXPECT_EQ(got, big);
    a->Close();
    char c;
    auto end = co_await b->Read(asio::buffer(&c, 1));
    eof = !end && end.error().Is(ErrorKind::EndOfStream);
  }, asio::detached);
  io.run();
  EXPECT_EQ(got.size(), 200000u);
  EXPECT_TRUE(eof);

  asio::io_context io2;
  auto [c, d] = Make(io2);
  asio::co_spawn(io2, [&, d = d]() -> asio::awaitable<void> {
    char buf[8];
    auto r = co_await d->Read(asio::buffer(buf));
    cancelled = !r;
  }, asio::detached);
  std::thread closer([&, d = d] {
    // The pause gives the Read time to be waiting when Close comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    d->Close();
    // A second Close on the same end has to be harmless.
    d->Close();
  });
  io2.run();
  closer.join();
  EXPECT_TRUE(cancelled);
  auto after = asio::co_spawn(io2, d->Write(asio::buffer("x", 1)), asio::use_future);
  // The earlier run left io2 stopped, so it needs a restart before it can carry the Write. The
  // future is ready once run returns, so get does not block.
  io2.restart();
  io2.run();
  EXPECT_FALSE(after.get());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnContract, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Tcp" : "Pipe"; });

}  // namespace
}  // namespace tv
