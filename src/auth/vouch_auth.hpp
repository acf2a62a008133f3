// The credential manager as the authenticated caller sees it: it loads the
// current key pair from the bundle file (PEM or PKCS#12) and makes the TLS configuration that
// requests are sent with.
#pragma once
#include <memory>

#include "base/context.hpp"
#include "base/log.hpp"
#include "caller/caller.hpp"
#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "state/state.hpp"

namespace tv::auth {

class VouchAuth : public caller::TlsSource {
 public:
  static std::shared_ptr<VouchAuth> New(Context::Ptr ctx, std::shared_ptr<const config::Config> cfg,
                                        log::LoggerPtr logger, std::shared_ptr<metrics::Metrics> m,
                                        std::shared_ptr<state::State> st);

  // No rotation runs here, so no new credentials are ever announced.
  bool SyncShouldReloadTlsConfig() override { return false; }
  boost::asio::awaitable<Result<caller::TlsConfig>> LoadTlsConfig(Context::Ptr ctx) override;

 private:
  std::shared_ptr<const config::Config> cfg_;
  log::LoggerPtr logger_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<state::State> state_;
};

}  // namespace tv::auth
