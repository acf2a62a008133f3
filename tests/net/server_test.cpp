#include "net/server.hpp"

#include <poll.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tv::net::ResponseWriter;
using tv::net::ServerRequest;

template <class T>
T RunOn(asio::any_io_executor ex, asio::awaitable<T> a) {
  return asio::co_spawn(ex, std::move(a), asio::use_future).get();
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// 16 MiB that no shifted or repeated piece would match.
const std::string& HugeBody() {
  static const std::string body = [] {
    std::string b(16 << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return b;
  }();
  return body;
}

// n headers of 64000 bytes each, then the blank line: 16 stay under 1 MiB.
std::string ManyHeaders(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-H" + std::to_string(i) + ": " + std::string(64000, 'a') + "\r\n";
  return out + "\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_ = tv::Context::Background();
    srv_ = tv::net::Server::New(
        io_.ex(), [this](ResponseWriter& w, ServerRequest& r) { return Handle(w, r); }, tv::log::Default());
    ASSERT_TRUE(srv_->Listen("127.0.0.1:0"));
    port_ = srv_->LocalEndpoint().port();
    served_ = asio::co_spawn(io_.ex(), srv_->Serve(), asio::use_future);
  }
  void TearDown() override {
    gate_->Cancel();
    (void)RunOn(io_.ex(), srv_->Shutdown(std::chrono::steady_clock::now() + 2s));
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(served_.get());
  }

  asio::awaitable<void> Handle(ResponseWriter& w, ServerRequest& r) {
    std::string path(r.Url.path());
    if (r.Method == "CONNECT") {
      w.WriteHeader(200);
      auto sock = co_await w.Hijack();
      if (!sock) co_return;
      std::string early = w.Buffered();
      boost::system::error_code ec;
      co_await asio::async_write(*sock, asio::buffer("early:" + early + "\n"), asio::redirect_error(asio::use_awaitable, ec));
      char buf[1024];
      for (;;) {
        size_t n = co_await sock->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        co_await asio::async_write(*sock, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return;
    }
    if (path == "/hello") {
      w.Header().set("X-Seen-Host", r.Host);
      co_await w.Write("hello " + r.Body);
    } else if (path == "/big") {
      co_await w.Write(std::string(100000, 'x'));
    } else if (path == "/huge") {
      co_await w.WriteOwned(HugeBody());
    } else if (path == "/huge-sent") {
      // Sent at once with its length, as a relayed answer is.
      w.Header().set("Content-Length", std::to_string(HugeBody().size()));
      co_await w.WriteOwnedAndFlush(HugeBody());
    } else if (path == "/huge-chunked") {
      co_await w.Flush();
      std::string body = HugeBody();
      co_await w.Write(body);
    } else if (path == "/stream") {
      w.WriteHeader(201);
      co_await w.Write("one");
      co_await w.Flush();
      co_await (gate_->Wait() || Sleep(10s));
      co_await w.Write("two");
    } else if (path == "/wait") {
      co_await (r.Ctx->Wait() || Sleep(10s));
      ctxDone_.set_value(r.Ctx->Done());
    } else if (path == "/watch") {
      co_await (r.Ctx->Wait() || Sleep(300ms));
      co_await w.Write(r.Ctx->Done() ? "cancelled" : "kept");
    } else if (path == "/slow") {
      co_await Sleep(300ms);
      co_await w.Write("slow done");
    } else if (path == "/inject") {
      w.Header().set("X-Bad", "a\r\nInjected: 1\nb");
      co_await w.Write("ok");
    } else if (path == "/throw") {
      throw std::runtime_error("boom");
    }
  }

  tvtest::IoThreads io_;
  std::shared_ptr<tv::net::Server> srv_;
  std::future<tv::Status> served_;
  int port_ = 0;
  tv::Context::Ptr gate_;
  std::promise<bool> ctxDone_;
};

TEST_F(ServerTest, KeepAliveWithLengthsAndHostFromHeader) {
  tvtest::RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /hello HTTP/1.1\r\nHost: example.test\r\nContent-Length: 3\r\n\r\nabc"
                     "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto [head, body] = c.ReadResponse();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 9\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Seen-Host: example.test\r\n"), std::string::npos) << head;
  EXPECT_EQ(body, "hello abc");
  // A body written in one piece goes out with its length, not chunked.
  auto [head2, body2] = c.ReadResponse();
  EXPECT_NE(head2.find("Content-Length: 100000\r\n"), std::string::npos) << head2;
  EXPECT_EQ(body2.size(), 100000u);
  // The connection is still usable; an absolute target names the host.
  ASSERT_TRUE(c.Send("GET http://other.test:81/hello HTTP/1.1\r\nHost: ignored\r\nConnection: close\r\n\r\n"));
  auto [head3, body3] = c.ReadResponse();
  EXPECT_NE(head3.find("X-Seen-Host: other.test:81\r\n"), std::string::npos) << head3;
  EXPECT_NE(head3.find("Connection: close\r\n"), std::string::npos) << head3;
  EXPECT_EQ(c.ReadAll(), "");  // and then it is closed
}

TEST_F(ServerTest, LineBreaksInHeaderValuesDoNotBreakTheHead) {
  tvtest::RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /inject HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto [head, body] = c.ReadResponse();
  EXPECT_NE(head.find("\r\nX-Bad: a  Injected: 1 b\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("\nInjected"), std::string::npos) << head;
  EXPECT_EQ(body, "ok");
}

// Larger than any socket buffer: the first write takes only part of it, and
// the rest must follow in order.
TEST_F(ServerTest, AnswersLargerThanTheSocketBufferArriveWhole) {
  for (std::string path : {"/huge", "/huge-sent", "/huge-chunked"}) {
    tvtest::RawConn c(port_);
    ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto [head, body] = c.ReadResponse();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << path << ": " << head;
    EXPECT_EQ(body.size(), HugeBody().size()) << path;
    EXPECT_TRUE(body == HugeBody()) << path;
  }
}

TEST_F(ServerTest, FlushedChunksArriveBeforeTheHandlerEnds) {
  tvtest::RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 201 Created\r\n")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.ReadUntil("one\r\n"), "3\r\none\r\n");
  gate_->Cancel();
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "3\r\ntwo\r\n0\r\n\r\n");
}

TEST_F(ServerTest, HttpTenStreamIsCloseDelimited) {
  tvtest::RawConn c(port_);
  gate_->Cancel();
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.0\r\n\r\n"));
  std::string all = c.ReadAll();
  EXPECT_TRUE(all.starts_with("HTTP/1.0 201 Created\r\n")) << all;
  EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\nonetwo")) << all;
}

TEST_F(ServerTest, BadRequestsAreRefusedAndTheListenerKeepsServing) {
  struct Case {
    std::string name, request, status;
  };
  const std::vector<Case> cases = {
      {"garbage request line", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"missing version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"invalid target", "GET ht%tp://[::1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"headers over 1 MiB", "GET / HTTP/1.1\r\nHost: x\r\n" + ManyHeaders(17), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one field over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one trailer field over 64 KiB",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Big: " +
           std::string(100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"unsupported version", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // The body would be unframed: lost, then read as the next request.
      {"coding after chunked", "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"coding before chunked", "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"body over the limit by its length", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tvtest::RawConn c(port_);
    c.Send(tc.request);
    std::string all = c.ReadAll();
    EXPECT_TRUE(all.starts_with(tc.status + "\r\n")) << all.substr(0, 200);
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  }
  // A header just under the limit is fine.
  tvtest::RawConn ok(port_);
  ok.Send("GET /hello HTTP/1.1\r\nHost: x\r\n" + ManyHeaders(16));
  EXPECT_EQ(ok.ReadResponse().second, "hello ");
}

TEST_F(ServerTest, HandlerExceptionAnswers500) {
  tvtest::RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto [head, body] = c.ReadResponse();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << head;
  tvtest::RawConn again(port_);
  ASSERT_TRUE(again.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(again.ReadResponse().second, "hello ");
}

TEST_F(ServerTest, HijackSendsTheHeadAndHandsOverEarlyBytes) {
  tvtest::RawConn c(port_);
  // The client sends data right behind the CONNECT head, in the same packet.
  ASSERT_TRUE(c.Send("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\nEARLY"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(c.ReadUntil("\n"), "early:EARLY\n");
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.ReadN(4), "ping");
}

TEST_F(ServerTest, RequestContextEndsWhenTheClientGoesAway) {
  // Also when the start of a next request had already been read with it,
  // and when a quick request went before on the connection (the watch's
  // wait started with that one).
  for (std::string behind : {"", "G", "after a quick one"}) {
    SCOPED_TRACE("behind: " + behind);
    ctxDone_ = std::promise<bool>();
    auto done = ctxDone_.get_future();
    {
      tvtest::RawConn c(port_);
      if (behind.size() > 1) {
        behind.clear();
        ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        c.ReadResponse();
        std::this_thread::sleep_for(30ms);
      }
      ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n" + behind));
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
}

TEST_F(ServerTest, NextRequestArrivingMidRequestDoesNotEndIt) {
  tvtest::RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.Send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
  EXPECT_EQ(c.ReadResponse().second, "kept");
  EXPECT_EQ(c.ReadResponse().second, "hello hi");
}

TEST_F(ServerTest, ShutdownClosesIdleWaitsForActiveAndLeavesTunnels) {
  tvtest::RawConn idle(port_);
  ASSERT_TRUE(idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  idle.ReadResponse();
  tvtest::RawConn tunnel(port_);
  ASSERT_TRUE(tunnel.Send("CONNECT t:1 HTTP/1.1\r\nHost: t:1\r\n\r\n"));
  tunnel.ReadUntil("early:\n");
  tvtest::RawConn active(port_);
  ASSERT_TRUE(active.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);

  auto st = RunOn(io_.ex(), srv_->Shutdown(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(st);
  EXPECT_EQ(idle.ReadAll(), "");
  auto [head, body] = active.ReadResponse();
  EXPECT_EQ(body, "slow done");
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  // The tunnel still works after the listener is gone.
  ASSERT_TRUE(tunnel.Send("still"));
  EXPECT_EQ(tunnel.ReadN(5), "still");
  EXPECT_FALSE(tvtest::RawConn(port_).connected());
}

// Clients that each hold an unfinished large head or body share one memory
// budget: once they have spent it, further large requests are refused with
// 503, small ones are still served, and what they held comes back when they
// go.
TEST(ServerMemoryBudget, HostileClientsAreRefusedOnceTheBudgetIsSpent) {
  tvtest::IoThreads io(2);
  tv::net::ServerOptions opts;
  opts.MemoryBudget = 1 << 20;
  auto srv = tv::net::Server::New(
      io.ex(),
      [](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
        co_await w.Write("got " + std::to_string(r.Body.size()));
      },
      tv::log::Default(), opts);
  ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
  int port = srv->LocalEndpoint().port();
  auto served = asio::co_spawn(io.ex(), srv->Serve(), asio::use_future);
  auto refused = [](tvtest::RawConn& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, 1000) == 1 && c.ReadUntil("\r\n").starts_with("HTTP/1.1 503 Service Unavailable");
  };

  struct Case {
    std::string name, unfinished;
  };
  const std::vector<Case> cases = {
      {"heads", "GET / HTTP/1.1\r\nHost: x\r\n" + ManyHeaders(7).substr(0, 7 * 64007)},  // no blank line
      {"bodies", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(1000, 'b')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::unique_ptr<tvtest::RawConn>> hostile;
    for (int i = 0; i < 6; ++i) {
      hostile.push_back(std::make_unique<tvtest::RawConn>(port));
      hostile.back()->Send(tc.unfinished);
      std::this_thread::sleep_for(50ms);  // read by the server before the next one comes
    }
    // The first two fit in the budget and are still waited for.
    EXPECT_FALSE(refused(*hostile[0]));
    EXPECT_FALSE(refused(*hostile[1]));
    int nRefused = 0;
    for (size_t i = 2; i < hostile.size(); ++i) nRefused += refused(*hostile[i]) ? 1 : 0;
    EXPECT_GE(nRefused, 3);
    // A small request does not draw from the budget; a large one gets a
    // clear refusal while the budget is spent.
    {
      tvtest::RawConn small(port);
      small.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
      EXPECT_EQ(small.ReadResponse().second, "got 5");
      tvtest::RawConn large(port);
      large.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 700000\r\n\r\n");
      EXPECT_TRUE(refused(large));
    }
    hostile.clear();
    // What the hostile clients held is back: the large request goes through.
    bool served700k = false;
    for (int i = 0; i < 20 && !served700k; ++i) {
      tvtest::RawConn large(port);
      large.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 700000\r\n\r\n" + std::string(700000, 'c'));
      served700k = large.ReadResponse().second == "got 700000";
      if (!served700k) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served700k);
  }
  (void)RunOn(io.ex(), srv->Shutdown(std::chrono::steady_clock::now() + 2s));
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
}

TEST(ServerListen, ReportsAddressInUse) {
  tvtest::IoThreads io(1);
  auto a = tv::net::Server::New(io.ex(), [](ResponseWriter&, ServerRequest&) -> asio::awaitable<void> { co_return; },
                                tv::log::Default());
  ASSERT_TRUE(a->Listen("127.0.0.1:0"));
  auto port = a->LocalEndpoint().port();
  auto b = tv::net::Server::New(io.ex(), [](ResponseWriter&, ServerRequest&) -> asio::awaitable<void> { co_return; },
                                tv::log::Default());
  auto st = b->Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_FALSE(b->Listen("127.0.0.1"));
}

}  // namespace
