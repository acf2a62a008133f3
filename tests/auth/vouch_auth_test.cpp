// The credential manager against the local cloud: its credential service
// and its Kubernetes API stand-in.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <thread>

#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <prometheus/gauge.h>

#include "auth/vouch_auth.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "net/kube.hpp"
#include "support/log_capture.hpp"
#include "vouch-client/pkg/utils/tls.hpp"
#include "vouch/fixture.hpp"

namespace tv::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tvtest::ReadFileOrEmpty;
using tvtest::RunCo;
using tvtest::ScopedEnv;
using tvtest::TempDir;

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A serial as hex digits without leading zeros, from the request log's text
// or from raw bytes.
std::string HexSerial(const std::string& s, bool raw = false) {
  std::string hex;
  if (raw) {
    for (unsigned char c : s) {
      char b[3];
      std::snprintf(b, sizeof b, "%02X", c);
      hex += b;
    }
  } else {
    for (char c : s) hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto nz = hex.find_first_not_of('0');
  return nz == std::string::npos ? "0" : hex.substr(nz);
}

std::string SerialOf(const TlsCertificate& pair) {
  const ASN1_INTEGER* s = X509_get0_serialNumber(pair.Chain.front().get());
  return std::string(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
}

class VouchAuthTest : public tvtest::VouchCloudTest {
 protected:
  void SetUp() override {
    VouchCloudTest::SetUp();
    logger_ = std::make_shared<log::Logger>(nullptr);
    capture_ = std::make_unique<tvtest::LogCapture>(logger_);
    metrics_ = metrics::NewMetrics(logger_);
  }

  // A State for the agent; with kube, the Secret and Lease clients of the
  // stand-in, as a pod in a cluster has them.
  std::shared_ptr<state::State> NewState(asio::any_io_executor ex, bool kube) {
    auto st = state::State::NewState(ex, 20, 10, 1, true, "test", logger_);
    if (kube) {
      net::KubeConfig cfg;
      cfg.Host = cloud().Url("kube");
      cfg.CAFile = cloud().ServiceAccountDir() + "/ca.crt";
      cfg.TokenFile = cloud().ServiceAccountDir() + "/token";
      cfg.BearerToken = ReadFileOrEmpty(cfg.TokenFile);
      auto client = *net::KubeClient::New(cfg);
      st->SecretClient = std::make_shared<net::SecretClient>(client, "tolvane");
      st->LeaseClient = std::make_shared<net::LeaseClient>(client, "tolvane");
    }
    return st;
  }

  std::shared_ptr<VouchAuth> Manager(asio::any_io_executor ex, std::shared_ptr<state::State> st, const TempDir& dir,
                                     const std::string& pod = "pod-a", bool pkcs12 = false,
                                     std::chrono::seconds lease = 60s) {
    Settings s;
    s.RotationInterval = 50ms;
    s.OnErrorInterval = 10ms;
    s.SecretName = secret_;
    s.PodName = pod;
    s.LeaseSettle = 100ms;
    s.LeaseDuration = lease;
    auto a = std::make_shared<VouchAuth>(ex, Context::Background(), logger_, metrics_, std::move(st), s);
    a->ClientArgs = Args(dir, 1, pkcs12);
    return a;
  }

  std::string secret_ = "bundle-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name();
  log::LoggerPtr logger_;
  std::unique_ptr<tvtest::LogCapture> capture_;
  std::shared_ptr<metrics::Metrics> metrics_;
};

TEST_F(VouchAuthTest, IntervalsFromTheEnvironment) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
    bool warns;
  };
  const Case cases[] = {{nullptr, 1h, false}, {"", 1h, false}, {"ten", 1h, true}, {"90s", 90s, false},
                        {"1h30m", 90min, false}};
  for (const auto& c : cases) {
    ScopedEnv v("CREDENTIAL_ROTATION_INTERVAL", c.value);
    ScopedEnv e("ON_ERROR_ROTATION_INTERVAL", "1.5s");
    tvtest::LogCapture warn(log::Default());
    auto s = Settings::FromEnvironment();
    EXPECT_EQ(s.RotationInterval, c.want) << (c.value ? c.value : "unset");
    EXPECT_EQ(s.OnErrorInterval, 1500ms);
    EXPECT_EQ(Contains(warn.Text(), "Could not parse CREDENTIAL_ROTATION_INTERVAL as a Duration: ten. Continuing "
                                    "with the default duration."),
              c.warns)
        << warn.Text();
  }
}

