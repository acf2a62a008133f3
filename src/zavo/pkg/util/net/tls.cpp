// TLS over any Conn, with OpenSSL driven through memory BIOs: what the
// TLS engine wants to send is written to the inner Conn, what arrives from
// it is fed to the engine.
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/scope_exit.hpp"
#include "base/format.hpp"
#include "zavo/pkg/util/net/steps.hpp"

namespace tv::zavo::net {

namespace asio = boost::asio;

namespace {

// An awaitable lock (one holder, others wait in turn). Never held by a
// thread across anything but the awaited inner operation.
class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor ex) : ch_(ex, 1) {}
  asio::awaitable<bool> Lock() {
    boost::system::error_code ec;
    co_await ch_.async_send(boost::system::error_code{}, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  bool TryLock() { return ch_.try_send(boost::system::error_code{}); }
  void Unlock() { ch_.try_receive([](boost::system::error_code) {}); }
  void Close() { ch_.close(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

std::string OpenSslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string out(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

class TlsConn : public tv::Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(tv::Conn::Ptr inner, TLSConfigPtr cfg)
      : inner_(std::move(inner)), cfg_(std::move(cfg)), writeLock_(inner_->GetExecutor()), hsLock_(inner_->GetExecutor()) {
    ssl_ = SSL_new(cfg_->Ctx->native_handle());
    if (!ssl_) {
      err_ = Error::New(OpenSslError("tls: cannot create a session"));
      return;
    }
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
    const auto& name = cfg_->ServerName;
    if (!name.empty()) {
      boost::system::error_code ec;
      asio::ip::make_address(name, ec);
      if (ec) {
        SSL_set_tlsext_host_name(ssl_, name.c_str());
        SSL_set1_host(ssl_, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
      }
    }
  }
  ~TlsConn() override {
    if (ssl_) SSL_free(ssl_);  // frees both BIOs
  }

  asio::awaitable<Status> Handshake() {
    if (done_) co_return Status{};
    if (!co_await hsLock_.Lock()) co_return Fail(closedError());
    ScopeExit unlock{[this] { hsLock_.Unlock(); }};
    if (done_) co_return Status{};
    if (err_) co_return Fail(*err_);
    for (;;) {
      int r, e;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        e = SSL_get_error(ssl_, r);
      }
      if (auto st = co_await flush(); !st) co_return setErr(st.error());
      if (r == 1) {
        done_ = true;
        co_return Status{};
      }
      if (e == SSL_ERROR_WANT_READ) {
        if (auto st = co_await fill(); !st) {
          if (st.error().Is(ErrorKind::EndOfStream)) co_return setErr(Error::New("tls: handshake: unexpected EOF", ErrorKind::EndOfStream));
          co_return setErr(st.error());
        }
        continue;
      }
      co_return setErr(Error::New(handshakeError()));
    }
  }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override {
    if (!done_) {
      if (auto st = co_await Handshake(); !st) co_return Fail(st.error());
    }
    if (b.size() == 0) co_return 0;
    for (;;) {
      if (readErr_) co_return Fail(*readErr_);
      int n, e;
      size_t pending;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        n = SSL_read(ssl_, b.data(), static_cast<int>(std::min<size_t>(b.size(), INT32_MAX)));
        e = SSL_get_error(ssl_, n);
        pending = BIO_ctrl_pending(wbio_);
      }
      // What the engine produced (ours, or a writer's not yet flushed)
      // goes out now; the reader never waits for a writer, which may itself
      // be waiting for the peer to read, and the peer for us to read.
      if (pending) {
        if (writeLock_.TryLock()) {
          ScopeExit unlock{[this] { writeLock_.Unlock(); }};
          (void)co_await flushLocked();
        } else {
          flushSoon();
        }
      }
      if (n > 0) co_return static_cast<std::size_t>(n);
      if (e == SSL_ERROR_WANT_READ) {
        if (auto st = co_await fill(); !st) {
          readErr_ = st.error();
          co_return Fail(st.error());
        }
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN) {
        readErr_ = EofError();
      } else {
        readErr_ = Error::New(OpenSslError("tls: read"));
      }
      co_return Fail(*readErr_);
    }
  }

  asio::awaitable<Status> Write(asio::const_buffer b) override {
    if (!done_) {
      if (auto st = co_await Handshake(); !st) co_return Fail(st.error());
    }
    if (writeErr_) co_return Fail(*writeErr_);
    const auto* p = static_cast<const char*>(b.data());
    std::size_t left = b.size();
    while (left > 0) {
      int n;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        n = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(left, 1 << 20)));
      }
      if (n <= 0) {
        writeErr_ = Error::New(OpenSslError("tls: write"));
        co_return Fail(*writeErr_);
      }
      p += n;
      left -= static_cast<std::size_t>(n);
      if (auto st = co_await flush(); !st) {
        writeErr_ = st.error();
        co_return Fail(st.error());
      }
    }
    co_return Status{};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    writeLock_.Close();
    hsLock_.Close();
    inner_->Close();
  }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  Error closedError() const { return IoError(asio::error::operation_aborted); }

  std::unexpected<Error> setErr(Error e) {
    if (!err_) err_ = e;
    return std::unexpected(std::move(e));
  }

  std::string handshakeError() {
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      ERR_clear_error();
      return Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v));
    }
    return OpenSslError("tls: handshake failure");
  }

  // Writes what the engine has produced, in order, one writer at a time.
  asio::awaitable<Status> flush() {
    // (The lock is mostly free: taking it at once saves a turn through the
    // executor per flush.)
    if (!writeLock_.TryLock()) {
      if (!co_await writeLock_.Lock()) co_return Fail(closedError());
    }
    ScopeExit unlock{[this] { writeLock_.Unlock(); }};
    co_return co_await flushLocked();
  }

  // flush, under the write lock.
  asio::awaitable<Status> flushLocked() {
    size_t n;
    {
      std::lock_guard lk(mu_);
      flushQueued_ = false;
      n = BIO_ctrl_pending(wbio_);
      if (n == 0) co_return Status{};
      // The buffer lives with the connection: a fresh one per write costs
      // more than the copy (the heap grows and shrinks under bulk writes).
      if (wcap_ < n) {
        wbuf_ = std::make_unique_for_overwrite<char[]>(n);
        wcap_ = n;
      }
      BIO_read(wbio_, wbuf_.get(), static_cast<int>(n));
    }
    co_return co_await inner_->Write(asio::buffer(wbuf_.get(), n));
  }

  // A flush in a task of its own, once the current writer is done (at most
  // one waits at a time; it takes whatever is pending by then).
  void flushSoon() {
    {
      std::lock_guard lk(mu_);
      if (flushQueued_) return;
      flushQueued_ = true;
    }
    asio::co_spawn(inner_->GetExecutor(), queuedFlush(shared_from_this()), asio::detached);
  }
  static asio::awaitable<void> queuedFlush(std::shared_ptr<TlsConn> self) {
    (void)co_await self->flush();
  }

  // Feeds what the peer sent to the engine; only the reading side calls it
  // (the handshake runs before any read).
  asio::awaitable<Status> fill() {
    if (!rbuf_) rbuf_ = std::make_unique<char[]>(kReadBuf);
    auto n = co_await inner_->Read(asio::buffer(rbuf_.get(), kReadBuf));
    if (!n) co_return Fail(n.error());
    std::lock_guard lk(mu_);
    BIO_write(rbio_, rbuf_.get(), static_cast<int>(*n));
    co_return Status{};
  }

  // Several records at a time when the peer sends faster than we read.
  static constexpr std::size_t kReadBuf = 64 * 1024;
  tv::Conn::Ptr inner_;
  TLSConfigPtr cfg_;
  std::unique_ptr<char[]> rbuf_;  // used by the one reader (or the handshake before it)
  std::unique_ptr<char[]> wbuf_;  // used under writeLock_
  std::size_t wcap_ = 0;
  AsyncLock writeLock_, hsLock_;
  std::mutex mu_;  // guards the engine; never held across a wait
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::atomic<bool> done_{false}, closed_{false};
  bool flushQueued_ = false;  // guarded by mu_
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
  std::vector<X509*> out;
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(b, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) out.push_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(b);
  ERR_clear_error();
  return out;
}

}  // namespace

