/*
 * Checks how a Kubernetes client is configured from inside a cluster and how API answers are
 * decoded. The fixture tests run against a temporary directory that stands for the service account
 * mount, with the two service variables cleared first, so each test sets just what it needs.
 * Configuration flows from environment and files into InClusterConfig, and its result into
 * KubeClient::New. The KubeAnswerTest cases need no fixture: they hand literal bodies to the
 * decoding functions and compare results or error texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "net/kube.hpp"
#include "support/certs.hpp"
#include "support/process.hpp"

namespace tv::net {
namespace {

// The environment belongs to the whole process, so the fixture saves it before a test and puts it
// back afterwards; otherwise one test's variables would leak into the next.
class KubeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"}) {
      // The value is copied into a string before unsetenv, since the pointer from getenv may not
      // outlive the change. A variable that was not set leaves no entry.
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
    dir_.Write("token", "sa-token");
    dir_.Write("ca.crt", tvtest::MakeCertPem({.ca = true}));
  }
  void TearDown() override {
    // Both are cleared before the restore, so a variable that was unset at the start ends unset
    // even if the test set it. This also runs after a failed ASSERT.
    unsetenv("KUBERNETES_SERVICE_HOST");
    unsetenv("KUBERNETES_SERVICE_PORT");
    for (auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  tvtest::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(KubeEnv, InClusterConfigNeedsBothVariables) {
  const std::string want =
      "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined";
  auto none = InClusterConfig(dir_.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), want);
  // With the host alone set, the port is still missing, and the text must be the same as with
  // neither.
  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  auto noPort = InClusterConfig(dir_.path());
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().Text(), want);
}

TEST_F(KubeEnv, InClusterConfigReadsServiceAccount) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {{"10.0.0.1", "https://10.0.0.1:443"},
                        {"fd00::1", "https://[fd00::1]:443"},
                        {"kubernetes.default.svc", "https://kubernetes.default.svc:443"}};
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  for (const auto& c : cases) {
    setenv("KUBERNETES_SERVICE_HOST", c.host, 1);
    auto cfg = InClusterConfig(dir_.path());
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->Host, c.want);
    EXPECT_EQ(cfg->BearerToken, "sa-token");
    EXPECT_EQ(cfg->CAFile, dir_.File("ca.crt"));
    EXPECT_EQ(cfg->TokenFile, dir_.File("token"));
    auto client = KubeClient::New(*cfg);
    ASSERT_TRUE(client) << client.error().Text();
  }

  // Both variables are still set from the loop's last pass, so this failure comes from the absent
  // token file, whose path the error must contain.
  tvtest::TempDir empty;
  auto noToken = InClusterConfig(empty.path());
  ASSERT_FALSE(noToken);
  EXPECT_NE(noToken.error().Text().find(empty.File("token")), std::string::npos) << noToken.error().Text();
}

TEST_F(KubeEnv, ClientRejectsUnusableCA) {
  dir_.Write("bad.crt", "not a certificate");
  struct Case {
    std::string name, ca, want;
  };
  // Each want is only a prefix, leaving the underlying cause after the colon unpinned.
  const Case cases[] = {
      {"missing", dir_.File("nope.crt"), "unable to load root certificates: "},
      {"not PEM", dir_.File("bad.crt"), "unable to load root certificates from " + dir_.File("bad.crt") + ": "},
      {"unset", "", "no CA file for the Kubernetes API server"},
  };
  for (const auto& c : cases) {
    auto r = KubeClient::New(KubeConfig{.Host = "https://10.0.0.1:443", .CAFile = c.ca});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << c.name << ": " << r.error().Text();
  }
}

// What a call makes of the API's answer, whatever the server sends: an
// object, or an error that carries the Status message when there is one.
TEST(KubeAnswerTest, DecodesObjectsAndStatuses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // the error's text; empty: an object
    bool notFound = false, conflict = false;
  };
  const Case cases[] = {
      {"object", 200, R"({"kind":"Secret"})", ""},
      {"not an object", 201, "[1]", "GET /p: the answer is not a JSON object"},
      {"not JSON", 200, "{", "GET /p: the answer is not a JSON object"},
      {"status", 409, R"({"kind":"Status","message":"the object has been modified"})", "the object has been modified",
       false, true},
      {"not found", 404, R"({"kind":"Status","message":"secrets \"x\" not found"})", "secrets \"x\" not found", true},
      {"plain body", 500, "oops", "the server responded with status 500: oops"},
      // Keys of another type are no Status: before, reading them threw.
      {"kind a number", 409, R"({"kind":1,"message":"m"})", R"(the server responded with status 409: {"kind":1,"message":"m"})",
       false, true},
      {"message a number", 403, R"({"kind":"Status","message":7})",
       R"(the server responded with status 403: {"kind":"Status","message":7})"},
  };
  for (const auto& c : cases) {
    auto r = DecodeKubeAnswer(c.status, c.body, "GET", "/p");
    // An empty want marks success, where there is no error to read, so the checks below are
    // skipped.
    if (c.want.empty()) {
      EXPECT_TRUE(r && r->is_object()) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    // The flags follow the status code, not the body: the 409 whose kind is a number still counts
    // as a conflict.
    EXPECT_EQ(IsNotFound(r.error()), c.notFound) << c.name;
    EXPECT_EQ(IsConflict(r.error()), c.conflict) << c.name;
  }
}

// An object read from the server goes back on an update: a name that is not
// text is no name (before, reading it threw out of the update).
TEST(KubeAnswerTest, ObjectName) {
  EXPECT_EQ(KubeObjectName(Json::parse(R"({"metadata":{"name":"bundle"}})")), "bundle");
  EXPECT_EQ(KubeObjectName(Json::parse(R"({"metadata":{"name":5}})")), "");
  EXPECT_EQ(KubeObjectName(Json::parse(R"({"metadata":[]})")), "");
  EXPECT_EQ(KubeObjectName(Json::parse("[]")), "");
}

}  // namespace
}  // namespace tv::net
