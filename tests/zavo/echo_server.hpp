// A loopback echo server on its own thread, plain or TLS (optionally
// requiring a client certificate from a given CA), for the dialer's tests.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/certs.hpp"

namespace zavotest {

struct EchoOptions {
  const tvtest::CertKey* Cert = nullptr;      // TLS when set
  const tvtest::TestCA* ClientCa = nullptr;   // require a client certificate from it
  // Act as a proxy that accepts any CONNECT: read the request head, answer
  // 200, then echo.
  bool ConnectProxy = false;
  // As a proxy: TLS again, with the same certificate, inside the tunnel.
  bool TlsInside = false;
  // Over TLS 1.3: asks the client for a key update every so many bytes
  // echoed (0: never).
  std::size_t KeyUpdateEvery = 0;
  // The receive buffer of its connections (0: the system's); a small one
  // keeps a fast client's sends waiting.
  int ReceiveBuffer = 0;
  // A fixed port on 127.0.0.1 (a service the agent exposes at a known port);
  // 0 picks a free one.
  int Port = 0;
};

class EchoServer {
 public:
  explicit EchoServer(EchoOptions o = {})
      : acc_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.Port)}),
        proxy_(o.ConnectProxy), tlsInside_(o.TlsInside), keyUpdateEvery_(o.KeyUpdateEvery) {
    namespace ssl = boost::asio::ssl;
    if (o.Cert) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain(boost::asio::buffer(o.Cert->CertPem));
      tls_->use_private_key(boost::asio::buffer(o.Cert->KeyPem), ssl::context::pem);
      if (o.ClientCa) {
        tls_->add_certificate_authority(boost::asio::buffer(o.ClientCa->Ca().CertPem));
        tls_->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      }
      // Counts the key updates the clients send.
      SSL_CTX_set_msg_callback_arg(tls_->native_handle(), &keyUpdatesReceived_);
      SSL_CTX_set_msg_callback(tls_->native_handle(), [](int write, int, int type, const void* buf, size_t len, SSL*, void* arg) {
        if (!write && type == SSL3_RT_HANDSHAKE && len > 0 && *static_cast<const unsigned char*>(buf) == SSL3_MT_KEY_UPDATE)
          ++*static_cast<std::atomic<int>*>(arg);
      });
    }
    if (o.ReceiveBuffer > 0) acc_.set_option(boost::asio::socket_base::receive_buffer_size(o.ReceiveBuffer));
    port_ = acc_.local_endpoint().port();
    boost::asio::co_spawn(ioc_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    ioc_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }
  int KeyUpdatesRequested() const { return keyUpdatesRequested_; }
  int KeyUpdatesReceived() const { return keyUpdatesReceived_; }
  std::string LastConnectHead() const {
    std::lock_guard lk(mu_);
    return head_;
  }
  std::string ClientSubject() const {
    std::lock_guard lk(mu_);
    return subject_;
  }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acc_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted_;
      boost::asio::co_spawn(ioc_, serve(std::move(s)), boost::asio::detached);
    }
  }
  template <class S>
  void askKeyUpdate(S&) {}
  template <class S>
  void askKeyUpdate(boost::asio::ssl::stream<S>& s) {
    // Sent ahead of the next record written.
    if (SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED) == 1) ++keyUpdatesRequested_;
  }
  template <class S>
  boost::asio::awaitable<void> echo(S& s) {
    if (proxy_) {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos) {
        boost::system::error_code ec;
        co_await boost::asio::async_read(s, boost::asio::buffer(&c, 1), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return;
        head += c;
      }
      {
        std::lock_guard lk(mu_);
        head_ = head;
      }
      boost::system::error_code ec;
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      co_await boost::asio::async_write(s, boost::asio::buffer(ok), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      if (tlsInside_ && tls_) {
        boost::asio::ssl::stream<S&> inner(s, *tls_);
        co_await inner.async_handshake(boost::asio::ssl::stream_base::server, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (!ec) co_await echoBytes(inner);
        co_return;
      }
    }
    co_await echoBytes(s);
  }
  template <class S>
  boost::asio::awaitable<void> echoBytes(S& s) {
    char buf[16384];
    std::size_t echoed = 0, nextUpdate = keyUpdateEvery_;
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await s.async_read_some(boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      echoed += n;
      if (keyUpdateEvery_ > 0 && echoed >= nextUpdate) {
        askKeyUpdate(s);
        nextUpdate += keyUpdateEvery_;
      }
      co_await boost::asio::async_write(s, boost::asio::buffer(buf, n), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket s) {
    if (!tls_) {
      co_await echo(s);
      co_return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> ts(std::move(s), *tls_);
    boost::system::error_code ec;
    co_await ts.async_handshake(boost::asio::ssl::stream_base::server, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    if (X509* peer = SSL_get_peer_certificate(ts.native_handle())) {
      std::lock_guard lk(mu_);
      subject_ = tvtest::SubjectLine(peer);
      X509_free(peer);
    }
    co_await echo(ts);
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acc_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  int port_ = 0;
  bool proxy_ = false;
  bool tlsInside_ = false;
  std::size_t keyUpdateEvery_ = 0;
  std::atomic<int> keyUpdatesRequested_{0}, keyUpdatesReceived_{0};
  std::string head_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::string subject_;
  std::thread thread_;
};

}  // namespace zavotest