// TEST_CURRENT_TIME as the renewal decision reads it: now plus d, in UTC.
std::string DecisionTime(std::chrono::hours d) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + d);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char month[8];
  std::strftime(month, sizeof month, "%b", &tm);
  return Sprintf("%s %d/%d %d:%s", month, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                 (tm.tm_min < 10 ? "0" : "") + std::to_string(tm.tm_min));
}

TEST_F(VouchAuthTest, RegistersStoresAnnouncesOnceAndRenewsAtHalfLife) {
  TempDir dir;
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto st = NewState(ex, false);
    auto a = Manager(ex, st, dir);
    EXPECT_FALSE(a->SyncShouldReloadTlsConfig());
    co_await a->checkOnce();
    EXPECT_TRUE(st->Registered.load());
    EXPECT_EQ(Count("/internal/v1/register"), 1u);
    EXPECT_EQ(a->currentCertificate(), ReadFileOrEmpty(a->ClientArgs.CurrentCertificatePath));
    EXPECT_EQ(st->RDCURL(), Sprintf("mtls-api.rdc.dev.local:%d", cloud().RdcPort()));
    // Announced once; the caller's reload sees the new bundle.
    EXPECT_TRUE(a->SyncShouldReloadTlsConfig());
    EXPECT_FALSE(a->SyncShouldReloadTlsConfig());
    auto tls = co_await a->LoadTlsConfig(nullptr);
    EXPECT_TRUE(tls) << tls.error().Text();
    const std::string first = SerialOf(tls->Certificate);
    EXPECT_EQ(metrics_->CertExpiry.Value(), double(tls->Certificate.Leaf.NotAfterUnixMillis() / 1000));
    EXPECT_EQ(st->Certificate().Pem(), tls->Certificate.Leaf.Pem());
    EXPECT_EQ(a->CredentialsExpiry(), tls->Certificate.Leaf.NotAfter());

    // Fresh: nothing to do.
    co_await a->checkOnce();
    EXPECT_EQ(Count("/internal/v1/"), 2u);  // the registration and its RDC lookup

    // Past half-life (the decision's clock twenty days on): renewed with the
    // current certificate. Two refreshes without a reload in between: the
    // second announcement is dropped.
    {
      ScopedEnv later("TEST_CURRENT_TIME", DecisionTime(std::chrono::hours(24 * 20)).c_str());
      co_await a->checkOnce();
      co_await a->checkOnce();
    }
    EXPECT_EQ(Count("/internal/v1/certificate/renew"), 2u);
    EXPECT_TRUE(Contains(capture_->Text(), "but the channel was full and the result was dropped")) << capture_->Text();
    EXPECT_TRUE(a->SyncShouldReloadTlsConfig());
    EXPECT_FALSE(a->SyncShouldReloadTlsConfig());
    auto renewed = co_await a->LoadTlsConfig(nullptr);
    EXPECT_TRUE(renewed);
    EXPECT_NE(SerialOf(renewed->Certificate), first);
    EXPECT_GE(metrics_->CertExpiry.Value(), double(tls->Certificate.Leaf.NotAfterUnixMillis() / 1000));
    co_return 0;
  });
}

