/*
 * Tests how a node gets its vouch token: the token's format, the dot-env file that keeps it, the
 * node configuration, and the loop that asks the management endpoint until it has one. The first
 * tests call the helpers on files in a temporary directory. The fixture's tests run the whole loop
 * through RunDo against a local DevCloud, then compare three traces of a run: the dot-env file,
 * the VOUCH_TOKEN variable and the requests the cloud recorded. Forced answers are queued before
 * RunDo, since it returns when the loop has ended.
 */
#include "bootstrap/bootstrap.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/devcloud.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace tv::bootstrap {
namespace {

// The cases fix the shape as exactly three parts between colons, the first being well-formed,
// padded base64. Parts may be empty, so "::" passes, while "abcd:id" fails for having two.
TEST(BootstrapTest, IsValidToken) {
  const std::pair<std::string, bool> cases[] = {
      {"aHR0cHM6Ly8xMjcuMC4wLjE6MQ==:id:key", true},
      {"aHR0cHM6Ly8xMjcuMC4wLjE6MQ==:id:key:1", false},  // the versioned form is not for bootstrap
      {"aHR0cHM6Ly8xMjcuMC4wLjE6MQ:id:key", false},      // unpadded
      {"a$b=:id:key", false},
      {"ab=c:id:key", false},
      {"::", true},
      {"", false},
      {"abcd:id", false},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(IsValidToken(token), want) << token;
}

TEST(BootstrapTest, BackupTokenToDisk) {
  tvtest::TempDir dir;
  auto logger = std::make_shared<log::Logger>(log::MakeFdSink(2, false));
  std::string path = dir.File("sub/dir/config.env");
  ASSERT_TRUE(BackupTokenToDisk("a:b:c", path, logger));
  // The entry begins with a newline so that it starts a line of its own even when appended to a
  // file whose last line is not ended.
  EXPECT_EQ(tvtest::ReadFileOrEmpty(path), "\nVOUCH_TOKEN=a:b:c");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The token file is for the owner alone, while the directories created on the way to it get
  // ordinary permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // An existing backup, even an empty one, is left alone.
  dir.Write("empty.env", "");
  ASSERT_TRUE(BackupTokenToDisk("a:b:c", dir.File("empty.env"), logger));
  EXPECT_EQ(tvtest::ReadFileOrEmpty(dir.File("empty.env")), "");
}

TEST(BootstrapTest, FailedWritesAreReported) {
  // A token that never reached the disk must not pass for saved.
  EXPECT_FALSE(WriteStringToFile("\nVOUCH_TOKEN=a:b:c", "/dev/full"));
  // Two more targets that cannot be written: a path that runs through a regular file, and a path
  // that is itself a directory.
  tvtest::TempDir dir;
  dir.Write("file", "");
  EXPECT_FALSE(WriteStringToFile("x", dir.File("file/below")));
  std::filesystem::create_directory(dir.File("adir"));
  EXPECT_FALSE(WriteStringToFile("x", dir.File("adir")));
}

TEST(BootstrapTest, WriteStringToFileAppendsByReplacingTheWholeFile) {
  tvtest::TempDir dir;
  std::string path = dir.File("config.env");
  // The last line is left without a newline on purpose: the entry's own leading newline has to
  // keep the two settings apart.
  dir.Write("config.env", "OTHER=1\nVOUCH_TOKEN=old");
  ::chmod(path.c_str(), 0644);
  // The inode number taken here tells a replaced file from one written in place, which would keep
  // its number.
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_TRUE(WriteStringToFile("\nVOUCH_TOKEN=new", path));
  EXPECT_EQ(tvtest::ReadFileOrEmpty(path), "OTHER=1\nVOUCH_TOKEN=old\nVOUCH_TOKEN=new");
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);  // a token file is private even if it was not
  EXPECT_NE(after.st_ino, before.st_ino);   // a new file took the old one's place
  // No temporary file stays behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(BootstrapTest, GetValueFromDotEnv) {
  struct Case {
    std::string content, want;
  };
  // Having no matching setting is a success with an empty value, not an error. The commented-out
  // setting shows that a name must stand at the start of the trimmed line. The garbage case passes
  // its length, 10, because the string would otherwise end at the zero byte.
  const Case cases[] = {
      {"VOUCH_TOKEN=a:b:c", "a:b:c"},
      {"\nVOUCH_TOKEN=first\nOTHER=x\nVOUCH_TOKEN=last\n", "last"},  // the last setting wins
      {"VOUCH_TOKEN=a\nVOUCH_TOKEN_OLD=b", "b"},                       // a longer name matches too
      {"  VOUCH_TOKEN=x=y  \r\n", "x=y"},                              // trimmed, split at the first "="
      {"VOUCH_TOKEN", ""},                                              // no "=": empty
      {"VOUCH_TOKEN=\"q\"", "\"q\""},                                  // not unquoted
      {"OTHER=1\n# VOUCH_TOKEN=x", ""},
      {std::string("\xff\x00garbage\n", 10), ""},
      {"", ""},
  };
  tvtest::TempDir dir;
  for (const auto& c : cases) {
    dir.Write("f.env", c.content);
    auto v = GetValueFromDotEnv("VOUCH_TOKEN", dir.File("f.env"));
    ASSERT_TRUE(v) << c.content;
    EXPECT_EQ(*v, c.want) << c.content;
  }

  // A missing file is created empty and private; a missing directory fails.
  std::string fresh = dir.File("fresh.env");
  auto v = GetValueFromDotEnv("VOUCH_TOKEN", fresh);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "");
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(GetValueFromDotEnv("VOUCH_TOKEN", dir.File("no/such/dir.env")));
}

