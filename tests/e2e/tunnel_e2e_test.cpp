// The whole agent against devcloud: it registers, looks its RDC up, logs in
// to the tunnel server there and exposes its health listener and the
// configured services, so that a cloud user reaches them through the tunnel.
// The RDC is reached by name (mtls-api.rdc.dev.local), so the agent runs
// with a private /etc/hosts.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include "base/json.hpp"
#include "support/env.hpp"
#include "support/devcloud.hpp"
#include "support/process.hpp"
#include "support/tunnel_user.hpp"
#include "zavo/echo_server.hpp"

namespace {

using namespace std::chrono_literals;
using tvtest::DevCloud;
using tvtest::User;

// The services of "zephel-agents" and the health listener, as the cloud sees
// them: "<service>.<device>.<customer>".
const char* kStatusProxy = "status.dev-7.C-1";
const char* kDnsProxy = "dns.dev-7.C-1";
constexpr int kDnsPort = 1337;

class TunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DevCloud::CanUsePrivateHosts()) GTEST_SKIP() << "needs root for a private mount namespace";
  }

  void StartAgent(DevCloud& cloud, std::vector<std::string> env = {}) {
    port_ = tvtest::FreePort();
    health_ = tvtest::FreePort();
    dir_.Write("tolvane.yaml", "vouch:\n  token: \"" + cloud.Token(1) + "\"\n  current-certificate-path: \"" +
                                   dir_.File("bundle.pem") + "\"\n  new-certificate-path: \"" +
                                   dir_.File("bundle.pem") +
                                   "\"\n  http-timeout: 5\n  retry-ms: 100\n  retry-max: 1\n"
                                   "reverse-tunnel:\n  name: edge\n  services: [zephel-agents]\n");
    std::vector<std::string> argv = {tvtest::AgentBinary(), "-addr", "127.0.0.1:" + std::to_string(port_),
                                     "-health-port", std::to_string(health_), "-config-path",
                                     dir_.File("tolvane.yaml")};
    env.push_back("SSL_CERT_FILE=" + cloud.CaPath());
    env.push_back("TUNNEL_RETRY_INTERVAL=1s");
    env.push_back("CREDENTIAL_ROTATION_INTERVAL=1s");
    agent_ = std::make_unique<tvtest::Process>(
        cloud.WithPrivateHosts(argv), env,
        std::vector<std::string>{"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                                 "DEPLOYED_ENVIRONMENT", "VOUCH_TOKEN"});
    ASSERT_TRUE(tvtest::WaitForPort(port_)) << Output();
  }

  std::string Output() const { return agent_ ? agent_->Stdout() + agent_->Stderr() : ""; }

  tv::Json Info() const {
    auto r = tvtest::Run({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(health_) + "/info"});
    return tv::Json::parse(r.out, nullptr, false);
  }

  // True once "/info" lists every tunnel proxy (the three services and the
  // health listener) as running.
  bool AllRunning() const {
    auto info = Info();
    if (!info.is_object() || !info["proxyStatus"].is_array() || info["proxyStatus"].size() != 4) return false;
    for (const auto& p : info["proxyStatus"]) {
      if (p.value("status", "") != "running") return false;
    }
    return true;
  }

  static size_t Upgrades(const DevCloud& cloud, int localPort) {
    size_t n = 0;
    for (const auto& e : cloud.TunnelEvents()) {
      n += e.value("event", "") == "upgrade" && e.value("localPort", 0) == localPort;
    }
    return n;
  }

  // A cloud user's GET through the tunnel to the agent's health listener.
  static std::string GetThroughTunnel(const DevCloud& cloud, const std::string& path) {
    User u(cloud.TunnelUserPort(), kStatusProxy);
    if (u.Status().find(" 200 ") == std::string::npos) return "CONNECT: " + u.Status();
    if (!u.SendAll("GET " + path + " HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n")) return "write failed";
    return u.Read(1 << 20);
  }

  tvtest::TempDir dir_;
  std::unique_ptr<tvtest::Process> agent_;
  int port_ = 0, health_ = 0;
};

TEST_F(TunnelE2E, CloudUsersReachTheExposedServicesAndSigtermEndsCleanly) {
  zavotest::EchoServer dns({.Port = kDnsPort});
  DevCloud cloud;
  StartAgent(cloud);
  ASSERT_TRUE(tvtest::WaitUntil([&] { return AllRunning(); })) << Info().dump() << Output();
  auto info = Info();
  EXPECT_EQ(info["RegistrationStatus"], "REGISTERED");
  std::vector<std::string> names;
  for (const auto& p : info["proxyStatus"]) names.push_back(p.value("name", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"dns", "dhcp", "update", "status"}));
  // The tunnel went to the address the GDC named, on the RDC listener.
  EXPECT_EQ(Upgrades(cloud, cloud.RdcPort()), 1u);

  // The health listener through the tunnel.
  auto page = GetThroughTunnel(cloud, "/info");
  EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("proxyStatus":[{"name":"dns","status":"running","localPort":1337})"), std::string::npos)
      << page;

  // A service's bytes come back unchanged while other users come and go.
  std::string payload(8 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : payload) c = static_cast<char>(rng());
  User bulk(cloud.TunnelUserPort(), kDnsProxy);
  ASSERT_NE(bulk.Status().find(" 200 "), std::string::npos) << bulk.Status();
  std::string echoed;
  std::thread reader([&] { echoed = bulk.Read(payload.size()); });
  std::vector<std::thread> others;
  std::atomic<int> healthy{0};
  for (int i = 0; i < 20; ++i) {
    others.emplace_back([&] {
      if (GetThroughTunnel(cloud, "/health").find("HTTP/1.1 200") != std::string::npos) ++healthy;
    });
  }
  EXPECT_TRUE(bulk.SendAll(payload));
  reader.join();
  for (auto& t : others) t.join();
  EXPECT_TRUE(echoed == payload) << "echoed " << echoed.size() << " of " << payload.size() << " bytes";
  EXPECT_EQ(healthy.load(), 20);

  // Forwarding still goes out with the client certificate.
  auto fwd = tvtest::Run({"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port_),
                          "http://tolvane-rdc/echo"});
  auto echo = tv::Json::parse(fwd.out, nullptr, false);
  ASSERT_TRUE(echo.is_object()) << fwd.out << fwd.err;
  EXPECT_EQ(echo["clientCert"].value("o", ""), "C-1");

  // SIGTERM with a user connected through the tunnel.
  User open(cloud.TunnelUserPort(), kDnsProxy);
  ASSERT_NE(open.Status().find(" 200 "), std::string::npos);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s), 0) << Output();
}

