// The tunnel's TLS client: a Conn over the TLS engine the outbound client
// uses too, on the lower connection's executor.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/format.hpp"
#include "net/tls_stream.hpp"
#include "zavo/pkg/util/net/steps.hpp"

namespace tv::zavo::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// "what: <OpenSSL's error>" for an error OpenSSL reported, or just "what".
std::string OpenSslError(std::string_view what, unsigned long e) {
  std::string out(what);
  if (e != 0) {
    char buf[256];
    // Cuts the text to the buffer and ends it with a zero, so a long message cannot overrun buf.
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

// A failure of OpenSSL's rather than of the connection below.
bool FromOpenSsl(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::unexpected_result ||
         ec == asio::ssl::error::unspecified_system_error;
}

// Only in the SSL category is the value an OpenSSL code. Any other value would be decoded into an
// unrelated message, so it becomes 0, which OpenSslError leaves out.
unsigned long OpenSslCode(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ? static_cast<unsigned long>(ec.value()) : 0;
}

// The handshake runs on demand: the first Read or Write starts it unless TLSHandshake already did.
// Failures stick, with err_ for setup and handshake and separate errors for each direction after
// that, so a finished read side does not stop writes.
class TlsConn : public tv::Conn {
 public:
  // A constructor cannot return a Status, so failures are kept in err_ and come out of the first
  // Handshake. If there is no session, tls_ stays empty, and the err_ check is what keeps
  // Handshake from using it.
  TlsConn(tv::Conn::Ptr inner, TLSConfigPtr cfg) : inner_(std::move(inner)), cfg_(std::move(cfg)) {
    SSL* ssl = SSL_new(cfg_->Ctx->native_handle());
    if (!ssl) {
      err_ = Error::New(OpenSslError("tls: cannot create a session", ERR_get_error()));
      ERR_clear_error();
      return;
    }
    tls_.emplace(*inner_, ssl);
    const auto& name = cfg_->ServerName;
    if (!name.empty()) {
      error_code ec;
      asio::ip::make_address(name, ec);
      if (auto st = tv::net::ConfigureTlsClient(ssl, name, !ec, false); !st) err_ = st.error();
    }
  }

  asio::awaitable<Status> Handshake() {
    // The state is checked again after each wake-up, and the outcome is then taken from done_ or
    // err_, so waiters get the same result as the one that ran the handshake.
    while (handshaking_) {
      // Another Read or Write runs it; it wakes this one when done.
      error_code woken;
      co_await handshakeEnded_->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    if (done_) co_return Status{};
    if (err_) co_return Fail(*err_);
    // Set before the first suspension, so that a Read and a Write arriving together cannot both
    // start a handshake.
    handshaking_ = true;
    // The timer is set to a time that does not come, so it serves purely as a signal: cancelling
    // it wakes all waiters.
    if (!handshakeEnded_) handshakeEnded_.emplace(inner_->GetExecutor(), asio::steady_timer::time_point::max());
    error_code ec;
    co_await tls_->Handshake(ec);
    // Cleared before the cancel, or woken waiters could find it still set and wait again.
    handshaking_ = false;
    handshakeEnded_->cancel();
    if (!ec) {
      done_ = true;
      co_return Status{};
    }
    err_ = handshakeError(ec);
    co_return Fail(*err_);
  }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override {
    if (!done_) {
      if (auto st = co_await Handshake(); !st) co_return Fail(st.error());
    }
    // A failed or ended read side stays so; later reads get the same error without touching the
    // engine.
    if (readErr_) co_return Fail(*readErr_);
    error_code ec;
    std::size_t n = co_await tls_->Read(b, ec);
    if (!ec) co_return n;
    if (ec == asio::error::eof) readErr_ = EofError();  // the peer's close_notify
    else if (FromOpenSsl(ec)) readErr_ = Error::New(OpenSslError("tls: read", OpenSslCode(ec)));
    else readErr_ = lowerError(ec, tls_->ReceiveError() ? tls_->ReceiveError() : tls_->SendError());
    co_return Fail(*readErr_);
  }

  asio::awaitable<Status> Write(asio::const_buffer b) override {
    if (!done_) {
      if (auto st = co_await Handshake(); !st) co_return Fail(st.error());
    }
    if (writeErr_) co_return Fail(*writeErr_);
    error_code ec;
    asio::const_buffer none;
    co_await tls_->Write(b, none, ec);
    if (!ec) co_return Status{};
    if (FromOpenSsl(ec)) writeErr_ = Error::New(OpenSslError("tls: write", OpenSslCode(ec)));
    else writeErr_ = lowerError(ec, tls_->SendError());
    co_return Fail(*writeErr_);
  }

  void Close() override {
    // Only the first call reaches the lower connection; the atomic exchange settles which one that
    // is.
    if (closed_.exchange(true)) return;
    // The lower connection's end ends every wait of this one's.
    inner_->Close();
  }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  // Prefers the lower connection's own error, which keeps its kind and text, over the bare error
  // code.
  static Error lowerError(const error_code& ec, const std::optional<Error>& e) { return e ? *e : IoError(ec); }

  Error handshakeError(const error_code& ec) {
    if (!FromOpenSsl(ec)) {
      if (const auto& e = tls_->ReceiveError()) {
        // The kind stays EndOfStream for callers that test it, while the text says the end came
        // during the handshake.
        if (e->Is(ErrorKind::EndOfStream)) return Error::New("tls: handshake: unexpected EOF", ErrorKind::EndOfStream);
        return *e;
      }
      return lowerError(ec, tls_->SendError());
    }
    // A rejected certificate shows up as a general handshake failure; the verify result holds the
    // actual reason, so it is looked at first.
    long v = SSL_get_verify_result(tls_->native_handle());
    if (v != X509_V_OK) return Error::New(Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v)));
    return Error::New(OpenSslError("tls: handshake failure", OpenSslCode(ec)));
  }

  tv::Conn::Ptr inner_;
  TLSConfigPtr cfg_;
  // Empty when no session could be created. Declared after inner_, so it is destroyed before the
  // connection it was built on is released.
  std::optional<tv::net::TlsStream> tls_;
  // Wakes the Reads and Writes that came while the handshake ran.
  std::optional<asio::steady_timer> handshakeEnded_;
  // Plain flags, unlike closed_, so Reads and Writes must not run on several threads at once.
  bool handshaking_ = false, done_ = false;
  std::atomic<bool> closed_{false};
  std::optional<Error> err_, readErr_, writeErr_;
};

Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Sprintf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The certificates of every CERTIFICATE block that parses; other blocks
// (keys) are skipped.
std::vector<X509*> PemCertificates(const std::string& pem) {
  // The caller owns the returned certificates and has to free each one.
  std::vector<X509*> out;
  // The BIO reads pem in place without copying, so pem must outlive it.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(b, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 moves the pointer it is given, so a copy is passed and data still points at the
      // block to free.
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) out.push_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(b);
  // Running out of blocks leaves an error in OpenSSL's queue, which would otherwise be blamed on a
  // later call in this thread.
  ERR_clear_error();
  return out;
}

}  // namespace

