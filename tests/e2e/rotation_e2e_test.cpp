// The real agent obtaining its certificate from the local cloud, renewing it
// at half-life and forwarding with the newest one; two replicas sharing one
// Secret through the Kubernetes stand-in.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "support/devcloud.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using tvtest::DevCloud;

class RotationE2E : public ::testing::Test {
 protected:
  struct Agent {
    std::unique_ptr<tvtest::Process> proc;
    int port = 0, health = 0;
    std::string bundle;
  };

  Agent Start(DevCloud& cloud, const std::string& name, bool pkcs12, std::vector<std::string> env = {},
              bool cluster = false) {
    Agent a;
    a.port = tvtest::FreePort();
    a.health = tvtest::FreePort();
    a.bundle = dir_.File(name + (pkcs12 ? ".p12" : ".pem"));
    std::string yaml = "vouch:\n  token: \"" + cloud.Token(1) + "\"\n  current-certificate-path: \"" + a.bundle +
                       "\"\n  new-certificate-path: \"" + a.bundle +
                       "\"\n  http-timeout: 5\n  retry-ms: 100\n  retry-max: 1\n";
    if (pkcs12) yaml += "  use-pkcs-12: true\n";
    dir_.Write(name + ".yaml", yaml);
    std::vector<std::string> argv = {tvtest::AgentBinary(), "-addr", "127.0.0.1:" + std::to_string(a.port),
                                     "-health-port", std::to_string(a.health), "-config-path",
                                     dir_.File(name + ".yaml")};
    if (cluster) {
      // The service-account folder where a pod has it, in a mount namespace
      // of the agent's own.
      std::vector<std::string> wrap = {
          "unshare", "-m", "sh", "-c",
          "mount -t tmpfs tmpfs /run && mkdir -p /run/secrets/kubernetes.io/serviceaccount && "
          "mount --bind \"$0\" /run/secrets/kubernetes.io/serviceaccount && exec \"$@\"",
          cloud.ServiceAccountDir()};
      wrap.insert(wrap.end(), argv.begin(), argv.end());
      argv = wrap;
    }
    env.push_back("SSL_CERT_FILE=" + cloud.CaPath());
    env.push_back("CREDENTIAL_ROTATION_INTERVAL=1s");
    env.push_back("ON_ERROR_ROTATION_INTERVAL=1s");
    a.proc = std::make_unique<tvtest::Process>(
        argv, env,
        std::vector<std::string>{"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                                 "DEPLOYED_ENVIRONMENT"});
    EXPECT_TRUE(tvtest::WaitForPort(a.port)) << a.proc->Stdout() << a.proc->Stderr();
    return a;
  }

  // The status and the echo of one request forwarded to the GDC.
  static std::pair<int, tv::Json> Forward(const Agent& a) {
    auto r = tvtest::Run({"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", "-x",
                          "http://127.0.0.1:" + std::to_string(a.port), "http://tolvane-gdc/echo"},
                         {}, 30s);
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, nullptr};
    int code = std::atoi(r.out.c_str() + nl + 1);
    return {code, tv::Json::parse(r.out.substr(0, nl), nullptr, false)};
  }

  // The serial the upstream saw on the first request that succeeds.
  static std::string ServedSerial(const Agent& a, std::chrono::seconds within, const std::string& other = "") {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto [code, echo] = Forward(a);
      if (code == 200 && echo.is_object() && echo["clientCert"].is_object()) {
        std::string serial = echo["clientCert"].value("serial", "");
        if (!serial.empty() && serial != other) return serial;
      }
      std::this_thread::sleep_for(300ms);
    }
    return "";
  }

  static tv::Json Info(const Agent& a) {
    auto r = tvtest::Run({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(a.health) + "/info"});
    return tv::Json::parse(r.out, nullptr, false);
  }

  static size_t Count(const DevCloud& cloud, const std::string& url) {
    size_t n = 0;
    for (const auto& r : cloud.Requests()) n += r.value("url", "") == url;
    return n;
  }

  tvtest::TempDir dir_;
};

TEST_F(RotationE2E, RegistersForwardsAndRenewsAtHalfLife) {
  for (bool pkcs12 : {false, true}) {
    SCOPED_TRACE(pkcs12 ? "PKCS#12" : "PEM");
    DevCloud::Options o;
    o.certValiditySeconds = 20;
    DevCloud cloud(o);
    auto agent = Start(cloud, "agent", pkcs12);
    std::string first = ServedSerial(agent, 30s);
    ASSERT_FALSE(first.empty()) << agent.proc->Stdout();
    EXPECT_EQ(Count(cloud, "/internal/v1/register"), 1u);
    auto info = Info(agent);
    EXPECT_EQ(info["RegistrationStatus"], "REGISTERED") << info.dump();
    auto expiry = info["certificateExpiry"];

    // Renewed at half-life (about 10 s in); the next request carries it.
    std::string second = ServedSerial(agent, 30s, first);
    ASSERT_FALSE(second.empty()) << agent.proc->Stdout();
    EXPECT_GE(Count(cloud, "/internal/v1/certificate/renew"), 1u);
    EXPECT_NE(Info(agent)["certificateExpiry"], expiry);
  }
}

TEST_F(RotationE2E, RecoversWhenTheServiceComesBack) {
  DevCloud cloud;
  cloud.RefuseConnections("vouch", -1);
  auto agent = Start(cloud, "agent", false);
  // No certificate yet: the forward proxy answers 500 (an authentication
  // failure), and keeps running.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Forward(agent).first, 500);
  EXPECT_EQ(Info(agent)["RegistrationStatus"], "UNREGISTERED");
  cloud.RefuseConnections("vouch", 0);
  EXPECT_FALSE(ServedSerial(agent, 30s).empty()) << agent.proc->Stdout();
  EXPECT_TRUE(agent.proc->Running());
}

TEST_F(RotationE2E, ReplicasInAClusterShareOneSecret) {
  if (!DevCloud::CanUsePrivateHosts()) GTEST_SKIP() << "needs root for a private mount namespace";
  DevCloud cloud;
  std::vector<std::string> env = {"DEPLOYED_ENVIRONMENT=GDC", "KUBERNETES_SERVICE_HOST=127.0.0.1",
                                  "KUBERNETES_SERVICE_PORT=" + std::to_string(cloud.KubePort()),
                                  "POD_NAMESPACE=tolvane", "CLIENT_CERT_SECRET=agent-bundle"};
  auto envA = env, envB = env;
  envA.push_back("POD_NAME=agent-a");
  envB.push_back("POD_NAME=agent-b");
  auto a = Start(cloud, "a", false, envA, true);
  auto b = Start(cloud, "b", false, envB, true);
  std::string sa = ServedSerial(a, 40s), sb = ServedSerial(b, 40s);
  ASSERT_FALSE(sa.empty()) << a.proc->Stdout();
  ASSERT_FALSE(sb.empty()) << b.proc->Stdout();
  // One of them called the service; the other adopted what it stored.
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(Count(cloud, "/internal/v1/register"), 1u);
  // Each keeps the Secret's bundle in its own file too; the replica that
  // found the Lease taken copies it at a later check.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (tvtest::ReadFileOrEmpty(b.bundle) != tvtest::ReadFileOrEmpty(a.bundle) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(tvtest::ReadFileOrEmpty(a.bundle).empty());
  EXPECT_EQ(tvtest::ReadFileOrEmpty(a.bundle), tvtest::ReadFileOrEmpty(b.bundle));
}

}  // namespace
