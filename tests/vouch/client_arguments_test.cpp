/*
 * Checks how a colon-separated token is split, validated and decoded, and which URLs and
 * environment names are derived from it. ExtractFieldsFromToken is the strict reader, and
 * GetBaseMTLSURL passes its failures on with one more wrap. HelperApp::TokenVersion is tested
 * apart because it lets through versions that the strict reader refuses. Failures are compared
 * layer by layer, so the message, the cause and the number of wraps all count. The tests need no
 * server and no order among themselves; the one setting they touch, DEPLOYED_ENVIRONMENT, is held
 * by a ScopedEnv.
 */
#include <gtest/gtest.h>

#include "support/env.hpp"

#include <cstdlib>
#include <string>

#include "base/format.hpp"
#include "vouch-client/pkg/utils/client_arguments.hpp"

namespace tv::vouch {
namespace {

// "https://mtls-api.gdc.example.net" in standard base64.
constexpr const char* kMtlsB64 = "aHR0cHM6Ly9tdGxzLWFwaS5nZGMuZXhhbXBsZS5uZXQ=";
// "https://vouch-mtls.example.net"
constexpr const char* kLegacyB64 = "aHR0cHM6Ly92b3VjaC1tdGxzLmV4YW1wbGUubmV0";

// The other arguments keep their defaults, so a result differs between cases only through the
// token.
ClientArguments WithToken(std::string token) {
  ClientArguments a;
  a.Token = std::move(token);
  return a;
}

using tvtest::ScopedEnv;

TEST(ClientArgumentsTest, ExtractsFieldsOfValidTokens) {
  auto v1 = WithToken(std::string(kMtlsB64) + ":dev-id:reg-key:1").ExtractFieldsFromToken();
  ASSERT_TRUE(v1) << v1.error().Text();
  EXPECT_EQ(v1->baseMtlsUrl, "https://mtls-api.gdc.example.net");
  EXPECT_EQ(v1->id, "dev-id");
  EXPECT_EQ(v1->key, "reg-key");
  EXPECT_EQ(v1->version, 1);

  // The trailing "::" gives three fields, the last two empty. Three fields mean version 0, and an
  // empty id is accepted.
  auto v0 = WithToken(std::string(kLegacyB64) + "::").ExtractFieldsFromToken();
  ASSERT_TRUE(v0) << v0.error().Text();
  EXPECT_EQ(v0->baseMtlsUrl, "https://vouch-mtls.example.net");
  EXPECT_EQ(v0->id, "");
  EXPECT_EQ(v0->version, 0);

  // "+1" is a valid decimal with sign.
  auto plus = WithToken(std::string(kMtlsB64) + ":a:b:+1").ExtractFieldsFromToken();
  ASSERT_TRUE(plus) << plus.error().Text();
  EXPECT_EQ(plus->version, 1);
}

TEST(ClientArgumentsTest, PlainTokenErrors) {
  struct Case {
    std::string token;
    std::string want;
  };
  // The count in the message is the number of pieces after splitting at colons: "a:b:c:1:e" gives
  // 5, and the empty string still gives one empty piece, hence 1 and not 0. "-0" parses to 0, and
  // a written 0 is refused like 2 is: version 0 is expressed only by leaving the fourth field out.
  const Case cases[] = {
      {"a:b:c:1:e", "token has too many field: 5"},
      {"a:b", "token has too few fields: 2"},
      {"", "token has too few fields: 1"},
      {std::string(kMtlsB64) + ":a:b:2", "unsupported version found: 2"},
      {std::string(kMtlsB64) + ":a:b:-0", "unsupported version found: 0"},
      // The version is checked before the URL is decoded.
      {"!!!:a:b:0", "unsupported version found: 0"},
  };
  for (const auto& c : cases) {
    auto r = WithToken(c.token).ExtractFieldsFromToken();
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().Text(), c.want) << c.token;
    // These errors start here and have no cause, so their text is the message alone.
    EXPECT_FALSE(r.error().Wrapped()) << c.token;
  }
}

TEST(ClientArgumentsTest, VersionParseErrorsAreWrapped) {
  struct Case {
    std::string version;
    std::string cause;
  };
  // The last row is one above the largest signed 64-bit value, 9223372036854775807. Its digits are
  // all valid, so it must be reported as out of range and not as a malformed number.
  const Case cases[] = {
      {"x", "parsing \"x\": not a decimal integer"},
      {"", "parsing \"\": not a decimal integer"},
      {"-", "parsing \"-\": not a decimal integer"},
      {"1 ", "parsing \"1 \": not a decimal integer"},
      {"0x1", "parsing \"0x1\": not a decimal integer"},
      {"9223372036854775808", "parsing \"9223372036854775808\": out of range"},
  };
  for (const auto& c : cases) {
    // The URL field is not base64 either: the version problem wins.
    auto r = WithToken("not base64!:a:b:" + c.version).ExtractFieldsFromToken();
    ASSERT_FALSE(r) << c.version;
    // Message() is the outermost layer only and repeats the version field exactly as it was
    // received, blanks included. Text() further down also carries the cause on a line of its own.
    EXPECT_EQ(r.error().Message(), "Problem parsing version from the Token: " + c.version);
    ASSERT_NE(r.error().Cause(), nullptr);
    EXPECT_EQ(r.error().Cause()->Text(), c.cause);
    EXPECT_NE(r.error().Text().find("\nCaused by: " + c.cause), std::string::npos) << r.error().Text();
  }
}

TEST(ClientArgumentsTest, Base64IsStrict) {
  struct Case {
    std::string field;
    std::string cause;  // empty: decodes
    std::string decoded;
  };
  // Offsets count raw input bytes, skipped line breaks included. In "aGkx\naGk" the first group
  // takes bytes 0 to 3, the newline is byte 4 and the incomplete group starts at byte 5. A stray
  // "=" or a foreign character is reported at its own position, so "aG-k" fails at 2.
  const Case cases[] = {
      {"aGk=", "", "hi"},
      {"aGk\r\n=", "", "hi"},  // line breaks are skipped
      {"YQ==", "", "a"},
      {"", "", ""},
      {"aGk", "invalid base64 data at input byte 0", ""},  // no padding
      {"aGkx\naGk", "invalid base64 data at input byte 5", ""},
      {"YQ=", "invalid base64 data at input byte 3", ""},
      {"YQ=x", "invalid base64 data at input byte 2", ""},
      {"aGk=aGk=", "invalid base64 data at input byte 4", ""},  // data after padding
      {"a===", "invalid base64 data at input byte 1", ""},
      {"aG-k", "invalid base64 data at input byte 2", ""},  // URL alphabet is not standard
      {"aGk_", "invalid base64 data at input byte 3", ""},
  };
  for (const auto& c : cases) {
    // With three fields there is no version to parse, so a failure in this loop can come only from
    // decoding the first field.
    auto r = WithToken(c.field + ":id:key").ExtractFieldsFromToken();
    if (c.cause.empty()) {
      ASSERT_TRUE(r) << c.field << ": " << r.error().Text();
      EXPECT_EQ(r->baseMtlsUrl, c.decoded);
      continue;
    }
    ASSERT_FALSE(r) << c.field;
    EXPECT_EQ(r.error().Message(), "");  // an empty wrap around the decoding failure
    // The chain is three deep: the empty wrap, the message naming the field, and the decoder's own
    // error with the offset.
    const Error* decoding = r.error().Cause();
    ASSERT_NE(decoding, nullptr);
    EXPECT_EQ(decoding->Message(), "Problem decoding hostname from the Token: " + c.field);
    ASSERT_NE(decoding->Cause(), nullptr);
    EXPECT_EQ(decoding->Cause()->Text(), c.cause) << c.field;
  }
}

TEST(ClientArgumentsTest, GetBaseMTLSURLAddsAnEmptyWrap) {
  auto ok = WithToken(std::string(kMtlsB64) + ":a:b:1").GetBaseMTLSURL();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "https://mtls-api.gdc.example.net");

