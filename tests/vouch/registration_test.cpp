/*
 * Runs the credential refresh against the local cloud, from the token or the current certificate
 * to the bundle on disk, and then tests the parts it relies on. A refresh decides between
 * registering and renewing, obtains a certificate, checks it with a customer or health lookup, and
 * only then writes key and certificate to the new path. The tests steer it with the force flags,
 * listener rules and environment variables, and read the outcome from the returned Refresh, the
 * bundle file and the recorded requests. Many of them depend on order: rules and cleared requests
 * must be in place before the refresh they concern.
 */
#include <gtest/gtest.h>

#include "vouch/fixture.hpp"

#include <openssl/x509.h>

#include <thread>

#include "base/format.hpp"
#include "support/certs.hpp"
#include "vouch-client/pkg/actiondecider/actiondecider.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"
#include "vouch-client/pkg/utils/tls.hpp"
#include "vouch-client/pkg/vouchclient/vouchclient.hpp"

namespace tv::vouch {
namespace {

namespace asio = boost::asio;
using tvtest::ReadFileOrEmpty;
using tvtest::RunCo;
using tvtest::ScopedEnv;
using tvtest::TempDir;
using vouchclient::Refresh;

using tvtest::Contains;

class RegistrationTest : public tvtest::VouchCloudTest {
 protected:
  // Builds a new client for every refresh. A client keeps the certificate it found when it was
  // built, so a second call on the same arguments works with the bundle that the first one wrote.
  Refresh DoRefresh(const ClientArguments& args) {
    return RunCo([&](asio::any_io_executor ex) -> asio::awaitable<vouchclient::Refresh> {
      auto c = vouchclient::NewVouchClient(ex, args);
      co_return co_await c->RefreshCredentials(args);
    });
  }
  // Gives the raw bytes of the serial number, fit for comparing but not for printing. OpenSSL's
  // get0 pointer still belongs to the certificate, so the bytes are copied before leaf goes out of
  // scope. An unreadable bundle gives an empty string.
  std::string Serial(const std::string& bundlePath, bool pkcs12 = false) {
    ClientArguments a;
    a.CurrentCertificatePath = bundlePath;
    a.UsePKCS12 = pkcs12;
    auto leaf = GetLeafCertificate(a);
    if (!leaf) return "";
    const ASN1_INTEGER* s = X509_get0_serialNumber(leaf->get());
    return std::string(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
  }
  // The agent's first bundle from devcloud, at dir/bundle.
  ClientArguments Registered(const TempDir& dir, bool pkcs12 = false) {
    auto args = Args(dir, 1, pkcs12);
    auto r = DoRefresh(args);
    // EXPECT and not ASSERT: GoogleTest's fatal checks return without a value and do not compile
    // in a function that returns one.
    EXPECT_FALSE(r.Err) << r.Err->Text();
    return args;
  }
};

TEST_F(RegistrationTest, RegistersWithAVersion1TokenAndTheBundleWorks) {
  TempDir dir;
  auto args = Args(dir);
  auto r = DoRefresh(args);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Res.Result, "Registered");
  EXPECT_EQ(r.Res.Error, "");
  EXPECT_EQ(r.Res.VouchMTLSURL, cloud().Url("vouch"));
  EXPECT_EQ(r.Res.RDCURL, Sprintf("mtls-api.rdc.dev.local:%d", cloud().RdcPort()));
  // The bundle is the private key, a newline and the certificate, in that order. The result
  // carries the same two texts, so a caller can rebuild the file from it.
  EXPECT_EQ(ReadFileOrEmpty(args.NewCertificatePath), r.Res.PrivateKey + "\n" + r.Res.Certificate);
  EXPECT_EQ(Count("/internal/v1/register"), 1u);
  auto lookup = cloud().WaitForRequest([](const Json& j) { return j.value("url", "").ends_with("/rdcDomain"); });
  ASSERT_TRUE(lookup);
  // "C-1" is the organization in the certificate just issued.
  EXPECT_EQ((*lookup)["clientCert"]["o"], "C-1");  // the check used the new certificate
  EXPECT_TRUE(Contains(libLines_->Text(), "msg=\"Trying to register dev-7\""));

