#include "auth/vouch_auth.hpp"

#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <prometheus/gauge.h>

#include "base/duration.hpp"
#include "base/format.hpp"
#include "vouch-client/logging/logging.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"

namespace tv::auth {

namespace asio = boost::asio;
using vouch::vouchclient::kRegistered;
using vouch::vouchclient::kRenewed;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::chrono::nanoseconds intervalFrom(const char* name, std::chrono::nanoseconds dflt) {
  std::string text = env(name);
  if (text.empty()) return dflt;
  auto d = ParseDuration(text);
  if (!d) {
    log::Default()->Warn().Msgf(
        "Could not parse %s as a Duration: %s. Continuing with the default duration. %v", name, text, d.error());
    return dflt;
  }
  return *d;
}

int64_t nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

const std::string& ClientCertSecret() {
  static const std::string name = env("CLIENT_CERT_SECRET");
  return name;
}

Settings Settings::FromEnvironment() {
  Settings s;
  s.RotationInterval = intervalFrom("CREDENTIAL_ROTATION_INTERVAL", s.RotationInterval);
  s.OnErrorInterval = intervalFrom("ON_ERROR_ROTATION_INTERVAL", s.OnErrorInterval);
  s.SecretName = ClientCertSecret();
  s.PodName = env("POD_NAME");
  return s;
}

VouchAuth::VouchAuth(asio::any_io_executor ex, Context::Ptr ctx, log::LoggerPtr logger,
                     std::shared_ptr<metrics::Metrics> m, std::shared_ptr<state::State> st, Settings settings)
    : ex_(ex),
      ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      metrics_(std::move(m)),
      state_(std::move(st)),
      settings_(std::move(settings)),
      podName(settings_.PodName),
      credentialsNotification(ex, 1) {}

std::shared_ptr<VouchAuth> VouchAuth::New(asio::any_io_executor ex, Context::Ptr ctx,
                                          std::shared_ptr<const config::Config> cfg, log::LoggerPtr logger,
                                          std::shared_ptr<metrics::Metrics> m, std::shared_ptr<state::State> st,
                                          Settings settings) {
  auto a = std::make_shared<VouchAuth>(ex, ctx, std::move(logger), std::move(m), std::move(st), std::move(settings));
  a->ClientArgs = cfg->Vouch;
  // The library's start-up warnings may show once; it is silenced after.
  a->vouchClient();
  a->state_->Environment = vouch::Environment(a->ClientArgs);
  asio::co_spawn(ex, [a] { return a->credentialRotation(); }, [logger = a->logger_](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logger->Error().Msgf("the credential rotation stopped: %s", x.what());
    }
  });
  return a;
}

bool VouchAuth::SyncShouldReloadTlsConfig() {
  bool got = false;
  credentialsNotification.try_receive([&](boost::system::error_code ec, Notification) { got = !ec; });
  if (got) return true;
  const int64_t expiry = expiryNs_.load();
  return expiry != 0 && expiry < nanos(std::chrono::system_clock::now());
}

std::chrono::system_clock::time_point VouchAuth::CredentialsExpiry() const {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(expiryNs_.load()));
}
std::chrono::system_clock::time_point VouchAuth::CredentialsValidFrom() const {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(validFromNs_.load()));
}

void VouchAuth::ReportCredentialFailures(std::function<void(const Error&)> record, std::function<void()> clear) {
  std::lock_guard lk(unstoredMu_);
  recordFailure_ = std::move(record);
  clearFailure_ = std::move(clear);
}

std::optional<VouchAuth::Unstored> VouchAuth::unstored() const {
  std::lock_guard lk(unstoredMu_);
  return unstored_;
}

void VouchAuth::setUnstored(std::optional<Unstored> u) {
  std::lock_guard lk(unstoredMu_);
  unstored_ = std::move(u);
}

std::string VouchAuth::unstoredCertificate() const {
  auto u = unstored();
  return u ? u->bundle : std::string();
}

