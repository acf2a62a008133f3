#include "auth/vouch_auth.hpp"

#include <openssl/x509v3.h>

#include <cstdlib>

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

std::shared_ptr<vouch::vouchclient::Client> VouchAuth::vouchClient() {
  auto c = vouch::vouchclient::NewVouchClient(ex_, ClientArgs, ctx_);
  vouch::logging::Logger().Discard();
  return c;
}

bool VouchAuth::SyncShouldReloadTlsConfig() {
  bool got = false;
  credentialsNotification.try_receive([&](boost::system::error_code ec, Notification) { got = !ec; });
  return got;
}

std::chrono::system_clock::time_point VouchAuth::CredentialsExpiry() const {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(expiryNs_.load()));
}
std::chrono::system_clock::time_point VouchAuth::CredentialsValidFrom() const {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(validFromNs_.load()));
}

asio::awaitable<Result<caller::TlsConfig>> VouchAuth::LoadTlsConfig(Context::Ptr ctx) {
  auto pair = co_await GetTLSCertificate(ctx, ClientArgs.CurrentCertificatePath, state_, logger_, ClientArgs.UsePKCS12,
                                         settings_.SecretName);
  if (!pair) co_return FailWrap(pair.error(), "");
  for (const auto& c : pair->Chain) {
    if (c.Empty() || (X509_get_extension_flags(c.get()) & EXFLAG_CA)) continue;
    state_->SetCertificate(c);
    expiryNs_.store(nanos(c.NotAfter()));
    validFromNs_.store(nanos(c.NotBefore()));
    if (metrics_) {
      metrics_->CertExpiry.Set(static_cast<double>(c.NotAfterUnixMillis() / 1000));
      metrics_->CertValidFrom.Set(static_cast<double>(c.NotBeforeUnixMillis() / 1000));
    }
    break;
  }
  auto tls = vouch::ClientTlsContext(*pair);
  if (!tls) co_return FailWrap(tls.error(), "");
  co_return caller::TlsConfig{*tls, std::move(*pair)};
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

asio::awaitable<void> VouchAuth::checkOnce() {
  logger_->Trace().Msg("Checking if we need a new certificate");
  // The force flags play no part here: the decision is the rule's alone.
  auto d = vouchClient()->Decider().ActionToTake(ClientArgs);
  if (d.renewNow || d.registerNow) {
    logger_->Info().Msg("Getting new certificate");
    co_await refresh();
  }
  if (!d.registerNow) state_->Registered.store(true);
}

asio::awaitable<void> VouchAuth::refresh() {
  auto stored = co_await getCertificateBundle(ctx_, ClientArgs.CurrentCertificatePath, *state_, settings_.SecretName);
  if (!stored) {
    co_await pause(settings_.OnErrorInterval);
    logger_->Error().Err(stored.error()).Msg("Failed to get certificate bundle");
    co_return;
  }
  auto result = std::make_shared<vouch::vouchclient::Result>();
  std::string bundle;
  // Nothing stored (a first start, or the file or Secret was removed) is
  // nothing to adopt: this instance refreshes itself.
  if (stored->empty() || *stored == currentCertificate_) {
    if (auto locked = co_await lockCredentials(ctx_); !locked) {
      logger_->Warn().Err(locked.error()).Msg("Couldn't get credentials lock");
      co_await pause(settings_.OnErrorInterval);
      co_return;
    }
    logger_->Info().Msg("Calling Vouch Client");
    auto r = co_await vouchClient()->RefreshCredentials(ClientArgs);
    if (r.Err) {
      // Failed registrations and renewals since the last success.
      if (metrics_) metrics_->CertErrorCount.Increment();
      logger_->Error().Msgf("found a client error refreshing the credentials, %s", r.Err->Text());
      co_await pause(settings_.OnErrorInterval);
      co_return;
    }
    if (metrics_) metrics_->CertErrorCount.Set(0);
    *result = std::move(r.Res);
    bundle = result->PrivateKey + "\n" + result->Certificate;
    if (auto saved = co_await saveBundleToSecret(ctx_, bundle); !saved) {
      logger_->Error().Err(saved.error()).Msg("Couldn't save the certificate");
      co_await pause(settings_.OnErrorInterval);
      co_return;
    }
    // Outside a cluster the file is what the next check compares with; in
    // PKCS#12 form it is not the PEM text.
    if (!state_->SecretClient && ClientArgs.UsePKCS12) {
      if (auto now = co_await getCertificateBundle(ctx_, ClientArgs.CurrentCertificatePath, *state_)) {
        bundle = std::move(*now);
      }
    }
  } else {
    // Another instance stored a newer bundle (or the file changed): adopt it.
    if (auto saved = saveCertificateToFile(*stored); !saved) {
      logger_->Error().Err(saved.error()).Msg("Couldn't write the certificate from Secret into a file");
      co_await pause(settings_.OnErrorInterval);
      co_return;
    }
    result->Result = kRenewed;
    result->Certificate = *stored;
    bundle = *stored;
  }
  currentCertificate_ = std::move(bundle);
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
  }
}

}  // namespace tv::auth