  // curl presents the bundle the library wrote.
  auto curl = tvtest::Run({"curl", "-sS", "--cacert", cloud().CaPath(), "--cert", args.NewCertificatePath,
                           cloud().Url("gdc") + "/echo"});
  ASSERT_EQ(curl.status, 0) << curl.err;
  auto echo = Json::parse(curl.out);
  EXPECT_EQ(echo["clientCert"]["uri"], tvtest::DevCloud::kSpiffeId);
  EXPECT_EQ(echo["clientCert"]["authorized"], true);

  // The JSON form of the result.
  auto j = r.Res.ToJson();
  // The order of the keys matters here: sorted by name, "rdcUrl" would come before "result".
  EXPECT_EQ(j.begin().key(), "result");
  EXPECT_EQ(j["rdcUrl"], r.Res.RDCURL);
}

TEST_F(RegistrationTest, Version0TokenUsesTheLegacyPathsAndReportsNoRdc) {
  TempDir dir;
  // A negative version asks the fixture for the three-field token, which is read as version 0.
  auto args = Args(dir, -1);
  auto r = DoRefresh(args);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Res.RDCURL, "");
  EXPECT_EQ(Count("/v1/register"), 1u);
  EXPECT_EQ(Count("/v1/jwt"), 1u);
  // Matches by prefix, so this rules out every request to the newer paths, lookups included.
  EXPECT_EQ(Count("/internal/"), 0u);

