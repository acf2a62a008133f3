#include "reverse_tunnel/reverse_tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/kube.hpp"
#include "support/certs.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace tv::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ReverseTunnelTest, RetryInterval) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds want;
    bool warns;
  };
  const Case cases[] = {
      {nullptr, 30s, false}, {"", 30s, false},  {"45s", 45s, false}, {"1m30s", 90s, false},
      {"0", 0s, false},      {"-2s", -2s, false}, {"soon", 30s, true}, {"10", 30s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    tvtest::ScopedEnv env("TUNNEL_RETRY_INTERVAL", c.value);
    tvtest::LogCapture logs(log::Default());
    EXPECT_EQ(getTunnelRetryInterval(), c.want);
    auto text = logs.Text();
    EXPECT_EQ(text.find("Could not parse TUNNEL_RETRY_INTERVAL as a Duration: ") != std::string::npos, c.warns)
        << text;
  }
}

TEST(ReverseTunnelTest, PortsAndAddresses) {
  const std::pair<const char*, std::string> ports[] = {
      {"1", ""}, {"65535", ""}, {"8701", ""},
      {"0", "Port out of range: 0"}, {"65536", "Port out of range: 65536"},
      {"87a1", "parsing \"87a1\": not a decimal integer"}, {"", "parsing \"\": not a decimal integer"},
  };
  for (const auto& [text, err] : ports) {
    auto p = getPortNumber(text);
    EXPECT_EQ(p ? std::string() : p.error().Text(), err) << text;
    if (p) {
      EXPECT_EQ(std::to_string(*p), text);
    }
  }

  struct Addr {
    const char* text;
    std::string host;
    int64_t port;
    std::string err;  // a part of the error text
  };
  const Addr addrs[] = {
      {"mtls-api.rdc.example", "mtls-api.rdc.example", 443, ""},
      {"rdc.example:8443", "rdc.example", 8443, ""},
      {"rdc.example:0", "rdc.example", 0, ""},  // the client's own default then applies
      {"rdc.example:https", "", 0, "couldn't parse the reverse tunnel port"},
      {"::1", "", 0, "Invalid host and port format: ::1"},
      {"https://rdc.example:443", "", 0, "Invalid host and port format: https://rdc.example:443"},
      {"", "", 0, "Host and Port field is empty"},
  };
  for (const auto& a : addrs) {
    auto r = parseRemoteHostAndPort(a.text);
    if (a.err.empty()) {
      ASSERT_TRUE(r) << a.text << ": " << r.error().Text();
      EXPECT_EQ(r->first, a.host);
      EXPECT_EQ(r->second, a.port);
    } else {
      ASSERT_FALSE(r) << a.text;
      EXPECT_NE(r.error().Text().find(a.err), std::string::npos) << r.error().Text();
    }
  }
}

// A state outside the cloud with the identity of a client certificate.
class TunnelStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = state::State::NewState(ioc_.get_executor(), 5, 10, 1, true, "0.0.0", logger_);
  }
  tvtest::ScopedEnv env_{"DEPLOYED_ENVIRONMENT", nullptr};
  asio::io_context ioc_;
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(log::MakeFdSink(2, false));
  std::shared_ptr<state::State> st_;
};

TEST_F(TunnelStateTest, NewReverseTunnel) {
  config::Config cfg;
  cfg.RevTunnel.Name = "edge";
  cfg.RevTunnel.Services = std::vector<std::string>{"zephel-agents", "tuvo", "unknown", "Tuvo"};
  cfg.Vouch.CurrentCertificatePath = "/var/lib/tolvane/bundle.pem";
  cfg.HttpProxy = "http://proxy:3128";
  auto rt = NewReverseTunnel(cfg, "rdc.example", 443, 8701, st_);
  EXPECT_EQ(rt.Name, "edge");
  EXPECT_EQ(rt.CertificatePath, "/var/lib/tolvane/bundle.pem");
  EXPECT_EQ(rt.RemoteHost, "rdc.example");
  EXPECT_EQ(rt.RemotePort, 443);
  EXPECT_EQ(rt.HttpProxy, "http://proxy:3128");
  std::vector<std::pair<int, std::string>> got;
  for (const auto& p : rt.LocalPorts) got.emplace_back(p.LocalPort, p.Name);
  const std::vector<std::pair<int, std::string>> want = {
      {1337, "dns"}, {4151, "dhcp"}, {4603, "update"}, {443, "tuvo"}, {8701, "status"}};
  EXPECT_EQ(got, want);

  // The configured server wins over the looked-up one; no services: only
  // the status port.
  cfg.RevTunnel = {.Name = "", .RemoteHost = "tunnel.local", .RemotePort = 7443, .Services = std::nullopt};
  rt = NewReverseTunnel(cfg, "rdc.example", 443, 1, st_);
  EXPECT_EQ(rt.RemoteHost, "tunnel.local");
  EXPECT_EQ(rt.RemotePort, 7443);
  ASSERT_EQ(rt.LocalPorts.size(), 1u);
  EXPECT_EQ(rt.LocalPorts[0].Name, "status");
  EXPECT_EQ(ProxyName(rt.LocalPorts[0], *st_), "status..");  // no certificate read yet
}

// The starter with a scripted tunnel client.
class StarterTest : public TunnelStateTest {
 protected:
  struct Call {
    std::string host;
    int64_t port;
    size_t ports;
    Context::Ptr ctx;
  };

