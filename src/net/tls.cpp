/*
 * Runs the TLS handshake on a client connection and turns its failures into errors. HandshakeTls
 * makes an SSL from the client's context, lets ConfigureTlsClient set the name checks, offers a
 * remembered session and then handshakes under a time limit. A failure passes through
 * TlsHandshakeError, which falls back on TlsErrorReason for the wording. The context is shared
 * between connections, and the session table is read under mu_.
 */
#include "net/tls.hpp"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/deadline.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "net/client_internal.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// OpenSSL has no text for some codes and returns null; those fall through to the error code's own
// message.
std::string TlsErrorReason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (r) return r;
  }
  if (ec == ssl::error::stream_truncated) return "unexpected EOF";
  return LowerFirst(ec.message());
}

Error TlsHandshakeError(SSL* ssl, const error_code& ec, std::string_view remote) {
  long v = SSL_get_verify_result(ssl);
  // Checked before ec, which would only say that verification failed; the verify result names the
  // cause, such as an expired certificate.
  if (v != X509_V_OK) return Error::New(Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v)));
  if (IsResetCode(ec) || ec == asio::error::eof || ec == ssl::error::stream_truncated)
    return Error::New(Sprintf("tls handshake with %s: connection closed by peer", remote), ErrorKind::ConnReset);
  return Error::New(Sprintf("tls handshake with %s: %s", remote, TlsErrorReason(ec)));
}

asio::awaitable<Status> ClientImpl::HandshakeTls(const std::shared_ptr<ClientConn>& conn, const Endpoint& target,
                                                 const Context::Ptr& ctx) {
  ClientConn& c = *conn;
  // The default context (and with it OpenSSL's start-up) is made on the
  // first https connection: a client that only speaks plain http never pays.
  std::call_once(tlsOnce_, [this] {
    // A context that is already set is kept. A failed attempt is not repeated, so tlsErr_ answers
    // later handshakes too.
    if (tls_) return;
    if (auto d = DefaultTlsContext()) tls_ = *d;
    else tlsErr_ = d.error();
  });
  if (!tls_) co_return Fail(tlsErr_ ? *tlsErr_ : Error::New("tls: no TLS configuration"));
  SSL* ssl = SSL_new(tls_->native_handle());
  if (!ssl) {
    error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    co_return Fail("tls: " + TlsErrorReason(ec));
  }
  c.tls = std::make_unique<TlsStream>(c.sock, ssl);
  // Keep the record buffers between requests: pooled connections are few
  // and busy, and releasing them costs two allocations per response.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (auto st = ConfigureTlsClient(ssl, target.host, target.ipLiteral, opts_.InsecureSkipVerify); !st)
    co_return st;
  {
    std::lock_guard lk(mu_);
    // SSL_set_session takes its own reference, so the table may drop the entry once the lock is
    // released.
    if (auto it = sessions_.find(c.key); it != sessions_.end()) SSL_set_session(ssl, it->second.get());
  }
  error_code ec;
  bool timedOut = false;
  auto ex = co_await asio::this_coro::executor;
  {
    // Shutting the socket down when the time is up ends the handshake at
    // once.
    Deadline limit(ex, opts_.TlsHandshakeTimeout, [&c] {
      // Holding c.mu while testing closed keeps the descriptor from being one already closed and
      // reused by another socket.
      std::lock_guard lk(c.mu);
      if (!c.closed) ::shutdown(c.sock.native_handle(), SHUT_RDWR);
    });
    co_await c.tls->Handshake(ec);
    // Read before the block ends, because limit is destroyed there.
    timedOut = limit.Expired();
  }
  // Cancellation and timeout come before ec, since either can make the handshake fail and would
  // otherwise be reported as a connection error.
  if (ctx && ctx->Done()) co_return Fail(ContextError(ctx));
  if (timedOut) co_return Fail("TLS handshake timeout", ErrorKind::Timeout);
  if (ec) co_return Fail(TlsHandshakeError(ssl, ec, c.remote));
  co_return Status{};
}

}  // namespace tv::net
