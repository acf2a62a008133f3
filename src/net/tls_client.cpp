// TLS client settings: the one place where every client of the agent gets
// them.
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// Takes the oldest entry of OpenSSL's per-thread error queue and drops the rest, so that leftovers
// are not blamed on a later call. An empty queue gives "unknown error".
std::string OpenSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : "unknown error";
}

}  // namespace

TlsClientBuilder::TlsClientBuilder() : ctx_(std::make_shared<ssl::context>(ssl::context::tls_client)) {
  SSL_CTX* c = ctx_->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // With peer verification on and no roots loaded yet, handshakes fail until a Trust method has
  // added some.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // Refuses patterns such as "w*.example.com"; "*.example.com" still matches.
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(c), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
}

Status TlsClientBuilder::TrustSystemRoots() {
  error_code ec;
  ctx_->set_default_verify_paths(ec);
  if (ec) return Fail(Sprintf("tls: loading the system's roots: %s", ec.message()));
  return Status{};
}

// An empty or refused certificate is skipped rather than reported: three roots with one empty give
// at most 2. The caller decides whether 0 is an error. The store holds its own references, so
// roots may go away afterwards.
int TlsClientBuilder::TrustRoots(const std::vector<Certificate>& roots) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx_->native_handle());
  int added = 0;
  for (const auto& c : roots)
    if (!c.Empty() && X509_STORE_add_cert(store, c.get()) == 1) ++added;
  ERR_clear_error();
  return added;
}

// The leaf goes in before the key because the key is checked against the certificate already in
// the context. A failure midway leaves the earlier steps applied.
Status TlsClientBuilder::Present(const std::vector<Certificate>& chain, EVP_PKEY* key) {
  SSL_CTX* c = ctx_->native_handle();
  if (chain.empty() || chain.front().Empty()) return Fail("tls: cannot use the certificate: no certificate");
  if (!key) return Fail("tls: cannot use the certificate: no private key");
  if (SSL_CTX_use_certificate(c, chain.front().get()) != 1)
    return Fail("tls: cannot use the certificate: " + OpenSslReason());
  // Starts at 1 because the leaf at 0 is already set. The add1 call takes its own reference, so
  // the caller's vector need not outlive this call.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, chain[i].get()) != 1)
      return Fail("tls: cannot use the certificate: " + OpenSslReason());
  }
  if (SSL_CTX_use_PrivateKey(c, key) != 1 || SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return Status{};
}

// Leaf is used only when Chain is empty; if both are empty, the other overload reports "no
// certificate".
Status TlsClientBuilder::Present(const TlsCertificate& pair) {
  std::vector<Certificate> chain = pair.Chain;
  if (chain.empty() && !pair.Leaf.Empty()) chain.push_back(pair.Leaf);
  return Present(chain, pair.PrivateKey.get());
}

Status TlsClientBuilder::ExpectServerName(const std::string& name) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx_->native_handle());
  error_code ec;
  asio::ip::make_address(name, ec);
  int ok = ec ? X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size())
              : X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  if (ok != 1) {
    ERR_clear_error();
    return Fail(Sprintf("tls: cannot verify host %q", name));
  }
  return Status{};
}

// Sets no expected name, so this context alone checks just the chain; ConfigureTlsClient adds the
// name for each connection.
Result<std::shared_ptr<ssl::context>> DefaultTlsContext() {
  TlsClientBuilder b;
  if (auto st = b.TrustSystemRoots(); !st) return Fail(st.error());
  return b.Context();
}

// Must run before the handshake. The settings go on this SSL alone and leave the shared context as
// it was. The server name is sent even when verification is skipped, as a server may choose its
// certificate by it.
Status ConfigureTlsClient(SSL* ssl, const std::string& host, bool ipLiteral, bool insecureSkipVerify) {
  if (!ipLiteral) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (insecureSkipVerify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return Status{};
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return Fail(Sprintf("tls: cannot verify host %q", host));
  // Turns verification on whatever mode the context had, and passes the current callback back in
  // because SSL_set_verify would otherwise replace it.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl));
  return Status{};
}

}  // namespace tv::net