TEST_F(VouchAuthTest, AdoptsAChangedFileAndRefreshesWhenTheBundleIsGone) {
  TempDir dir, otherDir;
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto st = NewState(ex, false);
    auto a = Manager(ex, st, dir);
    co_await a->checkOnce();
    const std::string path = a->ClientArgs.CurrentCertificatePath;
    const std::string mine = ReadFileOrEmpty(path);
    EXPECT_TRUE(a->SyncShouldReloadTlsConfig());

    // With a fresh certificate nothing happens, a forced renewal included:
    // the decision is the rule's alone.
    cloud().ClearRequests();
    a->ClientArgs.ForceRenew = true;
    co_await a->checkOnce();
    EXPECT_EQ(cloud().Requests().size(), 0u);
    a->ClientArgs.ForceRenew = false;

    // Another writer's bundle in the file: when a refresh is due it is
    // adopted ("Renewed") without calling the service.
    auto other = Manager(ex, NewState(ex, false), otherDir, "pod-b");
    co_await other->checkOnce();
    const std::string theirs = ReadFileOrEmpty(other->ClientArgs.CurrentCertificatePath);
    EXPECT_TRUE(WriteFileAtomic(path, theirs));
    cloud().ClearRequests();
    {
      ScopedEnv expired("TEST_CURRENT_TIME", DecisionTime(std::chrono::hours(24 * 400)).c_str());
      co_await a->checkOnce();
    }
    EXPECT_EQ(cloud().Requests().size(), 0u);
    EXPECT_EQ(a->currentCertificate(), theirs);
    EXPECT_TRUE(a->SyncShouldReloadTlsConfig());
    EXPECT_TRUE(Contains(capture_->Text(), "credentials refreshing succeeded with result, Renewed"));

    // The bundle deleted while running: registered afresh, not adopted as
    // an empty bundle, and the caller keeps a working certificate.
    ::unlink(path.c_str());
    co_await a->checkOnce();
    EXPECT_EQ(Count("/internal/v1/register"), 1u);
    const std::string now = ReadFileOrEmpty(path);
    EXPECT_FALSE(now.empty());
    EXPECT_NE(now, mine);
    EXPECT_NE(now, theirs);
    EXPECT_TRUE(co_await a->LoadTlsConfig(nullptr));
    co_return 0;
  });
}

TEST_F(VouchAuthTest, FailuresLeaveTheLastGoodBundle) {
  TempDir dir;
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto st = NewState(ex, false);
    auto a = Manager(ex, st, dir);
    a->ClientArgs.RetryMax = 0;
    // The service refuses everything: logged, nothing written, and no
    // registration claimed.
    cloud().RefuseConnections("vouch", -1);
    co_await a->checkOnce();
    EXPECT_TRUE(Contains(capture_->Text(), "found a client error refreshing the credentials, ")) << capture_->Text();
    EXPECT_FALSE(st->Registered.load());
    EXPECT_EQ(metrics_->CertErrorCount.Value(), 1);
    EXPECT_EQ(ReadFileOrEmpty(a->ClientArgs.CurrentCertificatePath), "");
    auto none = co_await a->LoadTlsConfig(nullptr);
    EXPECT_FALSE(none);
    EXPECT_TRUE(Contains(none.error().Text(), "Bundle is empty or does not exist.")) << none.error().Text();

    // Back again: recovered without a restart.
    cloud().RefuseConnections("vouch", 0);
    co_await a->checkOnce();
    EXPECT_TRUE(st->Registered.load());
    EXPECT_EQ(metrics_->CertErrorCount.Value(), 0);
    const std::string good = ReadFileOrEmpty(a->ClientArgs.CurrentCertificatePath);
    EXPECT_FALSE(good.empty());

    // A write that runs out of room (a file-size limit stands in for a full
    // disk) on the next renewal keeps the previous bundle whole.
    a->ClientArgs.ForceRenew = true;
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = co_await vouch::vouchclient::NewVouchClient(ex, a->ClientArgs)->RefreshCredentials(a->ClientArgs);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(r.Err);
    EXPECT_EQ(ReadFileOrEmpty(a->ClientArgs.CurrentCertificatePath), good);
    co_return 0;
  });
}