namespace {

// The agent's own certificate in a chain: the first that is not a CA's.
std::optional<Certificate> ownCertificate(const TlsCertificate& pair) {
  for (const auto& c : pair.Chain) {
    if (!c.Empty() && !(X509_get_extension_flags(c.get()) & EXFLAG_CA)) return c;
  }
  return std::nullopt;
}

bool expiresLater(const TlsCertificate& a, const TlsCertificate& b) {
  auto ca = ownCertificate(a), cb = ownCertificate(b);
  if (!ca) return false;
  if (!cb) return true;
  return ca->NotAfter() > cb->NotAfter();
}

std::string utc(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The messages of an error's chain without the wrap locations, for a line
// in the health report; an answer's body quoted in them is cut short.
std::string messages(const Error& e) {
  constexpr size_t kMax = 300;
  std::string out;
  for (const Error* at = &e; at; at = at->Cause()) {
    if (at->Message().empty()) continue;
    if (!out.empty()) out += ": ";
    out += at->Message();
  }
  if (out.size() > kMax) out = out.substr(0, kMax) + "...";
  return out;
}

}  // namespace

asio::awaitable<Result<caller::TlsConfig>> VouchAuth::LoadTlsConfig(Context::Ptr ctx) {
  auto stored = co_await GetTLSCertificate(ctx, ClientArgs.CurrentCertificatePath, state_, logger_, ClientArgs.UsePKCS12,
                                           settings_.SecretName);
  auto held = unstored();
  TlsCertificate pair;
  // The held one is the newer: it wins unless the stored one lasts longer.
  if (held && (!stored || !expiresLater(*stored, held->pair))) {
    pair = held->pair;
    state_->StoreValuesFromCertificate(pair, logger_);
  } else if (!stored) {
    co_return FailWrap(stored.error(), "");
  } else {
    pair = std::move(*stored);
  }
  auto own = ownCertificate(pair);
  if (own) {
    state_->SetCertificate(*own);
    expiryNs_.store(nanos(own->NotAfter()));
    validFromNs_.store(nanos(own->NotBefore()));
    if (metrics_) {
      metrics_->CertExpiry.Set(static_cast<double>(own->NotAfterUnixMillis() / 1000));
      metrics_->CertValidFrom.Set(static_cast<double>(own->NotBeforeUnixMillis() / 1000));
    }
    if (own->NotAfter() < std::chrono::system_clock::now()) {
      co_return Fail(Error::WithLocation(Sprintf("The certificate expired at %s", utc(own->NotAfter()))));
    }
  }
  auto tls = vouch::ClientTlsContext(pair);
  if (!tls) co_return FailWrap(tls.error(), "");
  co_return caller::TlsConfig{*tls, std::move(pair)};
}

asio::awaitable<void> VouchAuth::pause(std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx_->Done()) co_return;
  // Even a zero pause goes through the timer, so that a zero interval
  // cannot keep the loop's thread to itself.
  asio::steady_timer t(ex_, std::max(d, std::chrono::nanoseconds::zero()));
  co_await (t.async_wait(asio::use_awaitable) || ctx_->Wait());
}

asio::awaitable<void> VouchAuth::credentialRotation() {
  auto self = shared_from_this();
  if (auto s = co_await loadCertificate(ctx_); !s) {
    logger_->Warn().Err(s.error()).Msg("Could not get certificate bundle from Secret. Continuing without it.");
  }
  while (!ctx_->Done()) {
    co_await checkOnce();
    co_await pause(settings_.RotationInterval);
  }
}

std::shared_ptr<vouch::vouchclient::Client> VouchAuth::vouchClient() {
  std::optional<TlsCertificate> held;
  if (auto u = unstored()) held = u->pair;
  auto c = vouch::vouchclient::NewVouchClient(ex_, ClientArgs, ctx_, std::move(held));
  vouch::logging::Logger().Discard();
  return c;
}

void VouchAuth::refreshFailed(const Error& err) {
  // Failed registrations and renewals since the last success.
  if (metrics_) metrics_->CertErrorCount.Increment();
  lastFailure_ = err;
}