TEST(BootstrapTest, GetNodeConf) {
  tvtest::TempDir dir;
  // The unknown field "extra" must be ignored rather than make the file unreadable.
  dir.Write("node.conf", R"({"customerID":"C-1","fleetInstanceID":"fi","managementHttpsEndpoint":"h:1",
      "nodePrivateKeyPem":"K","nodePublicKeyPem":"P","vouchToken":"t","extra":[1]})");
  auto nc = GetNodeConfAt(dir.File("node.conf"));
  ASSERT_TRUE(nc) << nc.error().Text();
  EXPECT_EQ(nc->CustomerID, "C-1");
  EXPECT_EQ(nc->FleetInstanceID, "fi");
  EXPECT_EQ(nc->ManagementHTTPSEndpoint, "h:1");
  EXPECT_EQ(nc->NodePrivateKeyPem, "K");
  EXPECT_EQ(nc->NodePublicKeyPem, "P");
  EXPECT_EQ(nc->VouchToken, "t");

  // A null token counts as no token, and the fields left out here are no error either.
  dir.Write("null-token.conf", R"({"customerID":"C-1","vouchToken":null})");
  nc = GetNodeConfAt(dir.File("null-token.conf"));
  ASSERT_TRUE(nc);
  EXPECT_FALSE(nc->VouchToken);

  // A file fails as a whole when its top level is not an object, a field has the wrong type, or
  // the text is cut short or empty.
  for (const char* bad : {"null", "[]", "{\"customerID\":5}", "{\"vouchToken\":true}", "{", ""}) {
    dir.Write("bad.conf", bad);
    EXPECT_FALSE(GetNodeConfAt(dir.File("bad.conf"))) << bad;
  }
  EXPECT_FALSE(GetNodeConfAt(dir.File("missing.conf")));
}

// The bootstrapper against devcloud's management endpoint.
class BootstrapperTest : public ::testing::Test {
 protected:
  // Takes the node configuration that the cloud provides through the real parser, so node_ holds
  // the customer ID and key pair that the requests are later checked for. Each test gets its own
  // cloud and directory.
  void SetUp() override {
    auto text = tvtest::ReadFileOrEmpty(cloud_.NodeConfPath());
    dir_.Write("node.conf", text);
    auto nc = GetNodeConfAt(dir_.File("node.conf"));
    ASSERT_TRUE(nc) << text;
    node_ = *nc;
    std::filesystem::create_directories(dir_.File("home"));  // a missing directory fails every pass
  }

  std::string EnvPath() const { return dir_.File("home/config.env"); }