// Writing files fails while it lives, reading still works: a file-size
// limit stands in for a read-only or full disk (as root, modes do not).
class FileWritesFail {
 public:
  FileWritesFail() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileWritesFail() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit saved_{};
  void (*handler_)(int) = nullptr;
};

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(VouchAuthTest, AnExpiredCertificateIsNeitherUsedNorHidden) {
  TempDir dir;
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto st = NewState(ex, false);
    auto a = Manager(ex, st, dir);
    a->ClientArgs.RetryMax = 0;
    std::vector<std::string> recorded;
    int cleared = 0;
    a->ReportCredentialFailures([&](const Error& e) { recorded.push_back(e.Text()); }, [&] { ++cleared; });
    cloud().Control({{"certValiditySeconds", 2}});
    co_await a->checkOnce();
    EXPECT_TRUE(a->SyncShouldReloadTlsConfig());
    auto tls = co_await a->LoadTlsConfig(nullptr);
    EXPECT_TRUE(tls) << tls.error().Text();
    if (!tls) co_return 1;
    EXPECT_FALSE(a->SyncShouldReloadTlsConfig());
    EXPECT_TRUE(recorded.empty());

    // The service refuses from now on, and the certificate runs out.
    Rule("vouch", {{"path", "/internal/v1/*"}, {"status", 503}});
    co_await Sleep(2500ms);
    // The caller is told to reload, and the reload refuses what has expired
    // (the request then fails as an authentication failure).
    EXPECT_TRUE(a->SyncShouldReloadTlsConfig());
    auto stale = co_await a->LoadTlsConfig(nullptr);
    EXPECT_FALSE(stale);
    if (stale) co_return 1;
    EXPECT_TRUE(Contains(stale.error().Text(), "The certificate expired at ")) << stale.error().Text();
    // Each check that ends without a usable certificate is reported.
    co_await a->checkOnce();
    co_await a->checkOnce();
    EXPECT_EQ(recorded.size(), 2u);
    if (recorded.size() != 2) co_return 1;
    EXPECT_TRUE(Contains(recorded[0], "there is no usable client certificate: ")) << recorded[0];
    EXPECT_TRUE(Contains(recorded[0], "Problem sending registration request")) << recorded[0];
    EXPECT_EQ(metrics_->CertErrorCount.Value(), 2);
    EXPECT_EQ(cleared, 0);

    // The service is back: registered anew, and the report withdrawn once.
    cloud().Reset();
    co_await a->checkOnce();
    co_await a->checkOnce();
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(recorded.size(), 2u);
    EXPECT_TRUE(co_await a->LoadTlsConfig(nullptr));
    co_return 0;
  });
}

TEST_F(VouchAuthTest, AFileThatCannotBeWrittenDoesNotStopTheRotation) {
  TempDir dir;
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto st = NewState(ex, false);
    auto first = Manager(ex, st, dir);
    co_await first->checkOnce();
    const std::string path = first->ClientArgs.CurrentCertificatePath;
    const std::string stored = ReadFileOrEmpty(path);
    EXPECT_FALSE(stored.empty());
    if (stored.empty()) co_return 1;
    const std::string firstSerial = SerialOf(*vouch::LoadPemKeyPair(stored, stored));

    // A restart on a store that refuses every write, with a renewal due: the
    // file holds what was just read, so nothing is written back, and the
    // service is called at the first check.
    std::optional<FileWritesFail> readOnly;
    readOnly.emplace();
    auto a = Manager(ex, st, dir);
    EXPECT_TRUE(co_await a->loadCertificate(nullptr));
    EXPECT_EQ(a->currentCertificate(), stored);
    cloud().ClearRequests();
    std::string renewedBy;
    {
      ScopedEnv later("TEST_CURRENT_TIME", DecisionTime(std::chrono::hours(24 * 20)).c_str());
      co_await a->checkOnce();
      EXPECT_EQ(Count("/internal/v1/certificate/renew"), 1u);
      EXPECT_EQ(Count("/internal/v1/register"), 0u);
      EXPECT_FALSE(Contains(capture_->Text(), "Couldn't write the certificate from Secret into a file"));
      EXPECT_TRUE(Contains(capture_->Text(), "Couldn't write the new certificate to a file; it is used from memory"))
          << capture_->Text();
      // Announced and used from memory, while the file keeps the old one.
      EXPECT_EQ(ReadFileOrEmpty(path), stored);
      EXPECT_TRUE(a->SyncShouldReloadTlsConfig());
      auto tls = co_await a->LoadTlsConfig(nullptr);
      EXPECT_TRUE(tls) << tls.error().Text();
      if (!tls) co_return 1;
      renewedBy = SerialOf(tls->Certificate);
      EXPECT_NE(renewedBy, firstSerial);

      // Still due on the decision's clock: renewed again, presenting the
      // certificate in use, not the file's.
      cloud().ClearRequests();
      co_await a->checkOnce();
      auto renew = cloud().WaitForRequest(
          [](const Json& j) { return j.value("url", "") == "/internal/v1/certificate/renew"; });
      EXPECT_TRUE(renew);
      if (renew) {
        EXPECT_EQ(HexSerial((*renew)["clientCert"].value("serial", "")), HexSerial(renewedBy, true));
      }
      auto again = co_await a->LoadTlsConfig(nullptr);
      EXPECT_TRUE(again);
      if (!again) co_return 1;
      EXPECT_NE(SerialOf(again->Certificate), renewedBy);
      renewedBy = SerialOf(again->Certificate);
    }
    // Fresh now: nothing to renew, the write is tried again and reported.
    cloud().ClearRequests();
    co_await a->checkOnce();
    EXPECT_EQ(cloud().Requests().size(), 0u);
    EXPECT_TRUE(Contains(capture_->Text(), "Couldn't write the certificate in use to a file; it stays in memory"));
    const std::string inUse = a->unstoredCertificate();
    EXPECT_FALSE(inUse.empty());

    // Writable again: the next check stores it, and the file is in force.
    readOnly.reset();
    co_await a->checkOnce();
    EXPECT_EQ(ReadFileOrEmpty(path), inUse);
    EXPECT_EQ(a->unstoredCertificate(), "");
    EXPECT_EQ(a->currentCertificate(), inUse);
    auto now = co_await a->LoadTlsConfig(nullptr);
    EXPECT_TRUE(now);
    if (!now) co_return 1;
    EXPECT_EQ(SerialOf(now->Certificate), renewedBy);
    co_return 0;
  });
}