  auto bad = WithToken("abc:a:b").GetBaseMTLSURL();
  ASSERT_FALSE(bad);
  std::string t = bad.error().Text();
  // A wrap with an empty message adds only its location, which is why the text opens with the
  // separator. The expected text stops at the colon after the file name, so it does not depend on
  // what follows there.
  EXPECT_TRUE(t.starts_with(" --- at vouch-client/pkg/utils/client_arguments.cpp:")) << t;
  // Its own empty wrap, then the decoding failure's extra empty wrap.
  EXPECT_NE(t.find("(ClientArguments.GetBaseMTLSURL) ---\n --- at vouch-client/pkg/utils/client_arguments.cpp:"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("(ClientArguments.ExtractFieldsFromToken) ---\n"
                   "Caused by: Problem decoding hostname from the Token: abc\n --- at "),
            std::string::npos)
      << t;
  EXPECT_TRUE(t.ends_with("Caused by: invalid base64 data at input byte 0")) << t;

  // The strict reader returns this error without a cause; here it shows up behind "Caused by"
  // because GetBaseMTLSURL wraps it.
  auto plain = WithToken("a:b").GetBaseMTLSURL();
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Text().find("\nCaused by: token has too few fields: 2"), std::string::npos);
}

TEST(ClientArgumentsTest, TokenVersionIsLenient) {
  HelperApp h;
  struct Case {
    std::string token;
    int64_t want;
    std::string err;  // outermost message
  };
  // 2, -1 and a written 0 come back as they are, though ExtractFieldsFromToken refuses 2 and 0.
  // Three fields again mean 0. Only a wrong field count or a last field that is not a number is an
  // error, and the empty token has a message of its own.
  const Case cases[] = {
      {"a:b:c", 0, ""},
      {"a:b:c:1", 1, ""},
      {"a:b:c:2", 2, ""},
      {"a:b:c:-1", -1, ""},
      {"a:b:c:0", 0, ""},
      {"", 0, "Token is empty"},
      {"a:b", 0, "Token has an invalid format."},
      {"a:b:c:d:e", 0, "Token has an invalid format."},
      {"a:b:c:v1", 0, "Could not parse last section of Token"},
  };
  for (const auto& c : cases) {
    auto r = h.TokenVersion(c.token);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.token;
      EXPECT_EQ(*r, c.want) << c.token;
    } else {
      ASSERT_FALSE(r) << c.token;
      EXPECT_EQ(r.error().Message(), c.err) << c.token;
    }
  }
  auto wrapped = h.TokenVersion("a:b:c:v1");
  EXPECT_TRUE(wrapped.error().Wrapped());
  EXPECT_NE(wrapped.error().Text().find("Caused by: parsing \"v1\": not a decimal integer"),
            std::string::npos);
}

