// The tunnel client against devcloud's tunnel server, whose transport is
// Node's tls, the ws package and yamux-js: login, proxy registration, work
// connections carrying a cloud user's bytes to a local service, and the
// server cutting, stalling or refusing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "support/env.hpp"
#include "support/devcloud.hpp"
#include "support/tunnel_user.hpp"
#include "zavo/client/connector.hpp"
#include "zavo/client/service.hpp"
#include "zavo/pkg/config/proxy.hpp"
#include "zavo_test_util.hpp"
#include "echo_server.hpp"

namespace tv::zavo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using tvtest::User;

class ZavoTunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("http_proxy");
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (ctx_) ctx_->Cancel();
    if (svc_) tvtest::WaitUntil([&] { return done_.load(); }, 15s);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  config::TCPMuxProxyConfig Proxy(const std::string& name, int port) {
    config::TCPMuxProxyConfig p;
    p.Name = name;
    p.Type = "tcpmux";
    p.LocalIP = "127.0.0.1";
    p.LocalPort = port;
    p.CustomDomains = {name};
    p.Multiplexer = "httpconnect";
    return p;
  }

  // Starts a service with these proxies against devcloud; mux replaces the
  // session settings when given.
  void Start(std::vector<config::TCPMuxProxyConfig> proxies, std::optional<mux::Config> mux = std::nullopt) {
    ServiceOptions o;
    o.Common.ServerAddr = "127.0.0.1";
    o.Common.ServerPort = cloud_.TunnelPort();
    o.Common.Transport.Protocol = "wss";
    o.Common.Transport.TLS.CertFile = cloud_.BundlePath();
    o.Common.Transport.TLS.KeyFile = cloud_.BundlePath();
    o.Common.Transport.TLS.TrustedCaFile = cloud_.CaPath();
    o.Common.Transport.TLS.ServerName = "localhost";
    auto src = std::make_shared<config::ConfigSource>();
    ASSERT_TRUE(src->ReplaceAll(proxies, {}));
    o.ConfigSourceAggregator = std::make_shared<config::Aggregator>(src);
    o.Timing.Proxy.CheckInterval = 50ms;
    o.Timing.Proxy.WaitResponseTimeout = 1s;
    o.Timing.Proxy.StartErrorTimeout = 300ms;
    if (mux) {
      o.ConnectorCreator = [mux](tv::Context::Ptr ctx, asio::any_io_executor ex, xlog::Logger::Ptr log,
                                 ClientConfigPtr cfg) { return NewConnector(ctx, ex, log, cfg, *mux); };
    }
    auto svc = NewService(std::move(o));
    ASSERT_TRUE(svc) << svc.error().Text();
    svc_ = *svc;
    ctx_ = Context::WithCancel(Context::Background());
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      result_ = co_await svc_->Run(ctx_);
      done_ = true;
    }, asio::detached);
  }

  std::string Phase(const std::string& name) {
    auto s = svc_->GetStatusExporter()->GetProxyStatus(name);
    return s ? s->Phase : "";
  }
  bool Running(const std::string& name) {
    return tvtest::WaitUntil([&] { return Phase(name) == "running"; });
  }

  // One user's echo of n patterned bytes; true when all came back intact.
  bool Echo(const std::string& proxy, size_t n) {
    User u(cloud_.TunnelUserPort(), proxy);
    if (u.Status().rfind("HTTP/1.1 200", 0) != 0) {
      ADD_FAILURE() << "user of " << proxy << " answered: " << u.Status();
      return false;
    }
    std::string data(n, 0);
    for (size_t i = 0; i < n; ++i) data[i] = char((i * 7 + i / 251) & 0xFF);
    std::thread writer([&] { u.SendAll(data); });
    std::string back = u.Read(n);
    writer.join();
    if (back != data) {
      size_t same = 0;
      while (same < back.size() && back[same] == data[same]) ++same;
      ADD_FAILURE() << "echo of " << n << " bytes: " << back.size() << " came back, the first " << same << " intact";
    }
    return back == data;
  }

  tvtest::DevCloud cloud_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  Service::Ptr svc_;
  Context::Ptr ctx_;
  std::optional<Status> result_;
  std::atomic<bool> done_{false};
};