TEST_F(VouchAuthTest, ACertificateTheSecretRefusedIsUsedAndStoredLater) {
  TempDir dirA, dirB;
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto stA = NewState(ex, true), stB = NewState(ex, true);
    // Inside the GDC a new certificate is not checked against the cloud.
    ScopedEnv gdc("DEPLOYED_ENVIRONMENT", "GDC");
    auto a = Manager(ex, stA, dirA, "pod-a", false, 1s), b = Manager(ex, stB, dirB, "pod-b", false, 1s);
    co_await a->checkOnce();
    co_await b->checkOnce();
    auto first = co_await b->LoadTlsConfig(nullptr);
    EXPECT_TRUE(first);
    if (!first) co_return 1;
    const std::string original = SerialOf(first->Certificate);
    co_await Sleep(1100ms);  // the Lease has lapsed

    // The renewal's Secret update is refused twice (another writer's
    // conflict): the new certificate is used at once all the same.
    Rule("kube", {{"path", "/api/v1/namespaces/tolvane/secrets/" + secret_}, {"method", "PUT"}, {"status", 409},
                  {"times", 2}});
    const std::string later = DecisionTime(std::chrono::hours(24 * 20));
    {
      ScopedEnv due("TEST_CURRENT_TIME", later.c_str());
      co_await a->checkOnce();
    }
    EXPECT_TRUE(Contains(capture_->Text(), "Couldn't save the certificate")) << capture_->Text();
    EXPECT_EQ(Count("/internal/v1/certificate/renew"), 1u);
    EXPECT_TRUE(a->SyncShouldReloadTlsConfig());
    auto renewed = co_await a->LoadTlsConfig(nullptr);
    EXPECT_TRUE(renewed);
    if (!renewed) co_return 1;
    const std::string fresh = SerialOf(renewed->Certificate);
    EXPECT_NE(fresh, original);
    EXPECT_EQ(a->unstoredCertificate().empty(), false);

    // Stored again at the next checks (once more refused, then taken); the
    // other replica adopts it when its own renewal is due.
    co_await a->checkOnce();
    EXPECT_FALSE(a->unstoredCertificate().empty());
    co_await a->checkOnce();
    EXPECT_EQ(a->unstoredCertificate(), "");
    EXPECT_EQ(*co_await getBundleFromSecret(nullptr, *stA, secret_), a->currentCertificate());
    {
      ScopedEnv due("TEST_CURRENT_TIME", later.c_str());
      co_await b->checkOnce();
    }
    EXPECT_EQ(Count("/internal/v1/certificate/renew"), 1u);
    auto adopted = co_await b->LoadTlsConfig(nullptr);
    EXPECT_TRUE(adopted);
    if (!adopted) co_return 1;
    EXPECT_EQ(SerialOf(adopted->Certificate), fresh);
    co_return 0;
  });
}

