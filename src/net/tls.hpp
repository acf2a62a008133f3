// TLS client settings shared by every outbound connection.
#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"

namespace tv::net {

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
