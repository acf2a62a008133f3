#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>

#include "support/certs.hpp"
#include "state/state.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace tv::state {
namespace {

namespace asio = boost::asio;

using CaptureSink = tvtest::CaptureLog;

class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("DEPLOYED_ENVIRONMENT", nullptr);
    logger_ = std::make_shared<log::Logger>(sink_);
  }
  std::shared_ptr<State> Make() { return State::NewState(ioc_.get_executor(), 30, 500, 3, true, "9.9.9", logger_); }

  asio::io_context ioc_;
  ScopedEnv env_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  log::LoggerPtr logger_;
};

TEST_F(StateTest, NewStateOutsideTheCloud) {
  auto s = Make();
  EXPECT_EQ(s->HttpTimeout, 30);
  EXPECT_EQ(s->RetryMs, 500);
  EXPECT_EQ(s->RetryMax, 3);
  EXPECT_TRUE(s->SupportsCloudPlatform);
  EXPECT_EQ(s->Version, "9.9.9");
  EXPECT_FALSE(s->IsRunningInGDC());
  EXPECT_FALSE(s->IsRunningInRDC());
  EXPECT_EQ(s->SecretClient, nullptr);
  EXPECT_EQ(s->LeaseClient, nullptr);
  EXPECT_FALSE(s->Registered.load());
  EXPECT_EQ(s->RDCURL(), "");
  // No certificate yet: empty, and its expiry is the zero time.
  Certificate c = s->Certificate();
  EXPECT_TRUE(c.Empty());
  EXPECT_EQ(Certificate::UnixMillis(c.NotAfter()), Certificate::kZeroTimeUnixMillis);
}

TEST_F(StateTest, SetRDCURLOffersARestartOnlyToAWaitingReceiver) {
  auto s = Make();
  // Nobody waits: the address is stored, the offer dropped, the call returns.
  s->SetRDCURL("rdc-1.example.net");
  EXPECT_EQ(s->RDCURL(), "rdc-1.example.net");
  EXPECT_FALSE(s->ResetTunnel->try_receive([](boost::system::error_code, bool) {}));

  int received = 0;
  auto receiveOnce = [&]() -> asio::awaitable<void> {
    auto [ec, v] = co_await s->ResetTunnel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec && v) ++received;
  };
  asio::co_spawn(ioc_, receiveOnce(), asio::detached);
  ioc_.poll();  // the receiver is now waiting
  EXPECT_EQ(received, 0) << "the dropped offer must not be delivered later";
  // Same address again: still offered.
  s->SetRDCURL("rdc-1.example.net");
  ioc_.poll();
  EXPECT_EQ(received, 1);

  // A receiver that reads the state when woken must not deadlock.
  ioc_.restart();
  std::string seen;
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        auto [ec, v] = co_await s->ResetTunnel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec) seen = s->RDCURL();
      },
      asio::detached);
  ioc_.poll();
  // Offered from inside the event loop, where a woken receiver may run at once.
  asio::post(ioc_, [&] { s->SetRDCURL("rdc-2.example.net"); });
  ioc_.poll();
  EXPECT_EQ(seen, "rdc-2.example.net");
}