TEST_F(VouchAuthTest, KubernetesOperations) {
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto st = NewState(ex, true);
    auto& secrets = *st->SecretClient;
    auto missing = co_await secrets.Get(secret_, nullptr);
    EXPECT_FALSE(missing);
    EXPECT_TRUE(net::IsNotFound(missing.error())) << missing.error().Text();
    Json obj = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", secret_}}}, {"type", "Opaque"}};
    auto made = co_await secrets.Create(obj, nullptr);
    EXPECT_TRUE(made) << made.error().Text();
    auto again = co_await secrets.Create(obj, nullptr);
    EXPECT_TRUE(!again && net::IsConflict(again.error()));
    // An update carries the version it read: a stale one is refused.
    Json first = *made;
    first["data"] = {{"a", Base64Encode("1")}};
    EXPECT_TRUE(co_await secrets.Update(first, nullptr));
    first["data"] = {{"a", Base64Encode("2")}};
    auto stale = co_await secrets.Update(first, nullptr);
    EXPECT_FALSE(stale);
    EXPECT_TRUE(net::IsConflict(stale.error()));
    EXPECT_TRUE(Contains(stale.error().Text(), "the object has been modified")) << stale.error().Text();

    // A bad token is refused.
    net::KubeConfig bad;
    bad.Host = cloud().Url("kube");
    bad.CAFile = cloud().ServiceAccountDir() + "/ca.crt";
    bad.BearerToken = "nope";
    net::SecretClient stranger(*net::KubeClient::New(bad), "tolvane");
    auto refused = co_await stranger.Get(secret_, nullptr);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(Contains(refused.error().Text(), "Unauthorized"));
    co_return 0;
  });
}

TEST_F(VouchAuthTest, SecretStorage) {
  TempDir dir;
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto st = NewState(ex, true);
    auto a = Manager(ex, st, dir);
    EXPECT_EQ(*co_await getBundleFromSecret(nullptr, *st, secret_), "");
    EXPECT_TRUE(co_await a->saveBundleToSecret(nullptr, "one"));
    auto secret = *co_await st->SecretClient->Get(secret_, nullptr);
    EXPECT_EQ(secret["type"], "Opaque");
    EXPECT_EQ(secret["metadata"]["labels"][kLabelName], kLabelNameValue);
    EXPECT_EQ(secret["metadata"]["labels"][kLabelComponent], kLabelComponentValue);
    // Other data keys go at the next save; labels stay.
    secret["data"]["other"] = Base64Encode("x");
    EXPECT_TRUE(co_await st->SecretClient->Update(secret, nullptr));
    EXPECT_TRUE(co_await a->saveBundleToSecret(nullptr, "two"));
    secret = *co_await st->SecretClient->Get(secret_, nullptr);
    EXPECT_EQ(secret["data"].size(), 1u);
    EXPECT_EQ(*co_await getBundleFromSecret(nullptr, *st, secret_), "two");
    EXPECT_EQ(secret["metadata"]["labels"].size(), 2u);

    // A 5xx of the API is an error with the step's message.
    Rule("kube", {{"path", "/api/v1/*"}, {"status", 503}, {"times", 1}});
    auto down = co_await a->saveBundleToSecret(nullptr, "three");
    EXPECT_FALSE(down);
    EXPECT_TRUE(Contains(down.error().Text(), "Couldn't retrieve certificate secret")) << down.error().Text();

    // Outside a cluster nothing is written.
    auto off = Manager(ex, NewState(ex, false), dir);
    EXPECT_TRUE(co_await off->saveBundleToSecret(nullptr, "x"));
    EXPECT_TRUE(co_await off->lockCredentials(nullptr));
    co_return 0;
  });
}

