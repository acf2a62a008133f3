// TLS client settings shared by every outbound connection.
#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include <vector>

#include "base/cert.hpp"
#include "base/error.hpp"

namespace tv::net {

// Builds a TLS client context. Every outbound client of the agent (the
// forwarded requests, the credential service, the bootstrap, the tunnel and
// its HTTPS proxy) makes its context here, so they share one policy: TLS 1.2
// at least and the peer's chain verified. A fresh builder trusts nothing;
// the caller adds the roots, the certificate it presents, and, for a context
// that only ever talks to one server, the name that server must hold (a
// context shared by many servers has the name checked per connection by
// ConfigureTlsClient). Each step reports its own failure, so that callers
// word and order their errors as they must.
class TlsClientBuilder {
 public:
  TlsClientBuilder();

  // The system's roots (OpenSSL's default paths, so SSL_CERT_FILE applies).
  Status TrustSystemRoots();
  // Adds roots; returns how many were taken.
  int TrustRoots(const std::vector<Certificate>& roots);
  // Presents the chain (leaf first) and proves it with key. Errors: "tls:
  // cannot use the certificate: ...", "tls: private key does not match
  // public key".
  Status Present(const std::vector<Certificate>& chain, EVP_PKEY* key);
  Status Present(const TlsCertificate& pair);
  // Every connection made from the context checks that the server's
  // certificate holds name (a host name, without partial wildcards, or an
  // address).
  Status ExpectServerName(const std::string& name);

  std::shared_ptr<boost::asio::ssl::context> Context() const { return ctx_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

// A TLS client context that verifies peers against the system's roots
// (OpenSSL's default paths, so SSL_CERT_FILE applies), TLS 1.2 at least.
Result<std::shared_ptr<boost::asio::ssl::context>> DefaultTlsContext();

// Sets up one client connection to host: the server name (names only, not
// addresses) and, unless insecureSkipVerify, the check that the peer's
// certificate names host (or holds the address), without partial wildcards.
Status ConfigureTlsClient(SSL* ssl, const std::string& host, bool ipLiteral, bool insecureSkipVerify);

// What went wrong in a TLS operation, as OpenSSL words it ("unexpected EOF"
// for a stream cut without close_notify).
std::string TlsErrorReason(const boost::system::error_code& ec);

// The error of a failed client handshake with remote: the failed
// certificate check, "connection closed by peer" (ErrorKind::ConnReset), or
// OpenSSL's reason.
Error TlsHandshakeError(SSL* ssl, const boost::system::error_code& ec, std::string_view remote);

}  // namespace tv::net
