// No secret reaches the agent's output, even at the debug level: the real
// agent registers, renews, logs in to the tunnel server and goes out through
// a corporate proxy that wants a password (one run), and bootstraps its
// token from the node's management endpoint (another: the legacy token it
// gets there starts no tunnel). Every line of the log file, standard output
// and standard error is then searched for the token and its key, the proxy
// password in every form it travels in, private-key material (the agent's
// keys and the node's) and the tunnel login's key.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "bootstrap/bootstrap.hpp"
#include "base/strings.hpp"
#include "support/env.hpp"
#include "support/devcloud.hpp"
#include "support/process.hpp"
#include "support/squid.hpp"
#include "support/tunnel_user.hpp"

namespace secrets_e2e {
namespace {

using namespace std::chrono_literals;
using tvtest::DevCloud;

constexpr const char* kProxyUser = "corp-user";
constexpr const char* kProxyPassword = "Pr0xy-S3cret!word";
constexpr const char* kTokenKey = "devcloud-registration-key";

// The base64 lines of every PEM private-key block in text (long enough not
// to turn up by chance).
std::vector<std::string> KeyBodyLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  bool inKey = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("-----BEGIN ") && line.find("PRIVATE KEY") != std::string::npos) {
      inKey = true;
    } else if (line.starts_with("-----END ")) {
      inKey = false;
    } else if (inKey && line.size() >= 16 && line.find(':') == std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

class SecretsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DevCloud::CanUsePrivateHosts()) GTEST_SKIP() << "needs root for a private mount namespace";
    squid_ = std::make_unique<tvtest::Squid>(
        tvtest::Squid::Options{.User = kProxyUser, .Password = kProxyPassword, .Hosts = DevCloud::HostsFile()});
    ASSERT_TRUE(squid_->Ok()) << squid_->Log();
    secrets_ = {{"the token's key field", kTokenKey},
                {"the proxy password", kProxyPassword},
                {"the proxy password, percent-encoded", tvtest::PercentEncode(kProxyPassword)},
                {"the proxy credentials, as sent", tv::Base64Encode(std::string(kProxyUser) + ":" + kProxyPassword)},
                {"a PEM private-key block", "PRIVATE KEY"}};
  }

  // The agent at the debug level with its log in a file, going out through
  // squid: the forward proxy and the tunnel by the configuration, the
  // credential service's client by the environment.
  void StartAgent(DevCloud& cloud, const std::string& yaml, std::vector<std::string> wrap,
                  std::vector<std::string> extraArgs, std::vector<std::string> env) {
    port_ = tvtest::FreePort();
    health_ = tvtest::FreePort();
    dir_.Write("tolvane.yaml", yaml + "http-proxy: \"" + squid_->UrlWithCredentials() + "\"\n");
    std::vector<std::string> argv = {tvtest::AgentBinary(), "-addr", "127.0.0.1:" + std::to_string(port_),
                                     "-health-port", std::to_string(health_), "-config-path",
                                     dir_.File("tolvane.yaml"), "-logfile", LogPath(), "-loglevel", "debug"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    wrap.insert(wrap.end(), argv.begin(), argv.end());
    env.push_back("SSL_CERT_FILE=" + cloud.CaPath());
    env.push_back("HTTPS_PROXY=" + squid_->UrlWithCredentials());
    env.push_back("CREDENTIAL_ROTATION_INTERVAL=1s");
    env.push_back("ON_ERROR_ROTATION_INTERVAL=1s");
    env.push_back("TUNNEL_RETRY_INTERVAL=1s");
    agent_ = std::make_unique<tvtest::Process>(
        cloud.WithPrivateHosts(wrap), env,
        std::vector<std::string>{"https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                                 "DEPLOYED_ENVIRONMENT", "VOUCH_TOKEN"});
  }

  std::string LogPath() const { return dir_.File("agent.log"); }
  std::string BundlePath() const { return dir_.File("bundle.pem"); }
  std::string Log() const { return tvtest::ReadFileOrEmpty(LogPath()); }
  std::string Output() const { return Log() + agent_->Stdout() + agent_->Stderr(); }

  tv::Json Info() const {
    auto r = tvtest::Run({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(health_) + "/info"});
    return tv::Json::parse(r.out, nullptr, false);
  }

  // Keeps the private keys the agent has stored so far among the secrets.
  void CollectKeys(const std::string& pemText) {
    for (auto& line : KeyBodyLines(pemText)) secrets_.insert({"private-key material", line});
  }
  std::string StoredKey() const {
    auto lines = KeyBodyLines(tvtest::ReadFileOrEmpty(BundlePath()));
    return lines.empty() ? "" : lines.front();
  }

  // A request forwarded to the credential service: the upstream connection
  // goes through squid with the proxy's credentials.
  std::string ForwardStatus() const {
    auto r = tvtest::Run({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                          "http://127.0.0.1:" + std::to_string(port_), "http://tolvane-vouch/echo"},
                         {}, 30s);
    return r.out;
  }

  void StopAgent() {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(10s), 0) << agent_->Stdout() << agent_->Stderr();
  }

  // Searches every line of the three outputs for every secret.
  void ExpectNoSecret() const {
    const std::pair<std::string, std::string> outputs[] = {
        {"the log file", Log()}, {"standard output", agent_->Stdout()}, {"standard error", agent_->Stderr()}};
    // The outputs were written: the log file holds the debug entries.
    EXPECT_NE(outputs[0].second.find(R"("level":"debug")"), std::string::npos) << outputs[0].second;
    for (const auto& [where, text] : outputs) {
      std::istringstream in(text);
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        for (const auto& [what, secret] : secrets_) {
          // JSON may escape "/" in base64 text.
          std::string escaped = secret;
          for (size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) escaped.insert(at, "\\");
          EXPECT_TRUE(line.find(secret) == std::string::npos && line.find(escaped) == std::string::npos)
              << what << " (" << secret << ") in line " << number << " of " << where << ":\n" << line;
        }
      }
    }
  }

  std::unique_ptr<tvtest::Squid> squid_;
  tvtest::TempDir dir_;
  std::unique_ptr<tvtest::Process> agent_;
  int port_ = 0, health_ = 0;
  std::set<std::pair<std::string, std::string>> secrets_;
};