TEST_F(VouchAuthTest, LeaseRule) {
  TempDir dir;
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto st = NewState(ex, true);
    auto a = Manager(ex, st, dir, "pod-a");
    // Missing: created and taken.
    EXPECT_TRUE(co_await a->lockCredentials(nullptr));
    auto lease = *co_await st->LeaseClient->Get(secret_, nullptr);
    EXPECT_EQ(lease["spec"]["holderIdentity"], "pod-a");
    EXPECT_EQ(lease["spec"]["leaseDurationSeconds"], 60);
    EXPECT_EQ(lease["metadata"]["labels"][kLabelName], kLabelNameValue);

    auto setAcquired = [&](std::string holder, std::chrono::seconds ago) -> asio::awaitable<void> {
      auto l = *co_await st->LeaseClient->Get(secret_, nullptr);
      auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
      char buf[40];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", std::gmtime(&t));
      l["spec"]["acquireTime"] = buf;
      l["spec"]["holderIdentity"] = holder;
      EXPECT_TRUE(co_await st->LeaseClient->Update(l, nullptr));
    };
    struct Case {
      const char* holder;
      std::chrono::seconds ago;
      bool granted;
    };
    const Case cases[] = {{"pod-a", 30s, false}, {"pod-b", 30s, false}, {"pod-a", 61s, true}, {"pod-b", 120s, true}};
    for (const auto& c : cases) {
      co_await setAcquired(c.holder, c.ago);
      auto got = co_await a->lockCredentials(nullptr);
      EXPECT_EQ(bool(got), c.granted) << c.holder << " " << c.ago.count();
      if (!c.granted) {
        EXPECT_TRUE(Contains(got.error().Text(), "Couldn't get the lock, lease is owned by another holder"));
      }
    }

    // Two replicas racing for one expired Lease: exactly one wins.
    co_await setAcquired("pod-z", 120s);
    auto b = Manager(ex, st, dir, "pod-b");
    std::optional<Status> ra, rb;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { ra = co_await a->lockCredentials(nullptr); }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { rb = co_await b->lockCredentials(nullptr); }, asio::detached);
    while (!ra || !rb) {
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_NE(bool(*ra), bool(*rb));
    const Status& lost = *ra ? *rb : *ra;
    EXPECT_TRUE(Contains(lost.error().Text(), "Could not update Lease") ||
                Contains(lost.error().Text(), "Another instance grabbed the lease after us."))
        << lost.error().Text();
    co_return 0;
  });
}

TEST_F(VouchAuthTest, ReplicasShareOneSecret) {
  TempDir dirA, dirB;
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto stA = NewState(ex, true), stB = NewState(ex, true);
    auto a = Manager(ex, stA, dirA, "pod-a"), b = Manager(ex, stB, dirB, "pod-b");
    {
      // Inside the GDC a new certificate is not checked against the cloud.
      ScopedEnv gdc("DEPLOYED_ENVIRONMENT", "GDC");
      co_await a->checkOnce();
      co_await b->checkOnce();
    }
    EXPECT_EQ(Count("/internal/v1/register"), 1u);  // only the Lease holder called the service
    EXPECT_EQ(ReadFileOrEmpty(b->ClientArgs.CurrentCertificatePath),
              ReadFileOrEmpty(a->ClientArgs.CurrentCertificatePath));
    EXPECT_TRUE(stB->Registered.load());
    EXPECT_TRUE(b->SyncShouldReloadTlsConfig());
    auto ta = co_await a->LoadTlsConfig(nullptr), tb = co_await b->LoadTlsConfig(nullptr);
    EXPECT_TRUE(ta && tb);
    EXPECT_EQ(SerialOf(ta->Certificate), SerialOf(tb->Certificate));

    // A new replica starts with the Secret's bundle in its file.
    TempDir dirC;
    auto c = Manager(ex, NewState(ex, true), dirC, "pod-c");
    EXPECT_TRUE(co_await c->loadCertificate(nullptr));
    EXPECT_EQ(ReadFileOrEmpty(c->ClientArgs.CurrentCertificatePath), ReadFileOrEmpty(a->ClientArgs.CurrentCertificatePath));
    EXPECT_EQ(c->currentCertificate(), ReadFileOrEmpty(a->ClientArgs.CurrentCertificatePath));
    co_return 0;
  });
}

TEST_F(VouchAuthTest, Pkcs12FilesWork) {
  TempDir dir;
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto st = NewState(ex, false);
    auto a = Manager(ex, st, dir, "pod-a", true);
    co_await a->checkOnce();
    auto tls = co_await a->LoadTlsConfig(nullptr);
    EXPECT_TRUE(tls) << tls.error().Text();
    // The next check compares with the archive, not the PEM text: nothing
    // to adopt, nothing to do.
    cloud().ClearRequests();
    co_await a->checkOnce();
    EXPECT_EQ(cloud().Requests().size(), 0u);
    EXPECT_EQ(a->currentCertificate(), ReadFileOrEmpty(a->ClientArgs.CurrentCertificatePath));
    co_return 0;
  });
}

}  // namespace
}  // namespace tv::auth
