// The agent forwarding with its client certificate taken from a PKCS#12
// archive (use-pkcs-12), made by the openssl command.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/devcloud.hpp"
#include "support/process.hpp"

namespace {

TEST(Pkcs12E2E, ForwardsWithTheArchivesCertificate) {
  tvtest::DevCloud cloud;
  tvtest::TempDir dir;
  const std::string p12 = dir.File("bundle.p12");
  // The devcloud bundle holds key and chain in one PEM file.
  auto made = tvtest::Run({"openssl", "pkcs12", "-export", "-legacy", "-in", cloud.BundlePath(), "-passout",
                           "pass:", "-out", p12});
  ASSERT_EQ(made.status, 0) << made.err;
  dir.Write("tolvane.yaml", "vouch:\n  token: \"" + cloud.Token(1) + "\"\n  current-certificate-path: \"" + p12 +
                                "\"\n  use-pkcs-12: true\n  http-timeout: 5\n");
  int port = tvtest::FreePort(), health = tvtest::FreePort();
  tvtest::Process agent({tvtest::AgentBinary(), "-addr", "127.0.0.1:" + std::to_string(port), "-health-port",
                         std::to_string(health), "-config-path", dir.File("tolvane.yaml")},
                        {"SSL_CERT_FILE=" + cloud.CaPath()},
                        {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"});
  ASSERT_TRUE(tvtest::WaitForPort(port)) << agent.Stdout() << agent.Stderr();
  auto r = tvtest::Run({"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port),
                        "http://tolvane-gdc/echo"},
                       {}, std::chrono::seconds(30));
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = tv::Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out << agent.Stdout();
  ASSERT_TRUE(j["clientCert"].is_object()) << r.out;
  EXPECT_EQ(j["clientCert"]["uri"], tvtest::DevCloud::kSpiffeId);
  EXPECT_EQ(j["clientCert"]["authorized"], true);
}

}  // namespace
