#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "base/conn.hpp"
#include "zavo/client/proxy/proxy.hpp"
#include "zavo/pkg/msg/msg.hpp"

namespace tv::zavo::client::proxy {
namespace {

namespace asio = boost::asio;

config::TCPMuxProxyConfig Cfg(const std::string& name, int port) {
  config::TCPMuxProxyConfig p;
  p.Name = name;
  p.Type = "tcpmux";
  p.LocalPort = port;
  p.CustomDomains = {name};
  p.Multiplexer = "httpconnect";
  p.Complete();
  return p;
}

// What the manager sent, as "NewProxy name" / "CloseProxy name".
struct Sent {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

struct Fixture {
  asio::io_context io;
  Sent sent;
  std::shared_ptr<Manager> m;
  explicit Fixture(Timing t) {
    ProxyEnv env;
    env.Ctx = Context::Background();
    env.Executor = io.get_executor();
    env.Time = t;
    env.Send = [this](msg::Message msg) -> Status {
      std::lock_guard lk(sent.mu);
      if (std::holds_alternative<msg::NewProxy>(msg)) sent.lines.push_back("NewProxy " + msg::EncodeBody(msg));
      if (auto* cp = std::get_if<msg::CloseProxy>(&msg)) sent.lines.push_back("CloseProxy " + cp->ProxyName);
      return Status{};
    };
    m = std::make_shared<Manager>(env);
  }
  // Runs the loop for a while (the check tasks tick meanwhile).
  void Turn(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
  // Runs the loop until n messages were sent (at most 10 s) and takes them.
  std::vector<std::string> TakeAtLeast(std::size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(sent.mu);
        if (sent.lines.size() >= n) break;
      }
      Turn(std::chrono::milliseconds(1));
    }
    return sent.Take();
  }
};

// Registration: NewProxy at once with this system's four keys; refused →
// "start error" → registered again after the retry time → running; an
// unanswered NewProxy is repeated; answers out of turn are refused.
TEST(ZavoProxyManager, RegistrationPhases) {
  Timing t;
  t.CheckInterval = std::chrono::milliseconds(5);
  t.WaitResponseTimeout = std::chrono::hours(1);
  t.StartErrorTimeout = std::chrono::milliseconds(30);
  Fixture f(t);
  EXPECT_FALSE(f.m->GetProxyStatus("a.d.c"));
  f.m->UpdateAll({Cfg("a.d.c", 1), Cfg("b.d.c", 2)});
  EXPECT_EQ(f.TakeAtLeast(2), (std::vector<std::string>{
                               R"(NewProxy {"proxy_name":"a.d.c","proxy_type":"tcpmux","custom_domains":["a.d.c"],"multiplexer":"httpconnect"})",
                               R"(NewProxy {"proxy_name":"b.d.c","proxy_type":"tcpmux","custom_domains":["b.d.c"],"multiplexer":"httpconnect"})"}));
  EXPECT_EQ(f.m->GetProxyStatus("a.d.c")->Phase, "wait start");

  EXPECT_EQ(f.m->StartProxy("x.d.c", "", "").error().Message(), "proxy [x.d.c] not found");
  EXPECT_EQ(f.m->StartProxy("a.d.c", ":7000", "port in use").error().Message(), "port in use");
  auto st = *f.m->GetProxyStatus("a.d.c");
  EXPECT_EQ(st.Phase, "start error");
  EXPECT_EQ(st.Err, "port in use");
  EXPECT_EQ(st.RemoteAddr, ":7000");
  EXPECT_EQ(f.m->StartProxy("a.d.c", "", "again").error().Message(), "status not wait start, ignore start message");

  // After the retry time "a" is sent again ("b" waits for its answer).
  auto again = f.TakeAtLeast(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find("\"a.d.c\""), std::string::npos);
  EXPECT_EQ(f.m->GetProxyStatus("a.d.c")->Phase, "wait start");
  EXPECT_TRUE(f.m->StartProxy("a.d.c", ":7000", ""));
  st = *f.m->GetProxyStatus("a.d.c");
  EXPECT_EQ(st.Phase, "running");
  EXPECT_EQ(st.Err, "");
  EXPECT_EQ(f.m->StartProxy("a.d.c", ":7000", "").error().Message(), "status not wait start, ignore start message");
}

// An unanswered NewProxy is sent again after the response time limit.
TEST(ZavoProxyManager, UnansweredRegistrationIsRepeated) {
  Timing t;
  t.CheckInterval = std::chrono::milliseconds(5);
  t.WaitResponseTimeout = std::chrono::milliseconds(20);
  Fixture f(t);
  f.m->UpdateAll({Cfg("b.d.c", 2)});
  auto sent = f.TakeAtLeast(2);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(f.m->GetProxyStatus("b.d.c")->Phase, "wait start");
}

// UpdateAll keeps unchanged proxies, replaces changed ones (CloseProxy, then
// a new registration) and removes missing ones; Close stops everything.
TEST(ZavoProxyManager, UpdateAllAndClose) {
  Timing t;
  t.CheckInterval = std::chrono::milliseconds(5);
  Fixture f(t);
  f.m->UpdateAll({Cfg("a.d.c", 1), Cfg("b.d.c", 2)});
  f.TakeAtLeast(2);
  EXPECT_TRUE(f.m->StartProxy("a.d.c", "", ""));
  EXPECT_TRUE(f.m->StartProxy("b.d.c", "", ""));

  f.m->UpdateAll({Cfg("a.d.c", 1), Cfg("b.d.c", 2)});
  f.Turn(std::chrono::milliseconds(2));
  EXPECT_TRUE(f.sent.Take().empty());
  EXPECT_EQ(f.m->GetProxyStatus("b.d.c")->Phase, "running");

  f.m->UpdateAll({Cfg("b.d.c", 3)});
  auto s = f.TakeAtLeast(3);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "CloseProxy a.d.c");
  EXPECT_EQ(s[1], "CloseProxy b.d.c");
  EXPECT_NE(s[2].find("\"b.d.c\""), std::string::npos);
  EXPECT_FALSE(f.m->GetProxyStatus("a.d.c"));
  EXPECT_EQ(f.m->GetProxyStatus("b.d.c")->Phase, "wait start");
  EXPECT_EQ(f.m->GetProxyStatus("b.d.c")->Cfg.LocalPort, 3);

