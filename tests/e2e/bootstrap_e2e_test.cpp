// The token bootstrap of the real agent binary against devcloud's management
// endpoint. The agent runs in its own mount namespace in which /home and
// /opt are test directories, so the fixed paths of the token file
// (/home/tolvane/config.env) and of the node configuration
// (/opt/ostrel/tarq/conf/node.conf) are the test's files.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "bootstrap/bootstrap.hpp"
#include "support/devcloud.hpp"
#include "support/process.hpp"

namespace {

using tvtest::DevCloud;

const std::string kTokenPath = "/" + std::string(tv::bootstrap::kGenerateTokenPath);

class BootstrapE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DevCloud::CanUsePrivateHosts()) GTEST_SKIP() << "needs root for a private mount namespace";
    std::filesystem::create_directories(dir_.File("home/tolvane"));
    std::filesystem::create_directories(dir_.File("opt/ostrel/tarq/conf"));
    dir_.Write("tolvane.yaml", "vouch:\n  token: \"{{ .VOUCH_TOKEN }}\"\n  current-certificate-path: \"" +
                                   cloud_.BundlePath() + "\"\n  http-timeout: 5\n");
  }

  void WriteNodeConf() const {
    dir_.Write("opt/ostrel/tarq/conf/node.conf", tvtest::ReadFileOrEmpty(cloud_.NodeConfPath()));
  }
  std::string TokenFile() const { return dir_.File("home/tolvane/config.env"); }

  void StartAgent(std::vector<std::string> env = {}) {
    port_ = tvtest::FreePort();
    std::vector<std::string> argv = {
        "unshare", "-m", "sh", "-c",
        "mount --bind \"$0\" /home && mount --bind \"$1\" /opt && shift && exec \"$@\"",
        dir_.File("home"), dir_.File("opt"), tvtest::AgentBinary(),
        "-addr", "127.0.0.1:" + std::to_string(port_), "-health-port", std::to_string(tvtest::FreePort()),
        "-config-path", dir_.File("tolvane.yaml"), "-bootstrap-sp", "-bootstrap-freq", "1"};
    env.push_back("SSL_CERT_FILE=" + cloud_.CaPath());
    agent_ = std::make_unique<tvtest::Process>(
        argv, env, std::vector<std::string>{"VOUCH_TOKEN", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  }

  std::string Output() const { return agent_->Stdout() + agent_->Stderr(); }
  size_t TokenRequests() const {
    size_t n = 0;
    for (const auto& r : cloud_.Requests("mgmt")) n += r.value("url", "") == kTokenPath;
    return n;
  }

  DevCloud cloud_;
  tvtest::TempDir dir_;
  std::unique_ptr<tvtest::Process> agent_;
  int port_ = 0;
};

TEST_F(BootstrapE2E, ObtainsTheTokenThenRuns) {
  WriteNodeConf();
  cloud_.ForceStatus("mgmt", kTokenPath, 500, 2, "not yet");
  StartAgent();
  // The agent's port stays free while it bootstraps, and another test's
  // process may take it meanwhile: the log says when bootstrapping is done.
  ASSERT_TRUE(agent_->WaitForOutput("bootstrapping completed successfully", std::chrono::seconds(30))) << Output();
  ASSERT_TRUE(tvtest::WaitForPort(port_, std::chrono::seconds(30))) << Output();
  auto out = Output();
  EXPECT_NE(out.find("no valid Vouch token present in environment variables, attempting to bootstrap"),
            std::string::npos) << out;
  EXPECT_NE(out.find("status code 500, body not yet"), std::string::npos) << out;
  EXPECT_NE(out.find("bootstrapping completed successfully"), std::string::npos) << out;
  EXPECT_EQ(TokenRequests(), 3u);

  std::string file = tvtest::ReadFileOrEmpty(TokenFile());
  std::string token = cloud_.Token(-1);
  EXPECT_EQ(file, "\nVOUCH_TOKEN=" + token);
  // The token reached the configuration through the environment; the log
  // shows it redacted.
  EXPECT_EQ(out.find(token), std::string::npos) << out;
  EXPECT_NE(out.find(R"("token":"\u003credacted\u003e")"), std::string::npos) << out;

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(std::chrono::seconds(10)), 0);
}

TEST_F(BootstrapE2E, ValidTokenInTheEnvironmentIsBackedUp) {
  // No node configuration: it must not be needed.
  std::string token = cloud_.Token(-1);
  StartAgent({"VOUCH_TOKEN=" + token});
  ASSERT_TRUE(tvtest::WaitForPort(port_, std::chrono::seconds(30))) << Output();
  EXPECT_NE(Output().find("valid Vouch token already present in environment variables, skipping bootstrap, "
                          "checking file backup"),
            std::string::npos);
  EXPECT_EQ(tvtest::ReadFileOrEmpty(TokenFile()), "\nVOUCH_TOKEN=" + token);
  EXPECT_EQ(TokenRequests(), 0u);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(std::chrono::seconds(10)), 0);
}

TEST_F(BootstrapE2E, MissingNodeConfigurationIsFatal) {
  StartAgent();
  EXPECT_EQ(agent_->Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(Output().find("couldn't read node conf, "), std::string::npos) << Output();
}

// A token file that cannot be read (here: a directory in its place) and an
// endpoint that keeps failing are retried every period; the agent recovers
// once the file can be used, and a stop signal ends it normally meanwhile.
TEST_F(BootstrapE2E, KeepsTryingUntilTheFileCanBeUsed) {
  WriteNodeConf();
  std::filesystem::create_directories(TokenFile());
  StartAgent();
  ASSERT_TRUE(agent_->WaitForOutput("unexpected issue when trying to get token from file /home/tolvane/config.env"))
      << Output();
  ASSERT_TRUE(agent_->Running());
  cloud_.ForceStatus("mgmt", kTokenPath, 503, -1);
  std::filesystem::remove(TokenFile());
  ASSERT_TRUE(agent_->WaitForOutput("status code 503")) << Output();
  EXPECT_TRUE(agent_->Running());

  cloud_.Reset();
  ASSERT_TRUE(agent_->WaitForOutput("bootstrapping completed successfully", std::chrono::seconds(30))) << Output();
  ASSERT_TRUE(tvtest::WaitForPort(port_, std::chrono::seconds(30))) << Output();
  EXPECT_EQ(tvtest::ReadFileOrEmpty(TokenFile()), "\nVOUCH_TOKEN=" + cloud_.Token(-1));
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(std::chrono::seconds(10)), 0);
}

TEST_F(BootstrapE2E, StopWhileBootstrapping) {
  WriteNodeConf();
  cloud_.Hang("mgmt", kTokenPath, -1);
  StartAgent();
  ASSERT_TRUE(cloud_.WaitForRequest([](const tv::Json& r) { return r.value("url", "") == kTokenPath; }))
      << Output();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(std::chrono::seconds(5)), 0) << Output();
}

}  // namespace
