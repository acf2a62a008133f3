// The real agent obtaining its certificate from the local cloud, renewing it
// at half-life and forwarding with the newest one; two replicas sharing one
// Secret through the Kubernetes stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

  // readOnlyDir: the bundle lives in this folder of dir_, which the agent
  // sees mounted read-only (in a mount namespace of its own).
  Agent Start(DevCloud& cloud, const std::string& name, bool pkcs12, std::vector<std::string> env = {},
              bool cluster = false, const std::string& readOnlyDir = "") {
    Agent a;
    a.port = tvtest::FreePort();
    a.health = tvtest::FreePort();
    a.bundle = dir_.File((readOnlyDir.empty() ? "" : readOnlyDir + "/") + name + (pkcs12 ? ".p12" : ".pem"));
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
    if (!readOnlyDir.empty()) {
      std::vector<std::string> wrap = {
          "unshare", "-m", "sh", "-c",
          "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
          dir_.File(readOnlyDir)};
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

  // Status and body of a GET on the health listener.
  static std::pair<int, std::string> Health(const Agent& a, const std::string& path) {
    auto r = tvtest::Run({"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}",
                          "http://127.0.0.1:" + std::to_string(a.health) + path});
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, r.out};
    return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
  }

  static double Metric(const Agent& a, const std::string& name) {
    auto text = Health(a, "/metrics").second;
    auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 2);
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

TEST_F(RotationE2E, AnExpiredCertificateIsReportedAndDoesNotLockTheAgentOut) {
  DevCloud::Options o;
  o.certValiditySeconds = 6;
  DevCloud cloud(o);
  auto agent = Start(cloud, "agent", false);
  std::string first = ServedSerial(agent, 30s);
  ASSERT_FALSE(first.empty()) << agent.proc->Stdout();
  // Renewal and registration fail until the certificate has expired.
  cloud.Control({{"listener", "vouch"},
                 {"rules", tv::Json::array({{{"path", "/internal/v1/certificate/renew"}, {"status", 503}},
                                            {{"path", "/internal/v1/register"}, {"status", 503}}})}});
  auto expiry = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(Info(agent)["certificateExpiry"].get<int64_t>()));
  std::this_thread::sleep_until(expiry + 1500ms);

  // Forwarding fails as an authentication failure, and the agent says so.
  EXPECT_EQ(Forward(agent).first, 500);
  auto [code, body] = Health(agent, "/health");
  EXPECT_EQ(code, 500) << body;
  EXPECT_NE(body.find("The certificate expired at "), std::string::npos) << body;
  EXPECT_GE(Metric(agent, "authErrorCount"), 1) << Health(agent, "/metrics").second;

  // The service is back, behind a server that refuses an invalid
  // certificate when one is given: registration goes without the expired
  // one and gets through.
  cloud.Control({{"reset", true}});
  cloud.Control({{"listener", "vouch"}, {"clientCert", "verify"}, {"certValiditySeconds", 3600}});
  EXPECT_FALSE(ServedSerial(agent, 30s, first).empty()) << agent.proc->Stdout();
  EXPECT_EQ(Health(agent, "/health").first, 200);
  EXPECT_EQ(Metric(agent, "authErrorCount"), 0);
}

TEST_F(RotationE2E, AReadOnlyBundleDirectoryDoesNotStopTheRotation) {
  if (!DevCloud::CanUsePrivateHosts()) GTEST_SKIP() << "needs root for a private mount namespace";
  DevCloud::Options o;
  o.certValiditySeconds = 8;
  DevCloud cloud(o);
  ASSERT_EQ(::mkdir(dir_.File("ro").c_str(), 0755), 0);
  auto agent = Start(cloud, "agent", false, {}, false, "ro");
  auto started = std::chrono::steady_clock::now();
  // Registered, renewed at half-life, and still forwarding once the first
  // certificate has expired: every one of them from memory.
  std::string first = ServedSerial(agent, 30s);
  ASSERT_FALSE(first.empty()) << agent.proc->Stdout();
  std::string second = ServedSerial(agent, 30s, first);
  ASSERT_FALSE(second.empty()) << agent.proc->Stdout();
  std::this_thread::sleep_until(started + 10s);
  EXPECT_FALSE(ServedSerial(agent, 10s, first).empty()) << agent.proc->Stdout();
  EXPECT_EQ(Health(agent, "/health").first, 200);
  EXPECT_GE(Count(cloud, "/internal/v1/certificate/renew"), 1u);
  // The write failures are reported, and nothing is left in the folder.
  EXPECT_NE(agent.proc->Stdout().find("Couldn't write the certificate in use to a file"), std::string::npos)
      << agent.proc->Stdout();
  EXPECT_EQ(tvtest::ReadFileOrEmpty(agent.bundle), "");
}

TEST_F(RotationE2E, AGarbledBundleAtStartIsReplacedByANewRegistration) {
  DevCloud cloud;
  dir_.Write("agent.pem", "-----BEGIN EC PRIVATE KEY-----\n!!!\n-----END EC PRIVATE KEY-----\n");
  auto agent = Start(cloud, "agent", false);
  EXPECT_FALSE(ServedSerial(agent, 30s).empty()) << agent.proc->Stdout() << agent.proc->Stderr();
  EXPECT_TRUE(agent.proc->Running());
  EXPECT_EQ(Count(cloud, "/internal/v1/register"), 1u);
  EXPECT_NE(agent.proc->Stderr().find("failed to parse key pair: "), std::string::npos) << agent.proc->Stderr();
  EXPECT_EQ(tvtest::ReadFileOrEmpty(agent.bundle).rfind("-----BEGIN EC PRIVATE KEY-----\nM", 0), 0u);
}

}  // namespace
