// The agent binary's command line, start-up failures, log file rotation and
// stop signals, seen from outside.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "base/json.hpp"
#include "support/process.hpp"

namespace {

using tvtest::AgentBinary;

const std::string kUsage = std::string("Usage of ") + AgentBinary() + ":\n" +
                           "  -addr string\n"
                           "    \tThe addr of the application. (default \"0.0.0.0:8700\")\n"
                           "  -bootstrap-freq int\n"
                           "    \tTime between attempts of bootstrapping (default 120)\n"
                           "  -bootstrap-sp\n"
                           "    \tIndependently manage entity creation & registration on Ovrix4 until success\n"
                           "  -config-path string\n"
                           "    \tThe Tolvane config path (default \"tolvane.yaml\")\n"
                           "  -health-port string\n"
                           "    \tThe port to bind the /health, /info and, /status listener. (default \"8701\")\n"
                           "  -logfile string\n"
                           "    \tThe file to write the logs in\n"
                           "  -loglevel string\n"
                           "    \tLog level setting (default \"debug\")\n"
                           "  -proxy-only\n"
                           "    \tRun the Tolvane on HTTP proxy only mode.\n"
                           "  -version\n"
                           "    \tPrint version\n";

// base64("https://127.0.0.1:1")
const std::string kTokenV1 = "aHR0cHM6Ly8xMjcuMC4wLjE6MQ==:id:key:1";

std::vector<tv::Json> Entries(const std::string& text) {
  std::vector<tv::Json> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    auto j = tv::Json::parse(text.substr(pos, nl - pos), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text.substr(pos, nl - pos);
    out.push_back(j);
    pos = nl + 1;
  }
  return out;
}

// Whether the process has installed a handler for sig (its SigCgt mask):
// the dependable sign that a signal will be served rather than kill it.
bool Catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

bool WaitUntilCatches(tvtest::Process& p, int sig) {
  for (int i = 0; i < 1000; ++i) {
    if (Catches(p.pid(), sig)) return true;
    if (!p.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class CliTest : public ::testing::Test {
 protected:
  std::string Config(const std::string& token, const std::string& name = "tolvane.yaml") {
    dir.Write(name, "vouch:\n  token: \"" + token + "\"\n");
    return dir.File(name);
  }
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> a = {AgentBinary(), "-addr", "127.0.0.1:" + std::to_string(tvtest::FreePort()),
                                  "-health-port", std::to_string(tvtest::FreePort())};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  tvtest::TempDir dir;
};

TEST_F(CliTest, CommandLineErrorsAndHelp) {
  auto bad = tvtest::Run({AgentBinary(), "-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + kUsage);
  EXPECT_EQ(bad.out, "");

  auto badInt = tvtest::Run({AgentBinary(), "--bootstrap-freq=abc"});
  EXPECT_EQ(badInt.status, 2);
  EXPECT_EQ(badInt.err, "invalid value \"abc\" for flag -bootstrap-freq: parse error\n" + kUsage);

  for (const char* h : {"-h", "--help"}) {
    auto help = tvtest::Run({AgentBinary(), h});
    EXPECT_EQ(help.status, 0) << h;
    EXPECT_EQ(help.err, kUsage) << h;
    EXPECT_EQ(help.out, "") << h;
  }
}

TEST_F(CliTest, VersionComesBeforeAnythingElse) {
  auto r = tvtest::Run({AgentBinary(), "-config-path", dir.File("none.yaml"), "-logfile", dir.File("x.log"),
                        "-loglevel", "bogus", "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2.3.2\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.log")));
}

TEST_F(CliTest, BadLogLevelIsReturnedNotFatal) {
  auto r = tvtest::Run({AgentBinary(), "-loglevel", "loud", "-config-path", Config(kTokenV1)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "could not parse loud as Loglevel\n"
            "Error running application: Unknown Level String: 'loud', defaulting to NoLevel\n");
}

TEST_F(CliTest, FatalStartUpFailures) {
  dir.Write("bad.yaml", "reverse-tunnel:\n  remote-port: abc\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{"-config-path", dir.File("none.yaml")},
       {},
       "can't load the config from config-path: " + dir.File("none.yaml") + ", error: open " + dir.File("none.yaml")},
      {{"-config-path", dir.File("bad.yaml")},
       {},
       "can't load the config from config-path: " + dir.File("bad.yaml") +
           ", error: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
      {{"-config-path", Config("a:b", "two-fields.yaml")}, {}, "cannot parse token, Token has an invalid format."},
      {{"-proxy-only", "-config-path", Config("", "empty.yaml")}, {}, "cannot parse token, Token is empty"},
      {{"-bootstrap-sp", "-config-path", Config(kTokenV1, "valid.yaml")},
       {"VOUCH_TOKEN=not-a-token"},
       "couldn't read node conf, open /opt/ostrel/tarq/conf/node.conf"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {AgentBinary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tvtest::Run(args, c.env);
    EXPECT_EQ(r.status, 1) << c.message;
    auto e = Entries(r.out);
    ASSERT_FALSE(e.empty()) << r.out;
    EXPECT_EQ(e.back()["level"], "fatal");
    EXPECT_TRUE(e.back()["message"].get<std::string>().starts_with(c.message)) << e.back().dump();
  }
}

TEST_F(CliTest, StopSignalsEndTheProcessCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::string log = dir.File("agent.log");
    tvtest::Process p(Args({"-proxy-only", "-config-path", Config(kTokenV1), "-logfile", log}));
    ASSERT_TRUE(WaitUntilCatches(p, sig));
    p.Signal(sig);
    auto status = p.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    auto e = Entries(tvtest::ReadFileOrEmpty(log));
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(e[0]["message"], "setting the file logger " + log);
    EXPECT_EQ(e[1]["message"], "setting file logger with logfile at: " + log);
    EXPECT_EQ(e[2]["level"], "debug");
    EXPECT_EQ(e[2]["config"]["vouch"]["token"], "<redacted>");
    EXPECT_FALSE(e[2].contains("message"));
  }
}

TEST_F(CliTest, SighupRecreatesAMovedLogFile) {
  std::string log = dir.File("agent.log");
  dir.Write("agent.log", "stale\n");
  tvtest::Process p(Args({"-config-path", Config(kTokenV1), "-logfile", log}));
  ASSERT_TRUE(WaitUntilCatches(p, SIGHUP));
  ASSERT_TRUE(WaitUntilCatches(p, SIGTERM));
  // The handlers may be in place before the start-up entries are written.
  auto before = Entries(tvtest::ReadFileOrEmpty(log));
  for (int i = 0; i < 1000 && before.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    before = Entries(tvtest::ReadFileOrEmpty(log));
  }
  ASSERT_GE(before.size(), 3u);  // the stale line is gone
  EXPECT_EQ(before[0]["message"], "setting the file logger " + log);

  std::filesystem::rename(log, dir.File("agent.log.1"));
  p.Signal(SIGHUP);
  for (int i = 0; i < 500 && !std::filesystem::exists(log); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(p.Running(), true);
  // The new file starts with the notice; the running agent may log more
  // behind it (its credential checks, say).
  auto after = Entries(tvtest::ReadFileOrEmpty(log));
  ASSERT_GE(after.size(), 1u);
  EXPECT_EQ(after[0]["message"], "setting the file logger " + log);
  EXPECT_EQ(after[0]["level"], "info");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), std::optional<int>(0));
}

TEST_F(CliTest, ConsoleLoggerAndEnvironmentInTheConfig) {
  dir.Write("env.yaml", "vouch:\n  token: {{ .TV_TEST_TOKEN }}\n");
  tvtest::Process p(Args({"-proxy-only", "-config-path", dir.File("env.yaml"), "-loglevel", "INFO"}),
                    {"TV_TEST_TOKEN=" + kTokenV1});
  ASSERT_TRUE(WaitUntilCatches(p, SIGTERM));
  EXPECT_FALSE(Catches(p.pid(), SIGHUP));  // only caught in file mode
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), std::optional<int>(0));
  auto e = Entries(p.Stdout());
  ASSERT_GE(e.size(), 1u);
  EXPECT_EQ(e[0]["message"], "Setting console logger...");
  for (auto& entry : e) EXPECT_NE(entry["level"], "debug");  // INFO threshold
}

}  // namespace