tv::Conn::Ptr NewTLSClientConn(tv::Conn::Ptr inner, TLSConfigPtr tls) {
  return std::make_shared<TlsConn>(std::move(inner), std::move(tls));
}

asio::awaitable<Status> TLSHandshake(tv::Conn& c) {
  if (auto* t = dynamic_cast<TlsConn*>(&c)) co_return co_await t->Handshake();
  co_return Status{};
}

Result<TLSConfigPtr> NewClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                        const std::string& caFile, const std::string& serverName) {
  tv::net::TlsClientBuilder tls;
  if (!certFile.empty() && !keyFile.empty()) {
    auto certPem = ReadFileText(certFile);
    if (!certPem) return Fail(certPem.error());
    auto keyPem = certFile == keyFile ? certPem : ReadFileText(keyFile);
    if (!keyPem) return Fail(keyPem.error());
    // Every CERTIFICATE block, in order, is the presented chain.
    std::vector<Certificate> chain;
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

  if (!caFile.empty()) {
    auto pem = ReadFileText(caFile);
    if (!pem) return Fail(pem.error());
    std::vector<Certificate> roots;
    for (X509* x : PemCertificates(*pem)) roots.emplace_back(std::shared_ptr<X509>(x, X509_free));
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
  out->ServerName = serverName;
  return TLSConfigPtr(std::move(out));
}

}  // namespace tv::zavo::net