asio::awaitable<void> VouchAuth::checkOnce() {
  logger_->Trace().Msg("Checking if we need a new certificate");
  lastFailure_.reset();
  if (unstored()) co_await storeUnstored();
  // The force flags play no part here: the decision is the rule's alone. It
  // reads the credential in force: the stored one, or the one held in
  // memory while it cannot be stored.
  auto d = vouchClient()->Decider().ActionToTake(ClientArgs);
  if (d.renewNow || d.registerNow) {
    logger_->Info().Msg("Getting new certificate");
    co_await refresh();
  }
  if (!d.registerNow) state_->Registered.store(true);

  // An agent without a usable certificate cannot forward: say so where
  // operators look (/health, authErrorCount) until it has one again.
  bool usable = !d.registerNow || !vouchClient()->Decider().ActionToTake(ClientArgs).registerNow;
  std::function<void(const Error&)> record;
  std::function<void()> clear;
  {
    std::lock_guard lk(unstoredMu_);
    record = recordFailure_;
    clear = clearFailure_;
  }
  if (!usable && record) {
    std::string why = "there is no usable client certificate";
    if (lastFailure_) why += ": " + messages(*lastFailure_);
    record(Error::New(why, ErrorKind::Auth));
    failureRecorded_ = true;
  } else if (usable && failureRecorded_) {
    if (clear) clear();
    failureRecorded_ = false;
  }
}

asio::awaitable<void> VouchAuth::storeUnstored() {
  auto held = unstored();
  if (!held) co_return;
  auto stored = co_await getCertificateBundle(ctx_, ClientArgs.CurrentCertificatePath, *state_, settings_.SecretName);
  if (!stored) {
    logger_->Error().Err(stored.error()).Msg("Failed to get certificate bundle");
    co_return;
  }
  // Another instance stored a bundle since (or the file was replaced): when
  // it lasts at least as long as ours, it wins, and the check adopts it.
  if (!stored->empty() && *stored != currentCertificate_) {
    auto theirs = state_->SecretClient || !ClientArgs.UsePKCS12 ? vouch::LoadPemKeyPair(*stored, *stored)
                                                                : vouch::DecodePKCS12(*stored);
    if (theirs && !expiresLater(held->pair, *theirs)) {
      setUnstored(std::nullopt);
      co_return;
    }
  }
  if (held->secret) {
    if (auto saved = co_await saveBundleToSecret(ctx_, held->bundle); !saved) {
      logger_->Error().Err(saved.error()).Msg("Couldn't save the certificate");
    } else {
      held->secret = false;
      currentCertificate_ = held->bundle;
    }
  }
  if (held->file != Unstored::File::Stored) {
    Status written;
    if (held->file == Unstored::File::New) {
      vouch::KeyBundle b;
      b.PrivateKey = held->pair.PrivateKey;
      b.PrivateKeyPEM = held->keyPem;
      b.Certificate = held->certificate;
      written = vouch::WriteKeyAndCertificate(b, ClientArgs);
    } else {
      written = saveCertificateToFile(held->bundle);
    }
    if (!written) {
      logger_->Error().Err(written.error()).Msg("Couldn't write the certificate in use to a file; it stays in memory");
    } else {
      held->file = Unstored::File::Stored;
      if (!state_->SecretClient) {
        if (auto now = co_await getCertificateBundle(ctx_, ClientArgs.CurrentCertificatePath, *state_)) {
          currentCertificate_ = std::move(*now);
        }
      }
    }
  }
  if (!held->secret && held->file == Unstored::File::Stored) {
    logger_->Info().Msg("the certificate in use is stored");
    setUnstored(std::nullopt);
  } else {
    setUnstored(std::move(held));
  }
}