// A user's bytes reach the local service and come back unchanged while many
// other users connect; the handshake on the wire is the fixed one; a cut
// connection is logged into again with the previous run ID and the proxy is
// registered again.
TEST_F(ZavoTunnelE2E, RelaysUsersAndSurvivesACut) {
  zavotest::EchoServer local;
  Start({Proxy("echo.dev-7.C-1", local.Port())});
  ASSERT_TRUE(Running("echo.dev-7.C-1"));

  std::atomic<int> ok{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 40; ++i) others.emplace_back([&] { ok += Echo("echo.dev-7.C-1", 1000); });
  EXPECT_TRUE(Echo("echo.dev-7.C-1", 16 << 20));
  for (auto& t : others) t.join();
  EXPECT_EQ(ok.load(), 40);

  auto events = cloud_.TunnelEvents();
  auto up = std::find_if(events.begin(), events.end(), [](auto& e) { return e["event"] == "upgrade"; });
  ASSERT_NE(up, events.end());
  EXPECT_EQ((*up)["url"], "/~!zavo");
  std::vector<std::string> names;
  for (auto& h : (*up)["headers"]) names.push_back(h[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Origin",
                                             "Sec-WebSocket-Version"}));
  EXPECT_EQ((*up)["headers"][0][1], "localhost");
  EXPECT_EQ((*up)["headers"][4][1], "http://localhost");

  std::string runId = svc_->RunID();
  cloud_.TunnelControl({{"cut", true}});
  ASSERT_TRUE(tvtest::WaitUntil([&] {
    auto ev = cloud_.TunnelEvents();
    return std::count_if(ev.begin(), ev.end(), [&](auto& e) { return e["event"] == "login" && e["runId"] == runId; }) == 1;
  }));
  ASSERT_TRUE(tvtest::WaitUntil([&] {
    auto st = cloud_.TunnelControl();
    return st["proxies"].size() == 1 && st["sessions"].size() == 1;
  }));
  EXPECT_TRUE(Running("echo.dev-7.C-1"));
  EXPECT_TRUE(Echo("echo.dev-7.C-1", 1 << 20));
}

// A refused proxy shows the server's text, is registered again after the
// retry time and then runs; a user of a proxy whose local service is down
// gets the connection closed while the tunnel stays up.
TEST_F(ZavoTunnelE2E, RefusedProxyRetriesAndDeadLocalServiceKeepsTheTunnel) {
  zavotest::EchoServer local;
  int deadPort;
  {
    zavotest::EchoServer gone;
    deadPort = gone.Port();
  }
  cloud_.TunnelControl({{"newProxy", "refuse"}, {"refuseText", "name taken"}});
  Start({Proxy("dead.dev-7.C-1", deadPort), Proxy("echo.dev-7.C-1", local.Port())});
  ASSERT_TRUE(tvtest::WaitUntil([&] { return Phase("echo.dev-7.C-1") == "start error"; }));
  EXPECT_EQ(svc_->GetStatusExporter()->GetProxyStatus("echo.dev-7.C-1")->Err, "name taken");
  cloud_.TunnelControl({{"newProxy", "accept"}});
  ASSERT_TRUE(Running("echo.dev-7.C-1"));
  ASSERT_TRUE(Running("dead.dev-7.C-1"));

  {
    User u(cloud_.TunnelUserPort(), "dead.dev-7.C-1");
    EXPECT_EQ(u.Status().rfind("HTTP/1.1 200", 0), 0u) << u.Status();
    EXPECT_TRUE(u.Closed());
  }
  EXPECT_TRUE(Echo("echo.dev-7.C-1", 4096));
  EXPECT_EQ(cloud_.TunnelControl()["sessions"].size(), 1u);
}

// A server that stops answering is noticed by the multiplexer's keep-alive;
// the client logs in again.
TEST_F(ZavoTunnelE2E, StalledConnectionEndsByKeepAlive) {
  zavotest::EchoServer local;
  mux::Config m = mux::TunnelConfig();
  m.KeepAliveInterval = 200ms;
  m.ConnectionWriteTimeout = 500ms;
  Start({Proxy("echo.dev-7.C-1", local.Port())}, m);
  ASSERT_TRUE(Running("echo.dev-7.C-1"));
  cloud_.TunnelControl({{"stall", true}});
  ASSERT_TRUE(tvtest::WaitUntil([&] {
    auto ev = cloud_.TunnelEvents();
    return std::count_if(ev.begin(), ev.end(), [](auto& e) { return e["event"] == "login"; }) >= 2;
  }));
  ASSERT_TRUE(tvtest::WaitUntil([&] { return cloud_.TunnelControl()["proxies"].size() == 1; }));
  EXPECT_TRUE(Running("echo.dev-7.C-1"));
  EXPECT_TRUE(Echo("echo.dev-7.C-1", 4096));
}

}  // namespace
}  // namespace tv::zavo::client