  // Runs Do with a short period; the context is cancelled after cancelAfter
  // when given.
  Status RunDo(std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt) {
    // Points OpenSSL's default root lookup at the cloud's own CA for the length of the run, as no
    // system store would know it.
    tvtest::ScopedEnv roots("SSL_CERT_FILE", cloud_.CaPath().c_str());
    // The loop outlives the bootstrapper: its client's pooled connections
    // are sockets of this loop.
    boost::asio::io_context ioc;
    auto b = NewBootstrapper(EnvPath(), std::nullopt, logger_, node_);
    auto ctx = Context::WithCancel(Context::Background());
    std::optional<Status> out;
    boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
      out = co_await b.Do(std::chrono::milliseconds(50), ctx);
      ioc.stop();  // the client's idle pooled connection would keep the loop running
    }, boost::asio::detached);
    // The cancelling coroutine shares the loop with Do, so the cancel happens on the same thread,
    // between two steps of Do. If Do ends first, stopping the loop leaves this timer unfinished.
    if (cancelAfter) {
      boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(ioc, *cancelAfter);
        co_await t.async_wait(boost::asio::use_awaitable);
        ctx->Cancel();
      }, boost::asio::detached);
    }
    ioc.run();
    // out is set before ioc.stop() makes run() return, so it holds the status once Do has
    // finished.
    return *out;
  }

  std::vector<Json> TokenRequests() const {
    std::vector<Json> out;
    for (auto& r : cloud_.Requests("mgmt")) {
      // The path constant has no leading slash but the recorded URL does. Requests to other paths
      // are left out of the counts.
      if (r.value("url", "") == "/" + std::string(kGenerateTokenPath)) out.push_back(r);
    }
    return out;
  }

  tvtest::DevCloud cloud_;
  tvtest::TempDir dir_;
  NodeConf node_;
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(log::MakeFdSink(2, false));
  // The bootstrapper sets VOUCH_TOKEN in this very process, where the tests read it back, so the
  // fixture holds the variable for each test.
  tvtest::ScopedEnv token_{"VOUCH_TOKEN", nullptr};
  tvtest::ScopedEnv noProxy_{"HTTPS_PROXY", nullptr}, noProxy2_{"https_proxy", nullptr};
};

TEST_F(BootstrapperTest, ObtainsATokenAfterFailures) {
  // Two passes get status 500 and the third is answered normally, which gives the three requests
  // counted below.
  cloud_.ForceStatus("mgmt", "/" + std::string(kGenerateTokenPath), 500, 2, "try later");
  tvtest::LogCapture logs(logger_);
  ASSERT_TRUE(RunDo());

  // The 18 bytes of that address prefix fill exactly 24 base64 characters, so the port digits that
  // follow cannot change them and the comparison works for any port.
  std::string want = "aHR0cHM6Ly8xMjcuMC4wLjE6" ;  // base64 of "https://127.0.0.1:" ...
  std::string file = tvtest::ReadFileOrEmpty(EnvPath());
  ASSERT_TRUE(file.starts_with("\nVOUCH_TOKEN=" + want)) << file;
  // The file held nothing before, so all that follows the name is the token. It must be valid and
  // equal to the variable.
  std::string token = file.substr(std::string("\nVOUCH_TOKEN=").size());
  EXPECT_TRUE(IsValidToken(token)) << token;
  // Checked first because comparing a null pointer with a string is undefined.
  ASSERT_NE(std::getenv("VOUCH_TOKEN"), nullptr);
  EXPECT_EQ(std::getenv("VOUCH_TOKEN"), token);

  auto text = logs.Text();
  EXPECT_NE(text.find("status code 500, body try later"), std::string::npos) << text;
  EXPECT_NE(text.find("unable to generate a new vouch token bad status code 500 when generating vouch token"),
            std::string::npos) << text;

  auto reqs = TokenRequests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(tvtest::HeaderOf(r, "customer-id"), "C-1");
    EXPECT_EQ(tvtest::HeaderOf(r, "Content-Type"), "application/json");
    // The record gives the body's length, so the check is on its 29 bytes, not on its text.
    EXPECT_EQ(r["bodyBytes"], std::string(R"({"servicePointID":"fi-dev-7"})").size());
    EXPECT_EQ(r["clientCert"]["authorized"], true);  // the node's key pair
  }
}

