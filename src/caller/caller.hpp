// Upstream callers: send one forwarded request to the cloud.
#pragma once
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url.hpp>

#include "base/cert.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "net/http.hpp"

namespace tv::caller {

// The failure to load credentials; the forward proxy records these.
struct AuthError {
  std::string Msg;
  std::string Error() const { return Msg; }
};
// An AuthError travels as an Error of kind ErrorKind::Auth whose text is Msg.
tv::Error MakeAuthError(std::string msg);
inline bool IsAuthError(const tv::Error& e) { return e.Is(ErrorKind::Auth); }

// A TLS client configuration holding exactly one client certificate.
struct TlsConfig {
  std::shared_ptr<boost::asio::ssl::context> Context;
  TlsCertificate Certificate;
};

// What the authenticated caller needs from the credential manager.
class TlsSource {
 public:
  virtual ~TlsSource() = default;
  // Takes one announcement of new credentials without waiting.
  virtual bool SyncShouldReloadTlsConfig() = 0;
  virtual boost::asio::awaitable<Result<TlsConfig>> LoadTlsConfig(Context::Ptr ctx) = 0;
};

class Caller {
 public:
  virtual ~Caller() = default;
  // The client certificate requests are sent with, if any.
  virtual std::optional<TlsCertificate> Certificate() = 0;
  // The client certificate, loading the credentials first when no request
  // has loaded them yet (the RDC lookup needs it before any request went out).
  virtual boost::asio::awaitable<std::optional<TlsCertificate>> CurrentCertificate(
      Context::Ptr ctx, std::optional<boost::urls::url> proxyUrl);
  virtual boost::asio::awaitable<Result<net::Response>> Do(net::Request req,
                                                          std::optional<boost::urls::url> proxyUrl,
                                                          std::string proxyAuthZHeader) = 0;
};

std::shared_ptr<Caller> NewPlain(boost::asio::any_io_executor ex, const config::Config& cfg);
std::shared_ptr<Caller> NewAuthN(boost::asio::any_io_executor ex, std::shared_ptr<TlsSource> vouchAuth,
                                 log::LoggerPtr logger);

}  // namespace tv::caller