  // Runs the starter until script returns, then cancels the root context and
  // lets everything wind down.
  void Run(std::function<asio::awaitable<void>()> script, config::Config cfg = {}, std::string statusPort = "8701") {
    Options opts;
    opts.retryInterval = 1ms;
    opts.start = [this](ReverseTunnel rt, Context::Ptr ctx) -> asio::awaitable<Status> {
      calls_.push_back({rt.RemoteHost, rt.RemotePort, rt.LocalPorts.size(), ctx});
      bool fail = !failures_.empty() && failures_.front();
      if (!failures_.empty()) failures_.erase(failures_.begin());
      if (fail) co_return FailWrap(Error::New("login to server failed: no additional retries will be attempted"),
                                   "failed to start tunnel client");
      co_await ctx->Wait();
      co_return Status{};
    };
    opts.updateRDCURL = [this](Context::Ptr) -> asio::awaitable<Status> {
      ++lookups_;
      st_->SetRDCURL("looked.up.example");
      co_return Status{};
    };
    bool ended = false;
    asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> {
      co_await StartReverseTunnels(root_, st_, statusPort, cfg, logger_, opts);
      ended = true;
    }, asio::detached);
    asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> {
      co_await script();
      root_->Cancel();
    }, asio::detached);
    ioc_.run();
    EXPECT_TRUE(ended);
  }

  // Polls until pred holds (at most 10 s).
  asio::awaitable<bool> Until(std::function<bool()> pred) {
    asio::steady_timer t(ioc_);
    for (int i = 0; i < 2000 && !pred(); ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return pred();
  }

  Context::Ptr root_ = Context::WithCancel(Context::Background());
  std::vector<Call> calls_;
  std::vector<bool> failures_;  // outcome of each attempt in turn: true fails at once
  int lookups_ = 0;
};

TEST_F(StarterTest, RestartsOnANewAddressAndAfterFailures) {
  tvtest::LogCapture logs(logger_);
  Run([&]() -> asio::awaitable<void> {
    // No address yet: it is looked up, and the first client runs.
    EXPECT_TRUE(co_await Until([&] { return calls_.size() == 1; }));
    EXPECT_EQ(lookups_, 1);
    EXPECT_EQ(calls_[0].host, "looked.up.example");
    EXPECT_EQ(calls_[0].port, 443);
    EXPECT_EQ(calls_[0].ports, 1u);

    // A stored address (even the same one) replaces the running client.
    failures_ = {true};
    st_->SetRDCURL("rdc.example:8443");
    EXPECT_TRUE(co_await Until([&] { return calls_.size() == 3; }));
    EXPECT_TRUE(calls_[0].ctx->Done());
    EXPECT_EQ(calls_[1].host, "rdc.example");
    EXPECT_EQ(calls_[1].port, 8443);
    // The second attempt failed at once: after the pause it asked for the
    // third, which is running.
    EXPECT_TRUE(calls_[1].ctx->Done());
    EXPECT_FALSE(calls_[2].ctx->Done());

    // An address that cannot be parsed starts nothing until the next one.
    st_->SetRDCURL("a:b:c");
    EXPECT_TRUE(co_await Until([&] { return logs.Text().find("Failed to parse remote URL a:b:c") != std::string::npos; }));
    EXPECT_TRUE(calls_[2].ctx->Done());
    EXPECT_EQ(calls_.size(), 3u);
    st_->SetRDCURL("rdc.example");
    EXPECT_TRUE(co_await Until([&] { return calls_.size() == 4; }));
  });
  auto text = logs.Text();
  EXPECT_NE(text.find("\"message\":\"Updating RDC Host.\""), std::string::npos) << text;
  EXPECT_NE(text.find("couldn't start the reverse tunnel: failed to start tunnel client"), std::string::npos) << text;
  EXPECT_EQ(text.find("no additional retries will be attempted"), std::string::npos) << text;
  EXPECT_NE(text.find("Starting reverse tunnel to rdc.example:8443"), std::string::npos) << text;
  // Cancelling the root context ended the running client and the loop.
  EXPECT_TRUE(calls_.back().ctx->Done());
}

TEST_F(StarterTest, NoTunnels) {
  // Inside the cloud the state builds Kubernetes clients: give it an
  // in-cluster configuration of files.
  tvtest::TempDir sa;
  sa.Write("token", "t");
  sa.Write("ca.crt", tvtest::TestCA().Ca().CertPem);
  net::SetServiceAccountDir(sa.path());
  tvtest::ScopedEnv host("KUBERNETES_SERVICE_HOST", "127.0.0.1"), port("KUBERNETES_SERVICE_PORT", "6443");

  struct Case {
    const char* environment;
    bool cloudPlatform;
    std::string statusPort;
    std::string message;
  };
  const Case cases[] = {
      {"", false, "8701", "Token version does not support Ostrel Cloud Platform, skipping reverse tunnel creation."},
      {"GDC", true, "8701", "Running in GDC, skipping reverse tunnel creation."},
      {"RDC", true, "8701", "Running in RDC, skipping reverse tunnel creation."},
      {"gdc", true, "87o1", "invalid status port number."},  // only the exact names mean the cloud
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    tvtest::ScopedEnv env("DEPLOYED_ENVIRONMENT", c.environment);
    st_ = state::State::NewState(ioc_.get_executor(), 5, 10, 1, c.cloudPlatform, "0.0.0", logger_);
    st_->SetRDCURL("rdc.example");
    tvtest::LogCapture logs(logger_);
    Run([]() -> asio::awaitable<void> { co_return; }, {}, c.statusPort);
    ioc_.restart();
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(lookups_, 0);
    EXPECT_NE(logs.Text().find(c.message), std::string::npos) << logs.Text();
  }
  net::SetServiceAccountDir(net::kServiceAccountDir);
}

}  // namespace
}  // namespace tv::rt