TEST(ClientArgumentsTest, BaseTLSURLAndEnvironment) {
  HelperApp h;
  // For version 1 the leading "mtls-api." label is dropped, and a host without it comes back
  // unchanged.
  EXPECT_EQ(h.BaseTLSURL("https://mtls-api.gdc.example.net", 1), "https://gdc.example.net");
  EXPECT_EQ(h.BaseTLSURL("https://gdc.example.net", 1), "https://gdc.example.net");
  // Legacy tokens swap the labels instead of dropping the API label.
  EXPECT_EQ(h.BaseTLSURL("https://vouch-mtls.example.net", 0), "https://vouch.example.net");
  // Version 0 touches only the "vouch-mtls" label, so an "mtls-api" label in the same host stays.
  EXPECT_EQ(h.BaseTLSURL("https://mtls-api.vouch-mtls.x", 0), "https://mtls-api.vouch.x");

  // Unset for the calls below, so that a value from the surrounding shell cannot change the
  // results.
  ScopedEnv env("DEPLOYED_ENVIRONMENT", nullptr);
  // A version 1 URL is cut down to the domain behind "gdc.", without the scheme, while a legacy
  // token yields the whole base URL. A token that cannot be read gives an empty string and no
  // error.
  EXPECT_EQ(Environment(WithToken(std::string(kMtlsB64) + ":a:b:1")), "example.net");
  EXPECT_EQ(Environment(WithToken(std::string(kLegacyB64) + ":a:b")), "https://vouch.example.net");
  EXPECT_EQ(Environment(WithToken("a:b")), "");
  EXPECT_EQ(Environment(WithToken(std::string(kMtlsB64) + ":a:b:2")), "");
}

TEST(ClientArgumentsTest, HelperAppReadsDeployedEnvironmentExactly) {
  struct Case {
    const char* value;
    bool gdc, rdc;
  };
  // The value is compared whole: other case or a trailing blank turns both flags off, just as an
  // empty or unset variable does.
  const Case cases[] = {{"GDC", true, false}, {"RDC", false, true}, {"gdc", false, false},
                        {"GDC ", false, false}, {"", false, false}, {nullptr, false, false}};
  for (const auto& c : cases) {
    ScopedEnv env("DEPLOYED_ENVIRONMENT", c.value);
    // The variable is read during this call, so the ScopedEnv has to be in place before it.
    HelperApp h = HelperApp::FromEnvironment();
    EXPECT_EQ(h.isRunningInGDC, c.gdc) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(h.isRunningInRDC, c.rdc) << (c.value ? c.value : "(unset)");
  }
}

TEST(ClientArgumentsTest, GoStringHidesTheToken) {
  ClientArguments a;
  a.CurrentCertificatePath = "/etc/cur.pem";
  a.NewCertificatePath = "/etc/new.pem";
  a.Token = "secret-token:id:key";
  a.HTTPTimeout = 30;
  a.RetryMs = 500;
  a.RetryMax = 7;
  // RetryMax is set to 7 but has no place in the text, and flags that are false leave no trace, so
  // the line ends at RetryMs.
  EXPECT_EQ(Sprintf("Running with arguments: %#v", a),
            "Running with arguments: CurrentCertificatePath: /etc/cur.pem, NewCertificatePath: /etc/new.pem, "
            "Token: <redacted>, HTTPTimeout: 30, RetryMs: 500");
  // Each flag adds just its name, and only when true.
  a.ForceRegister = a.ForceRenew = a.UsePKCS12 = true;
  std::string s = a.GoString();
  EXPECT_TRUE(s.ends_with("RetryMs: 500, ForceRegister, ForceRenew, UsePKCS12")) << s;
  EXPECT_EQ(s.find("secret"), std::string::npos);
  EXPECT_EQ(s.find("RetryMax"), std::string::npos);
  EXPECT_FALSE(a.UsesPem());
}

}  // namespace
}  // namespace tv::vouch