// The cases show the order of the sources: a valid token in the file wins, then the one from the
// node configuration, and the cloud is asked when neither is valid. A versioned token counts as
// invalid in both places.
TEST_F(BootstrapperTest, TokenAlreadyThere) {
  const std::string valid = "dGVzdA==:id:key", versioned = "dGVzdA==:id:key:1";
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> nodeToken;
    std::string wantEnv;
    bool requested;
  };
  const Case cases[] = {
      {"valid in file", "X=1\nVOUCH_TOKEN=" + valid, std::nullopt, valid, false},
      {"from node conf", "VOUCH_TOKEN=" + versioned, valid, valid, false},
      {"versioned everywhere", "VOUCH_TOKEN=" + versioned, versioned, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one cloud, so requests of an earlier case would spoil the count. VOUCH_TOKEN
    // is not reset: the third case starts with the second one's valid token in it and still has to
    // send a request.
    cloud_.ClearRequests();
    dir_.Write("home/config.env", c.file);
    node_.VouchToken = c.nodeToken;
    ASSERT_TRUE(RunDo());
    EXPECT_EQ(TokenRequests().size(), c.requested ? 1u : 0u);
    std::string env = std::getenv("VOUCH_TOKEN") ? std::getenv("VOUCH_TOKEN") : "";
    auto inFile = GetValueFromDotEnv(kTokenEnvKey, EnvPath());
    ASSERT_TRUE(inFile);
    // File and variable must agree even where the file began with a versioned token, as the last
    // setting is the one read back.
    EXPECT_EQ(env, *inFile);
    // A token issued by the cloud is not known beforehand, so the third case leaves wantEnv empty
    // and relies on the comparison with the file.
    if (!c.wantEnv.empty()) {
      EXPECT_EQ(env, c.wantEnv);
    }
    if (c.name == std::string("valid in file")) {
      EXPECT_EQ(tvtest::ReadFileOrEmpty(EnvPath()), c.file);  // nothing written
    }
  }
}

TEST_F(BootstrapperTest, BadAnswersAreRetried) {
  const std::string path = "/" + std::string(kGenerateTokenPath);
  // Each bad answer costs one pass; the good one that follows is saved.
  cloud_.ForceStatus("mgmt", path, 200, 1, "not json");
  cloud_.ForceStatus("mgmt", path, 200, 1, "{\"vouchToken\":7}");
  cloud_.ForceStatus("mgmt", path, 200, 1, "{}");
  // This is proper JSON, but the token contains a newline. Written out as it is, it would add a
  // second VOUCH_TOKEN line, and the last one wins.
  cloud_.ForceStatus("mgmt", path, 200, 1, "{\"vouchToken\":\"a:b:c\\nVOUCH_TOKEN=x\"}");
  // Cut short, the answer still carries the token: neither it nor the
  // parser's account of it reaches the log.
  cloud_.ForceStatus("mgmt", path, 200, 1, "{\"vouchToken\":\"c2VjcmV0:secret-id:secret-key");
  cloud_.DropConnection("mgmt", path, 1);
  tvtest::LogCapture logs(logger_);
  ASSERT_TRUE(RunDo());
  // Five forced answers, one dropped connection and the good answer make seven.
  EXPECT_EQ(TokenRequests().size(), 7u);
  auto text = logs.Text();
  // A body that is plainly not JSON is quoted in the log to help diagnosis, while the truncated
  // one shows up as redacted.
  EXPECT_NE(text.find("unable to unmarshal JSON response for generating vouch token -- not json"), std::string::npos);
  EXPECT_NE(text.find("unable to unmarshal JSON response for generating vouch token -- <redacted>"), std::string::npos);
  EXPECT_EQ(text.find("secret-key"), std::string::npos) << text;
  EXPECT_NE(text.find("error while sending request to generate vouch token"), std::string::npos);
  auto value = GetValueFromDotEnv(kTokenEnvKey, EnvPath());
  ASSERT_TRUE(value);
  EXPECT_TRUE(IsValidToken(*value)) << *value;
  EXPECT_EQ(tvtest::ReadFileOrEmpty(EnvPath()).find("VOUCH_TOKEN=x"), std::string::npos);
}

TEST_F(BootstrapperTest, UnreadableFileKeepsTryingAndStopCancels) {
  // The dot-env path is a directory: every pass fails to read it.
  std::filesystem::create_directories(EnvPath());
  tvtest::LogCapture logs(logger_);
  // At a period of 50 ms about six passes fit into 300 ms; asking for two leaves room for a slow
  // machine.
  auto st = RunDo(std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::Cancelled));
  auto text = logs.Text();
  size_t passes = 0;
  // Moving on by one after a match keeps find from returning the same message again.
  for (size_t at = 0; (at = text.find("unexpected issue when trying to get token from file", at)) != std::string::npos; ++at)
    ++passes;
  EXPECT_GE(passes, 2u) << text;
  // The file is read before the cloud is asked, so a pass that fails to read it sends nothing.
  EXPECT_TRUE(TokenRequests().empty());

  // A request that hangs is given up when the context is cancelled.
  std::filesystem::remove(EnvPath());
  cloud_.Hang("mgmt", "/" + std::string(kGenerateTokenPath), -1);
  // RunDo makes a new context each time, so the earlier cancel does not carry over. That it
  // returns at all shows the pending request was given up.
  st = RunDo(std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace tv::bootstrap