  // The bundle from the registration above is now at the current path, and renewal authenticates
  // with it.
  args.ForceRenew = true;
  auto n = DoRefresh(args);
  ASSERT_FALSE(n.Err) << n.Err->Text();
  EXPECT_EQ(n.Res.Result, "Renewed");
  EXPECT_EQ(Count("/v1/certificate/renew"), 1u);
}

TEST_F(RegistrationTest, RenewsWithTheCurrentCertificateAndFallsBackToRegistration) {
  // Both bundle formats go through the same steps, each in its own directory.
  for (bool pkcs12 : {false, true}) {
    SCOPED_TRACE(pkcs12);
    TempDir dir;
    auto args = Registered(dir, pkcs12);
    // Taken now because the renewal writes to the same path and replaces this certificate.
    const std::string first = Serial(args.CurrentCertificatePath, pkcs12);
    ASSERT_FALSE(first.empty());
    args.ForceRenew = true;
    // Drops the requests of the registration, so the search below can find only those of the
    // renewal.
    cloud().ClearRequests();
    auto r = DoRefresh(args);
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(r.Res.Result, "Renewed");
    EXPECT_NE(Serial(args.CurrentCertificatePath, pkcs12), first);
    auto renew = cloud().WaitForRequest([](const Json& j) { return j.value("url", "") == "/internal/v1/certificate/renew"; });
    ASSERT_TRUE(renew);
    EXPECT_EQ((*renew)["clientCert"]["authorized"], true);

    // Refused: one registration follows at once and its result stands.
    Rule("vouch", {{"path", "/internal/v1/certificate/renew"}, {"status", 403}, {"times", 1}});
    // The refused renewal leaves no trace in the result: the error is empty and "Registered" comes
    // from the fall-back. The rule applies once, which leaves later requests alone.
    auto fb = DoRefresh(args);
    EXPECT_FALSE(fb.Err) << fb.Err->Text();
    EXPECT_EQ(fb.Res.Result, "Registered");
  }
}

TEST_F(RegistrationTest, RegistrationPresentsTheCurrentCertificateOnlyWhileItIsUsable) {
  // The credential service checks a certificate it is given, as servers
  // that ask for an optional one do: an expired one ends the connection.
  // Registration authenticates with the token and must get through.
  TempDir expiredDir, validDir;
  ClientArguments expired;
  {
    // Issued already expiring; inside the GDC nothing checks it against
    // the cloud.
    ScopedEnv gdc("DEPLOYED_ENVIRONMENT", "GDC");
    // One second of validity applies only to the registration on the next line. The null
    // afterwards takes the setting back, so the other bundle does not expire during the test.
    cloud().Control({{"certValiditySeconds", 1}});
    expired = Registered(expiredDir);
    cloud().Control({{"certValiditySeconds", nullptr}});
  }
  auto valid = Registered(validDir);
  // Has to come before the refreshes below. With an unexpired certificate the first case would
  // neither register by itself nor leave the certificate out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the first one's second is over
  // Set only after both bundles exist. From here on the listener checks a client certificate if
  // one is presented.
  cloud().Control({{"listener", "vouch"}, {"clientCert", "verify"}});

  struct Case {
    const char* name;
    ClientArguments args;
    bool presented;
  };
  auto forced = valid;
  forced.ForceRegister = true;  // a valid certificate is still shown
  // The expired case sets no force flag: an expired certificate alone makes the refresh register.
  // The valid one would be left as it is, so it needs ForceRegister.
  const Case cases[] = {{"expired", expired, false}, {"valid, forced", forced, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the refresh, which overwrites this same file.
    const std::string before = ReadFileOrEmpty(c.args.CurrentCertificatePath);
    cloud().ClearRequests();
    auto r = DoRefresh(c.args);
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(r.Res.Result, "Registered");
    EXPECT_NE(ReadFileOrEmpty(c.args.CurrentCertificatePath), before);
    auto reg = cloud().WaitForRequest([](const Json& j) { return j.value("url", "") == "/internal/v1/register"; });
    ASSERT_TRUE(reg);
    // The recorded clientCert is an object only when the client presented a certificate.
    EXPECT_EQ((*reg)["clientCert"].is_object(), c.presented) << reg->dump();
  }
}

TEST_F(RegistrationTest, AnIssuedCertificateThatCouldNotBeWrittenIsStillReturned) {
  for (bool renewal : {false, true}) {
    SCOPED_TRACE(renewal ? "renewal" : "registration");
    TempDir dir;
    auto args = Registered(dir);
    const std::string before = ReadFileOrEmpty(args.CurrentCertificatePath);
    // The new bundle's directory cannot be made: a file is in the way.
    dir.Write("blocker", "");
    // Only the new path changes. The current one still names the good bundle, which renewal needs
    // and which must be unchanged at the end.
    args.NewCertificatePath = dir.File("blocker/bundle");
    (renewal ? args.ForceRenew : args.ForceRegister) = true;
    cloud().ClearRequests();
    auto r = DoRefresh(args);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(Contains(r.Err->Text(), "Could not create directory")) << r.Err->Text();
    // Obtained names what the cloud issued, while Res.Result tells how the whole refresh ended.
    // They differ here because the certificate was issued and only writing it failed.
    EXPECT_EQ(r.Obtained, renewal ? "Renewed" : "Registered");
    EXPECT_EQ(r.Res.Result, renewal ? "Renewal Failed" : "Registration Failed");
    // The result must hold a matching key and certificate, since no file contains them.
    EXPECT_TRUE(LoadPemKeyPair(r.Res.Certificate, r.Res.PrivateKey)) << r.Res.Certificate;
    // Registering after such a renewal would only issue another certificate
    // that cannot be written either.
    EXPECT_EQ(Count("/internal/v1/register"), renewal ? 0u : 1u);
    EXPECT_EQ(ReadFileOrEmpty(args.CurrentCertificatePath), before);
  }
}

TEST_F(RegistrationTest, BothForcedRunsRegistrationThenRenewal) {
  TempDir dir;
  auto args = Args(dir);
  args.ForceRegister = true;
  args.ForceRenew = true;
  // The decider asks to register (no bundle yet); renewal then uses the
  // client built before the registration, which has no certificate: 401,
  // and the fall-back registers once more.
  auto r = DoRefresh(args);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Res.Result, "Registered");
  // One registration comes from the decision and one from the fall-back after the refused renewal.
  EXPECT_EQ(Count("/internal/v1/register"), 2u);
  EXPECT_EQ(Count("/internal/v1/certificate/renew"), 1u);
  auto log = libLines_->Text();
  // find gives the offset of the first match, so the smaller one was logged earlier.
  EXPECT_LT(log.find("Attempting to register"), log.find("Attempting to renew"));
}

TEST_F(RegistrationTest, RefusedOrBadAnswersWriteNothing) {
  tvtest::TestCA other;
  // Same organization and SPIFFE id as the agent, but a key of its own. Only the comparison with
  // the agent's private key can tell this certificate apart.
  auto stranger = other.Client("C-1", tvtest::DevCloud::kSpiffeId);
  struct Case {
    const char* name;
    Json rule;
    const char* error;
  };
  // Only status 200 counts as an issued certificate. 201 and 204 are successes for the HTTP client
  // and are refused by the registration itself, while 403 already arrives as a failed request,
  // hence the different wording. An empty JSON object parses well and fails only later, when its
  // missing certificate is read as PEM.
  const Case cases[] = {
      {"created", {{"status", 201}, {"body", "made"}}, "Registration failed. Received status 201 with response made"},
      {"no content", {{"status", 204}}, "Registration failed. Received status 204 with response "},
      {"forbidden", {{"status", 403}, {"body", "nope"}}, "Problem sending registration request. Received body: nope"},
      {"not json", {{"status", 200}, {"body", "<html>"}}, "Could not unmarshall <html>"},
      {"cert not text", {{"status", 200}, {"body", "{\"cert\":5}"}}, "Could not unmarshall"},
      {"empty cert", {{"status", 200}, {"body", "{}"}}, "failed to find any PEM data in certificate input"},
      {"someone else's key",
       {{"status", 200}, {"body", Json{{"cert", stranger.CertPem}}.dump()}},
       "private key does not match public key"},
      {"dropped", {{"action", "reset"}}, "Problem sending registration request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto args = Args(dir);
    // The rule applies once. After the dropped connection a retry would reach the real endpoint
    // and register successfully, so retries are turned off.
    args.RetryMax = 0;
    // The table is const, so the path and the count are added to a copy.
    Json rule = c.rule;
    rule["path"] = "/internal/v1/register";
    rule["times"] = 1;
    Rule("vouch", rule);
    auto r = DoRefresh(args);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(Contains(r.Err->Text(), c.error)) << r.Err->Text();
    EXPECT_EQ(r.Res.Result, "Registration Failed");
    EXPECT_EQ(r.Res.Error, r.Err->Text());
    EXPECT_EQ(ReadFileOrEmpty(args.NewCertificatePath), "");
  }
}

TEST_F(RegistrationTest, AFailedCheckOfTheNewCertificateWritesNothing) {
  TempDir dir;
  auto args = Args(dir);
  args.RetryMax = 0;
  // Registration itself succeeds, and only the customer lookup made with the new certificate is
  // refused. The empty file below shows that this lookup comes before the bundle is written.
  Rule("vouch", {{"path", "/internal/v1/customers/*"}, {"status", 404}, {"times", 1}});
  auto r = DoRefresh(args);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(Contains(r.Err->Text(), "Could not get RDC URL")) << r.Err->Text();
  EXPECT_TRUE(Contains(r.Err->Text(), "received back response code 404")) << r.Err->Text();
  EXPECT_EQ(ReadFileOrEmpty(args.NewCertificatePath), "");
}

TEST_F(RegistrationTest, LookupsByEnvironmentAndAnswer) {
  TempDir dir;
  auto args = Registered(dir);
  auto pair = *GetCertificate(args);
  KeyBundle bundle;
  bundle.Certificate = ReadFileOrEmpty(args.CurrentCertificatePath);
  // The bundle file holds both the key and the certificate, so the same text serves for both
  // fields.
  bundle.PrivateKeyPEM = bundle.Certificate;
  const std::string base = cloud().Url("vouch");
  // The token, URL and bundle stay the same between calls, so the outcome depends only on the
  // environment flags and the rules in force.
  auto check = [&](HelperApp app) {
    return RunCo([&](asio::any_io_executor) -> asio::awaitable<Result<std::string>> {
      co_return co_await CheckNewBundle(app, args.Token, base, bundle, 20, 1, 0);
    });
  };
  auto rdc = [&](std::optional<TlsCertificate> p) {
    return RunCo([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
      const HelperApp app;
      co_return co_await GetRDCURL(ex, app, base, p, 20, 1, 0);
    });
  };

  cloud().ClearRequests();
  // The first flag stands for the GDC and the second for the RDC. In the GDC the check succeeds
  // with an empty URL.
  auto gdc = check(HelperApp{true, false});
  ASSERT_TRUE(gdc);
  EXPECT_EQ(*gdc, "");
  EXPECT_EQ(cloud().Requests().size(), 0u);  // nothing to check inside the GDC

  // In the RDC the check asks for the health path instead of the customer's domain.
  EXPECT_TRUE(check(HelperApp{false, true}));
  EXPECT_EQ(Count("/health"), 1u);
  // 204 is a success for the HTTP client, but the health check does not accept it.
  Rule("vouch", {{"path", "/health"}, {"status", 204}, {"times", 1}});
  auto unhealthy = check(HelperApp{false, true});
  ASSERT_FALSE(unhealthy);
  EXPECT_TRUE(Contains(unhealthy.error().Text(), "GDC health check failed"));

  struct Case {
    const char* name;
    Json rule;
    std::string want;   // the result, when it succeeds
    const char* error;  // else a part of the error
  };
  // An answer without a domain still succeeds and gives the bare prefix "mtls-api.". "[1]" is
  // valid JSON but not an object, so it is reported like unreadable text. 204 and 404 have
  // different messages because only 404 is an error for the HTTP client.
  const Case cases[] = {
      {"no domain", {{"status", 200}, {"body", "{\"id\":\"C-1\"}"}}, "mtls-api.", nullptr},
      {"204", {{"status", 204}}, "", "Could not get RDC. Received code 204"},
      {"404", {{"status", 404}}, "", "Could not get RDC URL"},
      {"not json", {{"status", 200}, {"body", "[1]"}}, "", "Could not unmarshall [1]"},
  };
  for (const auto& c : cases) {
    Json rule = c.rule;
    rule["path"] = "/internal/v1/customers/*";
    // Each rule answers a single lookup, so it is used up before the next case sets its own.
    rule["times"] = 1;
    Rule("vouch", rule);
    auto got = rdc(pair);
    if (!c.error) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Contains(got.error().Text(), c.error)) << c.name << ": " << got.error().Text();
    }
  }
  // A missing certificate is an error of its own here.
  auto none = rdc(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "certificate is nil");
}

