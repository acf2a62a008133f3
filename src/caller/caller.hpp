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

// Both callers send through the configured upstream proxy when there is one.
// Its setting (URL and Proxy-Authorization value) is read once and handed in
// when the caller is built: the client sends the value on the tunnel's
// CONNECT, or on a request that itself goes to the proxy in plain http, and
// never inside a tunnel.
class Caller {
 public:
  virtual ~Caller() = default;
  // The client certificate requests are sent with, if any.
  virtual std::optional<TlsCertificate> Certificate() = 0;
  // The client certificate, loading the credentials first when no request
  // has loaded them yet (the RDC lookup needs it before any request went out).
  virtual boost::asio::awaitable<std::optional<TlsCertificate>> CurrentCertificate(Context::Ptr ctx);
  // Takes the request over at the call (a caller may let go of it before
  // awaiting the answer).
  virtual boost::asio::awaitable<Result<net::Response>> Do(net::Request&& req) = 0;
};

// proxy: the configured upstream proxy; without one, the proxy variables of
// the environment apply, with the default time limits.
std::shared_ptr<Caller> NewPlain(boost::asio::any_io_executor ex, std::optional<net::ProxySetting> proxy);
// proxy: the configured upstream proxy; the environment is never consulted.
std::shared_ptr<Caller> NewAuthN(boost::asio::any_io_executor ex, std::shared_ptr<TlsSource> vouchAuth,
                                 log::LoggerPtr logger, std::optional<net::ProxySetting> proxy = std::nullopt);

}  // namespace tv::caller
