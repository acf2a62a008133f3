#include "auth/vouch_auth.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <prometheus/gauge.h>

#include "base/files.hpp"
#include "base/format.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"
#include "vouch-client/pkg/utils/tls.hpp"

namespace tv::auth {

namespace asio = boost::asio;

std::shared_ptr<VouchAuth> VouchAuth::New(Context::Ptr, std::shared_ptr<const config::Config> cfg,
                                          log::LoggerPtr logger, std::shared_ptr<metrics::Metrics> m,
                                          std::shared_ptr<state::State> st) {
  auto a = std::make_shared<VouchAuth>();
  a->cfg_ = std::move(cfg);
  a->logger_ = std::move(logger);
  a->metrics_ = std::move(m);
  a->state_ = std::move(st);
  return a;
}

asio::awaitable<Result<caller::TlsConfig>> VouchAuth::LoadTlsConfig(Context::Ptr) {
  auto loaded = vouch::GetCertificate(cfg_->Vouch);
  if (!loaded) co_return FailWrap(loaded.error(), "");
  if (!*loaded) co_return FailWrap(Error::New("couldn't read the certificate from disk"), "");
  auto pair = std::move(*loaded);
  // The first certificate that is not a CA's is ours.
  for (const auto& c : pair->Chain) {
    if (X509_check_ca(c.get()) != 0) continue;
    state_->SetCertificate(c);
    if (metrics_) {
      using std::chrono::duration_cast;
      using std::chrono::seconds;
      metrics_->CertExpiry.Set(static_cast<double>(duration_cast<seconds>(c.NotAfter().time_since_epoch()).count()));
      metrics_->CertValidFrom.Set(
          static_cast<double>(duration_cast<seconds>(c.NotBefore().time_since_epoch()).count()));
    }
    break;
  }
  state_->StoreValuesFromCertificate(*pair, logger_);
  auto ctx = vouch::ClientTlsContext(*pair);
  if (!ctx) co_return FailWrap(ctx.error(), "");
  co_return caller::TlsConfig{*ctx, std::move(*pair)};
}

}  // namespace tv::auth