TEST(ExtractCustomerTest, OrganizationFirstThenUid) {
  tvtest::TestCA ca;
  auto pairOf = [](const tvtest::CertKey& c) { return std::optional<TlsCertificate>(*LoadPemKeyPair(c.CertPem, c.KeyPem)); };
  tvtest::LeafOptions o;
  o.Organization = "Org-1";
  o.ServerAuth = false;
  EXPECT_EQ(*extractCustomer(pairOf(ca.Issue(o))), "Org-1");
  // Without an organization the UID is looked for next, so the error names the UID and not the
  // organization.
  tvtest::LeafOptions none;
  auto err = extractCustomer(pairOf(ca.Issue(none)));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "UID not found in certificate subject");
  EXPECT_EQ(extractCustomer(std::nullopt).error().Text(), "certificate is nil or empty");
}

TEST(ActionDeciderTest, DecidesByTheCurrentCertificate) {
  using namespace std::chrono;
  tvtest::TestCA ca;
  tvtest::LeafOptions o;
  o.Uris = {"spiffe://x/d"};
  o.ServerAuth = false;
  o.NotBeforeOffset = hours(-1);
  o.ValidFor = hours(9);  // ten hours in all: halfway four hours from now
  auto leaf = ca.Issue(o);
  TempDir dir;
  // Key first, then certificate, the same layout that a registration writes.
  dir.Write("bundle", leaf.KeyPem + "\n" + leaf.CertPem);
  ClientArguments args;
  args.CurrentCertificatePath = dir.File("bundle");

  auto notBefore = Certificate::FromPem(leaf.CertPem)->NotBefore();
  // Formats a moment counted from the start of validity in the form that TEST_CURRENT_TIME takes,
  // in UTC. That form has no seconds, so the start is rounded down to the minute: with a start at
  // 12:00:40, at(5 h 2 min) gives 17:02. The result can be up to a minute early, which is why the
  // cases keep two minutes away from each boundary.
  auto at = [&](minutes sinceStart) {
    std::time_t t = system_clock::to_time_t(floor<minutes>(notBefore) + sinceStart);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%b ", &tm);
    return std::string(buf) + std::to_string(tm.tm_mday) + "/" + std::to_string(tm.tm_year + 1900) + " " +
           std::to_string(tm.tm_hour) + (tm.tm_min < 10 ? ":0" : ":") + std::to_string(tm.tm_min);
  };
  struct Case {
    std::string now;
    bool renew, reg;
  };
  // Validity is ten hours, so renewal starts at 5:00 and the certificate ends at 10:00. At 4:58
  // nothing is due, at 5:02 renewal is, and at 10:02 only registration is, since renewal needs a
  // valid certificate.
  const Case cases[] = {
      {at(minutes(4 * 60 + 58)), false, false},
      {at(minutes(5 * 60 + 2)), true, false},
      {at(minutes(10 * 60 + 2)), false, true},
      {"not a time", false, false},  // ignored: the system clock is an hour in
  };
  // One decider serves all cases, so TEST_CURRENT_TIME has to be read on each call of
  // ActionToTake.
  actiondecider::App decider(std::make_shared<TLSApp>());
  for (const auto& c : cases) {
    ScopedEnv now("TEST_CURRENT_TIME", c.now.c_str());
    auto d = decider.ActionToTake(args);
    EXPECT_EQ(d.renewNow, c.renew) << c.now;
    EXPECT_EQ(d.registerNow, c.reg) << c.now;
  }
  ClientArguments noPath;
  // With no path, or a path to a file that does not exist, there is nothing to renew, and the
  // answer is to register.
  EXPECT_TRUE(decider.ActionToTake(noPath).registerNow);
  ClientArguments missing;
  missing.CurrentCertificatePath = dir.File("absent");
  EXPECT_TRUE(decider.ActionToTake(missing).registerNow);
}

