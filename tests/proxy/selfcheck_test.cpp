/*
 * Runs the /health check over real sockets: a server on loopback plays the proxy, and Obs makes
 * its own connections to the address it is given. Two threads run the io_context, so the test
 * thread waits on futures with time limits instead of running the loop itself. The proxy has to be
 * listening before its port is known. Health() builds a new Obs per check, while the last test
 * sends overlapping checks through a single one.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "proxy/obs.hpp"

namespace tv::proxy {
namespace {

namespace asio = boost::asio;

class Writer : public net::ResponseWriter {
 public:
  tv::net::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  asio::awaitable<tv::Status> Write(std::string_view data) override {
    if (!status_) status_ = 200;
    body += data;
    co_return tv::Status{};
  }
  asio::awaitable<tv::Status> Flush() override { co_return tv::Status{}; }
  asio::awaitable<Result<asio::ip::tcp::socket>> Hijack() override {
    co_return std::unexpected(Error::New("not supported"));
  }
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const { return status_ ? status_ : 200; }
  std::string body;

 private:
  tv::net::Headers header_;
  int status_ = 0;
};

// The health check against a real listener standing in for the forward
// proxy: it answers the self-check's proxy request itself.
class SelfCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DEPLOYED_ENVIRONMENT");
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto logger = log::Default();
    state_ = state::State::NewState(io_.get_executor(), 0, 0, 0, false, "v", logger);
  }
  void TearDown() override {
    // The proxy is stopped while the threads still run, since its shutdown is a coroutine on io_.
    // stop() then drops what is left pending, so join() returns.
    if (proxy_) Stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void StartProxy(int status, std::string body) {
    proxy_ = net::Server::New(
        io_.get_executor(),
        [this, status, body](net::ResponseWriter& w, net::ServerRequest& r) -> asio::awaitable<void> {
          seen_ = r.Method + " " + r.Target;
          w.WriteHeader(status);
          if (!body.empty()) (void)co_await w.Write(body);
        },
        log::Default());
    // Port 0 lets the system pick a free one. Listening starts before Serve() is spawned, so a
    // check that connects right after this method waits in the accept queue instead of being
    // refused.
    ASSERT_TRUE(proxy_->Listen("127.0.0.1:0"));
    port_ = proxy_->LocalEndpoint().port();
    asio::co_spawn(io_, proxy_->Serve(), asio::detached);
  }
  void Stop() {
    auto done = asio::co_spawn(io_, proxy_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    proxy_.reset();
  }

  Writer Health(std::string addr = "") {
    if (addr.empty()) addr = "127.0.0.1:" + std::to_string(port_);
    auto obs = std::make_shared<Obs>(io_.get_executor(), addr, nullptr, nullptr,
                                     state_, log::Default(), nullptr);
    Writer w;
    net::ServerRequest r;
    r.Method = "GET";
    r.Url = boost::urls::url("/health");
    r.Ctx = Context::Background();
    // obs, w and r must outlive the coroutine. After a timed-out wait, which EXPECT only records,
    // get() still blocks until the handler is done.
    auto done = asio::co_spawn(io_, obs->ServeHTTP(w, r), asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    done.get();
    return w;
  }

  asio::io_context io_;
  // Keeps run() from returning while there is no work; the threads start before the first
  // coroutine is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<state::State> state_;
  std::shared_ptr<net::Server> proxy_;
  int port_ = 0;
  std::string seen_;
};

TEST_F(SelfCheckTest, ProxyAnswersPing) {
  StartProxy(200, "");
  auto w = Health();
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "");
  // The target is a full URL, the form a client sends to a forward proxy, and not just /ping.
  EXPECT_EQ(seen_, "GET http://tolvane-vouch/ping");
  // A listen address without a host ("-addr :8700") is reached over loopback.
  EXPECT_EQ(Health(":" + std::to_string(port_)).Status(), 200);
}

TEST_F(SelfCheckTest, ProxyAnswersAnotherStatus) {
  StartProxy(503, "proxy is shutting down\n");
  auto w = Health();
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.body, "proxy is shutting down\n");
}

TEST_F(SelfCheckTest, ProxyNotListening) {
  StartProxy(200, "");
  Stop();  // the port is closed again
  auto w = Health();
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body, "");
  // The port does not parse. This must end in the same 500 as a refused connection; an exception
  // would be rethrown by get() in Health().
  auto bad = Health("127.0.0.1:80 80");
  EXPECT_EQ(bad.Status(), 500);
  EXPECT_EQ(bad.body, "");
}

// Established connections whose local end is the port, from /proc/net/tcp.
int EstablishedOn(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the header
  int n = 0;
  char want[8];
  // The table writes ports as four hex digits after the address: 8700 becomes ":21FC". On loopback
  // both ends are listed, but the client's has this port as its remote end, so each connection
  // counts once.
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, st;
    in >> slot >> local >> remote >> st;
    n += local.ends_with(want) && st == "01";
  }
  return n;
}

// Checks that come at once each open a connection to the proxy; once they
// are answered the check keeps one of them, not all.
TEST_F(SelfCheckTest, ChecksAtOnceLeaveOneIdleConnection) {
  constexpr int kChecks = 6;
  std::atomic<int> arrived{0};
  proxy_ = net::Server::New(
      io_.get_executor(),
      [&arrived](net::ResponseWriter& w, net::ServerRequest& r) -> asio::awaitable<void> {
        // Answers once every check is in (or after 5 s), so they overlap.
        ++arrived;
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Waits on a timer rather than sleeping: with two io threads, two sleeping handlers would
        // keep the other checks from arriving.
        for (int i = 0; i < 500 && arrived < kChecks; ++i) {
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
        w.WriteHeader(200);
      },
      log::Default());
  ASSERT_TRUE(proxy_->Listen("127.0.0.1:0"));
  port_ = proxy_->LocalEndpoint().port();
  asio::co_spawn(io_, proxy_->Serve(), asio::detached);

  auto obs = std::make_shared<Obs>(io_.get_executor(), "127.0.0.1:" + std::to_string(port_), nullptr, nullptr,
                                   state_, log::Default(), nullptr);
  // Sized up front, because the coroutines hold references to the elements and a growing vector
  // would move them.
  std::vector<Writer> writers(kChecks);
  std::vector<net::ServerRequest> requests(kChecks);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kChecks; ++i) {
    requests[i].Method = "GET";
    requests[i].Url = boost::urls::url("/health");
    requests[i].Ctx = Context::Background();
    done.push_back(asio::co_spawn(io_, obs->ServeHTTP(writers[i], requests[i]), asio::use_future));
  }
  for (auto& d : done) ASSERT_EQ(d.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  for (auto& w : writers) EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(arrived, kChecks);
  int open = EstablishedOn(port_);
  // Surplus connections may close after the answers, so this polls for up to 100 times 20 ms, or 2
  // s. It also stops at 0, which fails below: one connection has to be kept.
  for (int i = 0; i < 100 && open > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open = EstablishedOn(port_);
  }
  EXPECT_EQ(open, 1);
}

}  // namespace
}  // namespace tv::proxy
