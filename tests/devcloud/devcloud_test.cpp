// The local cloud must work with a client we did not write: these tests drive
// it with curl, so a fault in the stand-in is not masked by the same fault in
// the agent.
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/devcloud.hpp"
#include "vouch-client/pkg/utils/client_arguments.hpp"

namespace tvtest {
namespace {

struct CurlResult {
  int exit = -1;
  int status = 0;
  std::string body;
  std::string err;
};

// curl with the CA, optionally the agent's bundle as client certificate.
CurlResult Curl(const DevCloud& dc, const std::string& url, bool withCert, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "-m", "10", "--cacert", dc.CaPath(), "-w", "\n%{http_code}"};
  if (withCert) argv.insert(argv.end(), {"--cert", dc.BundlePath(), "--key", dc.BundlePath()});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto r = Run(argv);
  CurlResult out{r.status, 0, r.out, r.err};
  auto nl = out.body.rfind('\n');
  if (nl != std::string::npos) {
    out.status = std::atoi(out.body.c_str() + nl + 1);
    out.body.resize(nl);
  }
  return out;
}

TEST(DevCloudTest, EchoShowsClientCertificateAndLogsRequest) {
  DevCloud dc;
  auto r = Curl(dc, dc.Url("gdc") + "/echo?x=1", true, {"-H", "X-Probe: one", "--data-binary", "payload"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(r.status, 200);
  auto echo = tv::Json::parse(r.body);
  EXPECT_EQ(echo["listener"], "gdc");
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["url"], "/echo?x=1");
  EXPECT_EQ(echo["body"], "payload");
  EXPECT_EQ(HeaderOf(echo, "x-probe"), "one");
  EXPECT_EQ(echo["clientCert"]["o"], DevCloud::kCustomerId);
  EXPECT_EQ(echo["clientCert"]["uri"], DevCloud::kSpiffeId);
  EXPECT_EQ(echo["clientCert"]["authorized"], true);

  auto logged = dc.Requests("gdc");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["url"], "/echo?x=1");
  EXPECT_EQ(logged[0]["clientCert"]["uri"], DevCloud::kSpiffeId);
  EXPECT_EQ(HeaderOf(logged[0], "X-Probe"), "one");

  // The data centres refuse a handshake without a certificate until told not to.
  auto anon = Curl(dc, dc.Url("gdc") + "/echo", false);
  EXPECT_NE(anon.exit, 0);
  EXPECT_TRUE(dc.WaitForRequest([](const tv::Json& j) { return j.value("event", "") == "tls-error"; }));
  dc.RequireClientCert("gdc", false);
  anon = Curl(dc, dc.Url("gdc") + "/echo", false);
  ASSERT_EQ(anon.exit, 0) << anon.err;
  EXPECT_TRUE(tv::Json::parse(anon.body)["clientCert"].is_null());

  dc.process().Signal(SIGTERM);
  EXPECT_EQ(dc.process().Wait(std::chrono::seconds(10)), 0);
}

TEST(DevCloudTest, EndpointsAndMisbehaviour) {
  DevCloud dc;
  const std::string rdcDomain = "rdc.dev.local:" + std::to_string(dc.RdcPort());
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string url;
    std::vector<std::string> curlArgs;
    int status;            // 0: the transfer must fail
    std::string contains;  // in the body
  };
  const std::vector<Case> cases = {
      {"rdc domain lookup", nullptr, dc.Url("vouch") + "/internal/v1/customers/C-1/rdcDomain", {}, 200,
       "\"rdcDomain\":\"" + rdcDomain + "\""},
      {"lookup for another customer", nullptr, dc.Url("gdc") + "/internal/v1/customers/C-2/rdcDomain", {}, 403, ""},
      {"changed rdc domain", [&] { dc.SetRdcDomain("elsewhere.dev.local"); },
       dc.Url("gdc") + "/internal/v1/customers/C-1/rdcDomain", {}, 200, "\"rdcDomain\":\"elsewhere.dev.local\""},
      {"jwt", nullptr, dc.Url("vouch") + "/v1/jwt", {}, 200, "\"jwt\":\"ey"},
      {"forced status, first", [&] { dc.ForceStatus("rdc", "/echo", 401, 1, "denied"); }, dc.Url("rdc") + "/echo",
       {}, 401, "denied"},
      {"forced status used up", nullptr, dc.Url("rdc") + "/echo", {}, 200, "\"listener\":\"rdc\""},
      {"refused connection", [&] { dc.RefuseConnections("rdc", 1); }, dc.Url("rdc") + "/health", {}, 0, ""},
      {"after the refusal", nullptr, dc.Url("rdc") + "/health", {}, 200, "ok"},
      {"dropped mid-request", [&] { dc.DropConnection("vouch", "/health"); }, dc.Url("vouch") + "/health", {}, 0, ""},
      {"reset mid-body", nullptr, dc.Url("rdc") + "/reset-mid-body?bytes=100", {}, 0, ""},
      {"redirect chain", nullptr, dc.Url("gdc") + "/redirect/3?to=/status/204", {"-L", "--max-redirs", "3"}, 204, ""},
      {"too many redirects", nullptr, dc.Url("gdc") + "/redirect/3", {"-L", "--max-redirs", "2"}, 0, ""},
      {"status with body", nullptr, dc.Url("gdc") + "/status/503?body=later", {}, 503, "later"},
      {"gzip event stream", nullptr, dc.Url("rdc") + "/sse?n=3&interval=1&charset=utf-8", {"--compressed"}, 200,
       "id: 2\ndata: {\"i\":2,\"listener\":\"rdc\"}\n\n"},
      {"undecodable customer id", nullptr, dc.Url("vouch") + "/internal/v1/customers/%E0/rdcDomain", {}, 400, ""},
      {"unknown path", nullptr, dc.Url("rdc") + "/internal/v1/customers/C-1/rdcDomain", {}, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    auto r = Curl(dc, c.url, true, c.curlArgs);
    if (c.status == 0) {
      EXPECT_NE(r.exit, 0) << r.body;
      continue;
    }
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  // An event stream asked for with gzip comes compressed and is decodable.
  auto gz = Curl(dc, dc.Url("rdc") + "/sse?n=2&interval=1", true, {"-H", "Accept-Encoding: gzip", "-D", "-", "-o", "/dev/null"});
  EXPECT_NE(gz.body.find("Content-Encoding: gzip"), std::string::npos) << gz.body;
  EXPECT_NE(gz.body.find("Content-Type: text/event-stream\r\n"), std::string::npos) << gz.body;

  // Each event is flushed through the compressor on its own: an endless
  // stream cut off by the client's time limit has already delivered events.
  auto live = Curl(dc, dc.Url("rdc") + "/sse?n=-1&interval=50", true, {"--compressed", "-N", "-m", "1"});
  EXPECT_EQ(live.exit, 28) << live.err;  // curl's time-out
  EXPECT_NE(live.body.find("id: 0\ndata: "), std::string::npos) << live.body;

  EXPECT_THROW(dc.Control({{"listener", "nowhere"}}), std::runtime_error);
  dc.Reset();
  EXPECT_NE(Curl(dc, dc.Url("gdc") + "/internal/v1/customers/C-1/rdcDomain", true).body.find(rdcDomain),
            std::string::npos);
}

// The agent must find the credential listener from the fixture's tokens.
TEST(DevCloudTest, TokensPointAtTheCredentialListener) {
  DevCloud dc;
  struct Case {
    int version;
    std::string host;
    std::string url;
    int64_t parsedVersion;
  } cases[] = {
      {1, "", dc.Url("vouch"), 1},
      {-1, "", dc.Url("vouch"), 0},
      {1, DevCloud::kGdcMtlsHost, "https://mtls-api.gdc.dev.local:" + std::to_string(dc.VouchPort()), 1},
  };
  for (const auto& c : cases) {
    tv::vouch::ClientArguments args;
    args.Token = dc.Token(c.version, c.host);
    SCOPED_TRACE(args.Token);
    auto fields = args.ExtractFieldsFromToken();
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->baseMtlsUrl, c.url);
    EXPECT_EQ(fields->version, c.parsedVersion);
  }
}

TEST(DevCloudTest, PrivateHostsResolveTheCloudNames) {
  if (!DevCloud::CanUsePrivateHosts()) GTEST_SKIP() << "needs root and mount namespaces";
  DevCloud dc;
  auto r = tvtest::Run(dc.WithPrivateHosts({"getent", "hosts", DevCloud::kRdcMtlsHost}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("127.0.0.1 ", 0), 0u) << r.out;
  // The RDC answers under that name with the server certificate.
  auto echo = tvtest::Run(dc.WithPrivateHosts({"curl", "-sS", "-m", "10", "--cacert", dc.CaPath(), "--cert", dc.BundlePath(),
                                       "--key", dc.BundlePath(),
                                       "https://" + std::string(DevCloud::kRdcMtlsHost) + ":" +
                                           std::to_string(dc.RdcPort()) + "/echo"}));
  EXPECT_EQ(echo.status, 0) << echo.err;
  EXPECT_NE(echo.out.find("\"listener\":\"rdc\""), std::string::npos) << echo.out;
}

}  // namespace
}  // namespace tvtest
