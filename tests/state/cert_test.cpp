#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/cert.hpp"
#include "support/certs.hpp"

namespace tv {
namespace {

using tvtest::CertSpec;
using tvtest::MakeCertPem;

TEST(CertificateTest, ReadsFieldsAndSkipsOtherBlocks) {
  std::string pem = MakeCertPem({.organizations = {"C-1", "C-2"},
                                 .uris = {"spiffe://example.net/a/b/dev-7", "https://x.example/"},
                                 .notBefore = "20240301120000Z",
                                 .notAfter = "20250301120000Z"});
  // A bundle holds the key block first; it is not a certificate.
  std::string bundle = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n" + pem;
  auto c = Certificate::FromPem(bundle);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Organizations(), (std::vector<std::string>{"C-1", "C-2"}));
  EXPECT_EQ(c->URIs(), (std::vector<std::string>{"spiffe://example.net/a/b/dev-7", "https://x.example/"}));
  EXPECT_EQ(c->NotBeforeUnixMillis(), 1709294400000);
  EXPECT_EQ(c->NotAfterUnixMillis(), 1740830400000);
  EXPECT_EQ(Certificate::UnixMillis(c->NotAfter()), 1740830400000);
  EXPECT_EQ(c->Pem(), pem);

  auto all = Certificate::AllFromPem(pem + MakeCertPem({.organizations = {"other"}}));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].Organizations(), std::vector<std::string>{"other"});
}

TEST(CertificateTest, EmptyAndFarDates) {
  Certificate none;
  EXPECT_TRUE(none.Empty());
  EXPECT_EQ(none.NotAfter(), Certificate::ZeroTime());
  EXPECT_EQ(Certificate::UnixMillis(none.NotAfter()), Certificate::kZeroTimeUnixMillis);
  EXPECT_EQ(none.NotAfterUnixMillis(), -62135596800000);
  EXPECT_TRUE(none.Organizations().empty());
  EXPECT_TRUE(none.URIs().empty());

  // "No expiry" certificates run past what the clock can hold: the time
  // point saturates, the millisecond value stays exact.
  auto far = Certificate::FromPem(MakeCertPem({.notBefore = "19500101000000Z", .notAfter = "99991231235959Z"}));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->NotAfterUnixMillis(), 253402300799000);
  EXPECT_EQ(far->NotAfter(), std::chrono::system_clock::time_point::max());
  EXPECT_EQ(far->NotBeforeUnixMillis(), -631152000000);
  EXPECT_GT(far->NotAfter(), std::chrono::system_clock::now());
}

TEST(CertificateTest, RejectsBadInput) {
  std::string pem = MakeCertPem({});
  std::string damaged = pem;
  damaged.replace(damaged.find('\n') + 1, 8, "!!!!!!!!");
  struct Case {
    std::string name, input, want;
  };
  const Case cases[] = {
      {"empty", "", "no certificate found in PEM data"},
      {"text", "hello", "no certificate found in PEM data"},
      {"key only", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
       "no certificate found in PEM data"},
      {"bad DER", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "cannot parse certificate"},
      {"bad base64", damaged, "cannot read PEM data"},
      {"unterminated", pem.substr(0, pem.size() / 2), "cannot read PEM data"},
  };
  for (const auto& c : cases) {
    auto r = Certificate::FromPem(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(Certificate::AllFromPem(c.input)) << c.name;
  }
}

// The program's own ERR_clear_error: the queue ends empty however full it
// was (more errors than it has slots, too), and keeps working afterwards.
TEST(OpenSslErrorQueue, ClearEmptiesIt) {
  for (int n : {0, 1, 3, 40}) {
    for (int i = 0; i < n; ++i) ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ERR_clear_error();
    EXPECT_EQ(ERR_peek_error(), 0u) << n;
    EXPECT_EQ(ERR_get_error(), 0u) << n;
  }
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), SSL_R_BAD_LENGTH);
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
}  // namespace tv