TEST_F(SecretsE2E, RegistrationRenewalAndTunnelLoginThroughAProxyWithAPassword) {
  DevCloud::Options o;
  o.certValiditySeconds = 8;  // renewed about every 4 s
  DevCloud cloud(o);
  secrets_.insert({"the token", cloud.Token(1)});
  // A failed registration and a failed renewal first: their errors are
  // logged too.
  cloud.ForceStatus("vouch", "/internal/v1/register", 503, 1, "busy");
  cloud.ForceStatus("vouch", "/internal/v1/certificate/renew", 503, 1, "busy");
  StartAgent(cloud,
             "vouch:\n  token: \"" + cloud.Token(1) + "\"\n  current-certificate-path: \"" + BundlePath() +
                 "\"\n  new-certificate-path: \"" + BundlePath() +
                 "\"\n  http-timeout: 5\n  retry-ms: 100\n  retry-max: 1\n"
                 "reverse-tunnel:\n  name: edge\n  services: [zephel-agents]\n",
             {}, {}, {});
  ASSERT_TRUE(tvtest::WaitForPort(port_)) << Output();

  // Registered: the first key.
  ASSERT_TRUE(tvtest::WaitUntil([&] { return !StoredKey().empty(); })) << Output();
  std::string first = StoredKey();
  CollectKeys(tvtest::ReadFileOrEmpty(BundlePath()));
  EXPECT_EQ(ForwardStatus(), "200") << Output();

  // Logged in to the tunnel server (through squid, by name) and reachable.
  ASSERT_TRUE(tvtest::WaitUntil([&] {
    for (const auto& e : cloud.TunnelEvents())
      if (e.value("event", "") == "new-proxy") return true;
    return false;
  })) << Output();
  {
    tvtest::User u(cloud.TunnelUserPort(), "status.dev-7.C-1");
    EXPECT_NE(u.Status().find(" 200 "), std::string::npos) << u.Status();
    u.SendAll("GET /health HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n");
    EXPECT_NE(u.Read(1 << 16).find("HTTP/1.1 200"), std::string::npos);
  }

  // Renewed with a new key, after the refused attempt.
  ASSERT_TRUE(tvtest::WaitUntil([&] { return !StoredKey().empty() && StoredKey() != first; }, 40s)) << Output();
  CollectKeys(tvtest::ReadFileOrEmpty(BundlePath()));
  EXPECT_EQ(ForwardStatus(), "200") << Output();
  StopAgent();

  // The tunnel login's key, as the server received it.
  int logins = 0;
  for (const auto& e : cloud.TunnelEvents()) {
    if (e.value("event", "") != "login") continue;
    auto body = tv::Json::parse(e.value("raw", ""), nullptr, false);
    ASSERT_TRUE(body.is_object()) << e.dump();
    std::string key = body.value("privilege_key", "");
    ASSERT_FALSE(key.empty()) << e.dump();
    secrets_.insert({"the tunnel login's key", key});
    ++logins;
  }
  EXPECT_GE(logins, 1);
  // Everything went through squid with the credentials: registration,
  // renewal and forwarding, and the tunnel.
  std::string access = squid_->AccessLog();
  EXPECT_NE(access.find("CONNECT 127.0.0.1:" + std::to_string(cloud.VouchPort()) + " " + kProxyUser),
            std::string::npos)
      << access;
  EXPECT_NE(access.find(std::string("CONNECT ") + DevCloud::kRdcMtlsHost + ":" + std::to_string(cloud.RdcPort()) +
                        " " + kProxyUser),
            std::string::npos)
      << access;
  ExpectNoSecret();
}