TEST_F(TunnelE2E, ACutARenewalWithANewRdcAddressAndARefusedLoginAllEndInRunningProxies) {
  DevCloud::Options o;
  o.certValiditySeconds = 8;  // renewed every 4 s or so
  DevCloud cloud(o);
  StartAgent(cloud);
  ASSERT_TRUE(tvtest::WaitUntil([&] { return AllRunning(); })) << Output();
  ASSERT_EQ(Upgrades(cloud, cloud.TunnelPort()), 0u);

  // A cut physical connection: the client logs in again and every proxy
  // registers again.
  cloud.TunnelControl({{"cut", true}});
  EXPECT_TRUE(tvtest::WaitUntil([&] { return Upgrades(cloud, cloud.RdcPort()) >= 2 && AllRunning(); })) << Output();

  // The next renewal's lookup names the dedicated tunnel port; the login
  // there is refused at first, so the attempt fails, pauses and restarts.
  cloud.TunnelControl({{"loginError", "not now"}});
  cloud.SetRdcDomain("rdc.dev.local:" + std::to_string(cloud.TunnelPort()));
  const std::string moved = "mtls-api.rdc.dev.local:" + std::to_string(cloud.TunnelPort());
  ASSERT_TRUE(agent_->WaitForOutput("Starting reverse tunnel to " + moved, 30s)) << Output();
  ASSERT_TRUE(agent_->WaitForOutput("couldn't start the reverse tunnel", 30s)) << Output();
  EXPECT_NE(Output().find("not now"), std::string::npos) << Output();

  cloud.TunnelControl({{"loginError", ""}});
  EXPECT_TRUE(tvtest::WaitUntil([&] { return Upgrades(cloud, cloud.TunnelPort()) >= 2 && AllRunning(); })) << Output();
  auto page = GetThroughTunnel(cloud, "/health");
  EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page;
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s), 0) << Output();
}

TEST_F(TunnelE2E, SigtermWhileRegisteringOrLoggingInEndsWithStatusZero) {
  for (std::string when : {"registering", "logging in"}) {
    SCOPED_TRACE(when);
    DevCloud cloud;
    if (when == "registering") cloud.Hang("vouch", "/internal/v1/register", -1);
    if (when == "logging in") cloud.TunnelControl({{"loginMode", "silent"}});
    StartAgent(cloud);
    if (when == "registering") {
      ASSERT_TRUE(cloud.WaitForRequest([](const tv::Json& r) { return r.value("url", "") == "/internal/v1/register"; }));
    } else {
      ASSERT_TRUE(tvtest::WaitUntil([&] { return Upgrades(cloud, cloud.RdcPort()) > 0; })) << Output();
    }
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(10s), 0) << Output();
  }
}

}  // namespace