TEST_F(StateTest, StoreValuesFromCertificateKeepsFirstValues) {
  auto s = Make();
  struct Step {
    tvtest::CertSpec cert;
    std::string customer, device;
    std::vector<std::string> warnings;
  };
  const std::string noOrg = "Certificate Organization is empty. Could not find the Customer ID.";
  const std::string noUri = "Certificate URIs is empty. Could not find the SPIFFEID.";
  const Step steps[] = {
      // Only the device is found; the customer is retried next time.
      {{.uris = {"spiffe://example.net/a/b/dev-7"}}, "", "dev-7", {noOrg}},
      {{.organizations = {"C-1", "C-9"}, .uris = {"spiffe://example.net/x/dev-8", "spiffe://e/y/dev-9"}},
       "C-1",
       "dev-8",
       {}},
      // Both known: other values change nothing and nothing is logged.
      {{.organizations = {"C-2"}, .uris = {"spiffe://example.net/dev-3"}}, "C-1", "dev-8", {}},
      {{}, "C-1", "dev-8", {}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& st = steps[i];
    size_t before = sink_->Text().size();
    s->StoreValuesFromCertificate(tvtest::MakeTlsCert(st.cert), logger_);
    EXPECT_EQ(s->CustomerID(), st.customer) << "step " << i;
    EXPECT_EQ(s->DeviceID(), st.device) << "step " << i;
    std::string logged = sink_->Text().substr(before);
    for (const auto& w : st.warnings) {
      EXPECT_NE(logged.find("\"level\":\"warn\""), std::string::npos) << logged;
      EXPECT_NE(logged.find("\"message\":\"" + w + "\""), std::string::npos) << logged;
    }
    if (st.warnings.empty()) {
      EXPECT_EQ(logged, "") << "step " << i;
    }
  }
}

TEST_F(StateTest, StoreValuesFromCertificateEdgeCases) {
  struct Case {
    tvtest::CertSpec cert;
    std::string customer, device;
    bool warnOrg, warnUri;
  };
  const Case cases[] = {
      {{.organizations = {"C-1"}, .uris = {"spiffe://example.net/a/b/"}}, "C-1", "", false, false},
      {{.organizations = {"C-1"}}, "C-1", "", false, true},
      {{}, "", "", true, true},
      {{.uris = {"spiffe://example.net/a/dev%2D7"}}, "", "dev-7", true, false},
      {{.organizations = {"C-1"}, .uris = {"urn:example:dev-5"}}, "C-1", "", false, false},  // no path
  };
  for (const auto& c : cases) {
    auto s = Make();
    size_t before = sink_->Text().size();
    s->StoreValuesFromCertificate(tvtest::MakeTlsCert(c.cert), logger_);
    EXPECT_EQ(s->CustomerID(), c.customer);
    EXPECT_EQ(s->DeviceID(), c.device);
    std::string logged = sink_->Text().substr(before);
    EXPECT_EQ(logged.find("Could not find the Customer ID.") != std::string::npos, c.warnOrg) << logged;
    EXPECT_EQ(logged.find("Could not find the SPIFFEID.") != std::string::npos, c.warnUri) << logged;
  }
}

TEST_F(StateTest, GettersHandOutCopies) {
  auto s = Make();
  s->SetCustomerName("Acme");
  std::string name = s->CustomerName();
  name += " changed";
  EXPECT_EQ(s->CustomerName(), "Acme");
  s->SetProxyConfigs({{"p1", 8701}});
  auto cfgs = s->ProxyConfigs();
  cfgs[0].Name = "x";
  EXPECT_EQ(s->ProxyConfigs()[0].Name, "p1");
  auto cert = tvtest::MakeTlsCert({.organizations = {"C-1"}});
  s->SetCertificate(cert.Leaf);
  EXPECT_EQ(s->Certificate().Organizations(), std::vector<std::string>{"C-1"});
}

class KubeStateTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    dir_.Write("token", "sa-token");
    dir_.Write("ca.crt", tvtest::MakeCertPem({.ca = true}));
    net::SetServiceAccountDir(dir_.path());
    env_.Set("KUBERNETES_SERVICE_HOST", "127.0.0.1");
    env_.Set("KUBERNETES_SERVICE_PORT", "6443");
    env_.Set("POD_NAMESPACE", "tolvane-ns");
  }
  void TearDown() override { net::SetServiceAccountDir(net::kServiceAccountDir); }
  tvtest::TempDir dir_;
};

TEST_F(KubeStateTest, InsideTheCloudBuildsClientsAndIgnoresCertificateValues) {
  for (const char* where : {"GDC", "RDC"}) {
    env_.Set("DEPLOYED_ENVIRONMENT", where);
    auto s = Make();
    EXPECT_EQ(s->IsRunningInGDC(), std::string(where) == "GDC");
    EXPECT_EQ(s->IsRunningInRDC(), std::string(where) == "RDC");
    ASSERT_NE(s->SecretClient, nullptr);
    ASSERT_NE(s->LeaseClient, nullptr);
    EXPECT_EQ(s->SecretClient->Namespace(), "tolvane-ns");
    EXPECT_EQ(s->LeaseClient->Namespace(), "tolvane-ns");
    s->StoreValuesFromCertificate(
        tvtest::MakeTlsCert({.organizations = {"C-1"}, .uris = {"spiffe://example.net/dev-1"}}), logger_);
    EXPECT_EQ(s->CustomerID(), "");
    EXPECT_EQ(s->DeviceID(), "");
  }
}

TEST_F(KubeStateTest, KubernetesSetupFailuresStopAtPanicLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  env_.Set("DEPLOYED_ENVIRONMENT", "GDC");
  auto stderrLogger = std::make_shared<log::Logger>(log::MakeFdSink(2, false));
  auto build = [&] { State::NewState(ioc_.get_executor(), 0, 0, 0, false, "v", stderrLogger); };

  env_.Set("KUBERNETES_SERVICE_HOST", nullptr);
  EXPECT_EXIT(build(), ::testing::ExitedWithCode(2),
              "\"level\":\"panic\",\"error\":\"unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST "
              "and KUBERNETES_SERVICE_PORT must be defined\".*\"message\":\"Could not get InClusterConfig\"");

  env_.Set("KUBERNETES_SERVICE_HOST", "127.0.0.1");
  dir_.Write("ca.crt", "garbage");
  EXPECT_EXIT(build(), ::testing::ExitedWithCode(2),
              "\"level\":\"panic\",\"error\":\"unable to load root certificates.*\"message\":\"Could not create "
              "Kubernetes client\"");
}

}  // namespace
}  // namespace tv::state