TEST(ActionDeciderTest, ReadsTheTestTimeForm) {
  using namespace std::chrono;
  // The time is taken as UTC, since sys_days counts from the system clock's epoch without a zone.
  EXPECT_EQ(actiondecider::ParseTestTime("Mar 5/2025 14:30"),
            sys_days(year(2025) / March / 5) + hours(14) + minutes(30));
  // The hour may have one digit, the minute needs two: "0:05" is five past midnight, while "14:3"
  // is refused below.
  EXPECT_EQ(actiondecider::ParseTestTime("Dec 31/1999 0:05"), sys_days(year(1999) / December / 31) + minutes(5));
  EXPECT_EQ(actiondecider::ParseTestTime("mar 5/2025 14:30"), actiondecider::ParseTestTime("Mar 5/2025 14:30"));
  // The whole text has to match: a trailing blank, a dot after the month or a two-digit year is
  // refused, and so are values out of range such as day 32 or hour 24.
  for (const char* bad : {"", "Mar 5/2025", "Mar 5/2025 14:3", "Foo 5/2025 14:30", "Mar 32/2025 14:30",
                          "Mar 5/25 14:30", "Mar 5/2025 24:00", "Mar 5/2025 14:30 ", "Mar. 5/2025 14:30"}) {
    EXPECT_FALSE(actiondecider::ParseTestTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace tv::vouch