asio::awaitable<void> VouchAuth::refresh() {
  auto stored = co_await getCertificateBundle(ctx_, ClientArgs.CurrentCertificatePath, *state_, settings_.SecretName);
  if (!stored) {
    co_await pause(settings_.OnErrorInterval);
    logger_->Error().Err(stored.error()).Msg("Failed to get certificate bundle");
    lastFailure_ = stored.error();
    co_return;
  }
  auto result = std::make_shared<vouch::vouchclient::Result>();
  std::string bundle;
  // What could not be stored is used from memory all the same, and stored
  // at the next checks (storeUnstored).
  std::optional<Unstored> unstoredNow;
  bool failedStep = false;
  // Nothing stored (a first start, or the file or Secret was removed) is
  // nothing to adopt: this instance refreshes itself.
  if (stored->empty() || *stored == currentCertificate_) {
    if (auto locked = co_await lockCredentials(ctx_); !locked) {
      logger_->Warn().Err(locked.error()).Msg("Couldn't get credentials lock");
      lastFailure_ = locked.error();
      co_await pause(settings_.OnErrorInterval);
      co_return;
    }
    logger_->Info().Msg("Calling Vouch Client");
    auto r = co_await vouchClient()->RefreshCredentials(ClientArgs);
    if (r.Err && r.Obtained.empty()) {
      refreshFailed(*r.Err);
      logger_->Error().Msgf("found a client error refreshing the credentials, %s", r.Err->Text());
      co_await pause(settings_.OnErrorInterval);
      co_return;
    }
    if (metrics_) metrics_->CertErrorCount.Set(0);
    *result = std::move(r.Res);
    bundle = result->PrivateKey + "\n" + result->Certificate;
    // The library checked that the certificate belongs to the key.
    auto pair = vouch::LoadPemKeyPair(result->Certificate, result->PrivateKey);
    auto keep = [&]() -> Unstored& {
      if (!unstoredNow) {
        unstoredNow = Unstored{bundle, result->PrivateKey, result->Certificate, pair ? *pair : TlsCertificate{}};
      }
      return *unstoredNow;
    };
    if (r.Err) {
      // Issued and checked, but its bundle file could not be written.
      logger_->Error().Err(*r.Err).Msg("Couldn't write the new certificate to a file; it is used from memory");
      result->Result = r.Obtained;
      result->Error.clear();
      keep().file = Unstored::File::New;
      failedStep = true;
    }
    bool inSecret = true;
    if (auto saved = co_await saveBundleToSecret(ctx_, bundle); !saved) {
      logger_->Error().Err(saved.error()).Msg("Couldn't save the certificate");
      keep().secret = true;
      inSecret = false;
      failedStep = true;
    }
    if (!pair) unstoredNow.reset();
    if (state_->SecretClient) {
      // What the Secret holds is what the next check compares with.
      if (inSecret) currentCertificate_ = bundle;
    } else if (!r.Err) {
      // Outside a cluster the file is; in PKCS#12 form it is not the PEM
      // text.
      if (ClientArgs.UsePKCS12) {
        if (auto now = co_await getCertificateBundle(ctx_, ClientArgs.CurrentCertificatePath, *state_)) {
          bundle = std::move(*now);
        }
      }
      currentCertificate_ = bundle;
    }
  } else {
    // Another instance stored a newer bundle (or the file changed): adopt
    // it. Outside a cluster it was read from the very file it would be
    // written to, so there is nothing to write.
    result->Result = kRenewed;
    result->Certificate = *stored;
    currentCertificate_ = *stored;
    if (state_->SecretClient) {
      if (auto saved = saveCertificateToFile(*stored); !saved) {
        logger_->Error().Err(saved.error()).Msg("Couldn't write the certificate from Secret into a file");
        if (auto pair = vouch::LoadPemKeyPair(*stored, *stored)) {
          unstoredNow = Unstored{*stored, "", "", *pair};
          unstoredNow->file = Unstored::File::Current;
        }
        failedStep = true;
      }
    }
  }
  setUnstored(std::move(unstoredNow));
  state_->Registered.store(true);

  if (result->Result == kRegistered || result->Result == kRenewed) {
    logger_->Info().Msg("Result was register or renew ************************");
    if (!result->RDCURL.empty()) state_->SetRDCURL(result->RDCURL);
    if (credentialsNotification.try_send(boost::system::error_code{}, result)) {
      logger_->Info().Msgf("credentials refreshing succeeded with result, %s", result->Result);
    } else {
      logger_->Warn().Msgf(
          "credentials refreshing succeeded with result, %s, but the channel was full and the result was dropped. "
          "\nthis is a warning message that may indicate inactivity but should not lead to problems since the most "
          "up to date credentials were saved to \nthe destination location and will be read next time they are "
          "needed",
          result->Result);
    }
  }
  if (auto loaded = co_await LoadTlsConfig(ctx_); !loaded) {
    logger_->Error().Msgf("Failed to create TLS config: %s", loaded.error().Text());
    co_await pause(settings_.OnErrorInterval);
  } else if (failedStep) {
    co_await pause(settings_.OnErrorInterval);
  }
}

}  // namespace tv::auth
