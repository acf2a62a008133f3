#include "auth/vouch_auth.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <prometheus/gauge.h>

#include "base/files.hpp"
#include "base/format.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"

namespace tv::auth {

namespace asio = boost::asio;

Result<TlsCertificate> ParsePemBundle(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Fail("tls: failed to read the bundle");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return Fail("tls: failed to find any PEM data in key input");
  TlsCertificate out;
  out.PrivateKey = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  auto chain = Certificate::AllFromPem(pem);
  if (!chain || chain->empty()) return Fail("tls: failed to find any PEM data in certificate input");
  out.Chain = std::move(*chain);
  out.Leaf = out.Chain.front();
  return out;
}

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
  const std::string& path = cfg_->Vouch.CurrentCertificatePath;
  if (!cfg_->Vouch.UsesPem()) co_return FailWrap(Error::New("PKCS#12 bundles are not supported yet"), "");
  auto data = ReadFile(path);
  if (!data) co_return FailWrap(data.error(), "");
  auto pair = ParsePemBundle(*data);
  if (!pair) co_return FailWrap(pair.error(), "");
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