  f.m->Close();
  EXPECT_EQ(f.sent.Take(), std::vector<std::string>{"CloseProxy b.d.c"});
  EXPECT_FALSE(f.m->GetProxyStatus("b.d.c"));
}

// Work connections for an unknown proxy, or one not running, are closed.
TEST(ZavoProxyManager, WorkConnectionsOnlyForRunningProxies) {
  Timing t;
  Fixture f(t);
  f.m->UpdateAll({Cfg("a.d.c", 1)});
  f.TakeAtLeast(1);
  for (std::string name : {"nobody", "a.d.c"}) {
    auto [mine, theirs] = ConnPipe(f.io.get_executor());
    f.m->HandleWorkConn(name, mine, msg::StartWorkConn{name});
    bool closed = false;
    asio::co_spawn(f.io, [&closed, theirs = theirs]() -> asio::awaitable<void> {
      char c;
      closed = !(co_await theirs->Read(asio::buffer(&c, 1)));
    }, asio::detached);
    for (int i = 0; i < 1000 && !closed; ++i) f.Turn(std::chrono::milliseconds(1));
    EXPECT_TRUE(closed) << name;
  }
}

// The server opens a work connection just as its proxy goes away (a
// re-login, a proxy closed): the task that joins it runs later, on a loop of
// its own, and must not reach into the proxy that is gone. Under
// AddressSanitizer a task that kept references fails here.
TEST(ZavoProxy, WorkConnectionOutlivesItsProxy) {
  asio::io_context io;
  ProxyEnv env;
  env.Ctx = Context::Background();
  env.Executor = io.get_executor();
  env.EncryptionKey = std::string(64, 'k');  // long enough to live on the heap
  env.Log = xlog::Logger::New();
  auto cfg = Cfg(std::string(64, 'p') + ".d.c", 1);
  cfg.LocalIP = "127.0.0.1";
  auto p = NewProxy(env, cfg);
  ASSERT_TRUE(p);
  auto [mine, theirs] = ConnPipe(io.get_executor());
  (*p)->InWorkConn(mine, msg::StartWorkConn{cfg.Name});
  p->reset();
  env = ProxyEnv{};
  cfg = config::TCPMuxProxyConfig{};

  // Nothing listens on port 1: the join fails and closes the work connection.
  bool closed = false;
  asio::co_spawn(io, [&closed, theirs = theirs]() -> asio::awaitable<void> {
    char c;
    closed = !(co_await theirs->Read(asio::buffer(&c, 1)));
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tv::zavo::client::proxy