// Does no I/O and reports no error itself; a session that could not be set up fails at the
// handshake.
tv::Conn::Ptr NewTLSClientConn(tv::Conn::Ptr inner, TLSConfigPtr tls) {
  return std::make_shared<TlsConn>(std::move(inner), std::move(tls));
}

asio::awaitable<Status> TLSHandshake(tv::Conn& c) {
  // A Conn of another type has no handshake to run and counts as success.
  if (auto* t = dynamic_cast<TlsConn*>(&c)) co_return co_await t->Handshake();
  co_return Status{};
}

Result<TLSConfigPtr> NewClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                        const std::string& caFile, const std::string& serverName) {
  tv::net::TlsClientBuilder tls;
  // A client certificate is presented only when both paths are given.
  if (!certFile.empty() && !keyFile.empty()) {
    auto certPem = ReadFileText(certFile);
    if (!certPem) return Fail(certPem.error());
    // Certificate and key may share one file, which is then read once.
    auto keyPem = certFile == keyFile ? certPem : ReadFileText(keyFile);
    if (!keyPem) return Fail(keyPem.error());
    // Every CERTIFICATE block, in order, is the presented chain.
    std::vector<Certificate> chain;
    // Each raw certificate gets an owner here that frees it with X509_free.
    for (X509* x : PemCertificates(*certPem)) chain.emplace_back(std::shared_ptr<X509>(x, X509_free));
    if (chain.empty()) return Fail(Sprintf("tls: failed to find any PEM data in certificate input (%s)", certFile));
    BIO* kb = BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size()));
    std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(kb);
    if (!key) {
      ERR_clear_error();
      return Fail(Sprintf("tls: failed to find any PEM data in key input (%s)", keyFile));
    }
    if (auto st = tls.Present(chain, key.get()); !st) return Fail(st.error());
  }

  // A CA file takes the place of the system's roots, which are loaded only when none is given.
  if (!caFile.empty()) {
    auto pem = ReadFileText(caFile);
    if (!pem) return Fail(pem.error());
    std::vector<Certificate> roots;
    for (X509* x : PemCertificates(*pem)) roots.emplace_back(std::shared_ptr<X509>(x, X509_free));
    // A file without a single usable certificate is an error here, rather than settings that would
    // fail at every handshake.
    if (tls.TrustRoots(roots) == 0)
      return Fail(Sprintf("failed to parse CA certificate from file %q: no valid PEM certificates found", caFile));
  } else if (auto st = tls.TrustSystemRoots(); !st) {
    return Fail(st.error());
  }
  if (!serverName.empty()) {
    if (auto st = tls.ExpectServerName(serverName); !st) return Fail(st.error());
  }

  auto out = std::make_shared<TLSClientSettings>();
  out->Ctx = tls.Context();
  // Kept beside the context because TlsConn applies the name again to each session it creates.
  out->ServerName = serverName;
  return TLSConfigPtr(std::move(out));
}

}  // namespace tv::zavo::net