TEST_F(SecretsE2E, BootstrapThroughAProxyWithAPassword) {
  DevCloud cloud;
  const std::string tokenPath = "/" + std::string(tv::bootstrap::kGenerateTokenPath);
  secrets_.insert({"the token", cloud.Token(-1)});
  std::string nodeConf = tvtest::ReadFileOrEmpty(cloud.NodeConfPath());
  auto node = tv::Json::parse(nodeConf, nullptr, false);
  ASSERT_TRUE(node.is_object()) << nodeConf;
  CollectKeys(node.value("nodePrivateKeyPem", ""));
  ASSERT_FALSE(KeyBodyLines(node.value("nodePrivateKeyPem", "")).empty()) << nodeConf;
  // The token file and the node configuration at their fixed paths, in
  // test folders mounted over /home and /opt.
  std::filesystem::create_directories(dir_.File("home/tolvane"));
  std::filesystem::create_directories(dir_.File("opt/ostrel/tarq/conf"));
  dir_.Write("opt/ostrel/tarq/conf/node.conf", nodeConf);
  cloud.ForceStatus("mgmt", tokenPath, 500, 1, "not yet");
  StartAgent(cloud,
             "vouch:\n  token: \"{{ .VOUCH_TOKEN }}\"\n  current-certificate-path: \"" + BundlePath() +
                 "\"\n  new-certificate-path: \"" + BundlePath() +
                 "\"\n  http-timeout: 5\n  retry-ms: 100\n  retry-max: 1\n",
             {"unshare", "-m", "sh", "-c",
              "mount --bind \"$0\" /home && mount --bind \"$1\" /opt && shift && exec \"$@\"", dir_.File("home"),
              dir_.File("opt")},
             {"-bootstrap-sp", "-bootstrap-freq", "1"}, {});
  ASSERT_TRUE(tvtest::WaitUntil([&] { return Log().find("bootstrapping completed successfully") != std::string::npos; }))
      << Output();
  ASSERT_TRUE(tvtest::WaitForPort(port_)) << Output();
  ASSERT_TRUE(tvtest::WaitUntil([&] { return !StoredKey().empty(); })) << Output();
  CollectKeys(tvtest::ReadFileOrEmpty(BundlePath()));
  EXPECT_EQ(ForwardStatus(), "200") << Output();
  EXPECT_EQ(tvtest::ReadFileOrEmpty(dir_.File("home/tolvane/config.env")), "\nVOUCH_TOKEN=" + cloud.Token(-1));
  StopAgent();
  ExpectNoSecret();
}

}  // namespace
}  // namespace secrets_e2e
