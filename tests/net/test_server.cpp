#include "net/test_server.hpp"

#include <openssl/ssl.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tvtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct TestServer::Impl {
  TestServer* owner;
  Handler handler;
  asio::io_context ioc;
  std::unique_ptr<ssl::context> tlsCtx;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;

  template <class Stream>
  asio::awaitable<void> Serve(Stream& s, tcp::socket& raw, int connId, std::string subject) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 << 20);
      boost::system::error_code ec;
      co_await bhttp::async_read(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      SeenRequest r;
      r.Method = std::string(req.method_string());
      r.Target = std::string(req.target());
      r.Header = req.base();
      r.Body = req.body();
      r.ClientSubject = subject;
      r.Conn = connId;
      {
        std::lock_guard lk(mu);
        seen.push_back(r);
      }
      Reply rep = handler(r);
      std::string head = "HTTP/1.1 " + std::to_string(rep.Status) + " " +
                         std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(rep.Status))) + "\r\n";
      for (auto& [k, v] : rep.Headers) head += k + ": " + v + "\r\n";
      size_t total = 0;
      for (auto& p : rep.Pieces) total += p.size();
      switch (rep.Mode) {
        case Reply::Framing::Length:
          head += "Content-Length: " + std::to_string(total) + "\r\n";
          break;
        case Reply::Framing::Chunked:
          head += "Transfer-Encoding: chunked\r\n";
          break;
        case Reply::Framing::UntilClose:
          head += "Connection: close\r\n";
          break;
      }
      head += "\r\n";
      co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      bool headOnly = r.Method == "HEAD";
      for (auto& p : rep.Pieces) {
        if (headOnly) break;
        if (rep.PieceDelay.count() > 0) {
          asio::steady_timer t(ioc, rep.PieceDelay);
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        std::string out;
        if (rep.Mode == Reply::Framing::Chunked) {
          char len[32];
          snprintf(len, sizeof len, "%zx\r\n", p.size());
          out = len + p + "\r\n";
        } else {
          out = p;
        }
        co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (rep.Reset) {
        raw.set_option(asio::socket_base::linger(true, 0), ec);
        raw.close(ec);
        co_return;
      }
      if (rep.Hang) {
        // Wait for the client to go away.
        char b[256];
        for (;;) {
          co_await raw.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
      }
      if (rep.Mode == Reply::Framing::Chunked && !headOnly) {
        co_await asio::async_write(s, asio::buffer(std::string("0\r\n\r\n")),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (rep.CloseAfter) {
        raw.shutdown(tcp::socket::shutdown_both, ec);
        raw.close(ec);
        co_return;
      }
      if (rep.Mode == Reply::Framing::UntilClose) {
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
          co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        }
        raw.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  asio::awaitable<void> Session(tcp::socket sock, int connId) {
    if (!tlsCtx) {
      co_await Serve(sock, sock, connId, "");
      co_return;
    }
    ssl::stream<tcp::socket&> tls(sock, *tlsCtx);
    boost::system::error_code ec;
    co_await tls.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string subject;
    if (X509* peer = SSL_get1_peer_certificate(tls.native_handle())) {
      subject = SubjectLine(peer);
      X509_free(peer);
    }
    co_await Serve(tls, sock, connId, subject);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      int id = ++owner->conns_;
      asio::co_spawn(ioc, Session(std::move(sock), id), asio::detached);
    }
  }
};

TestServer::TestServer(Options o, Handler h) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->handler = std::move(h);
  tls_ = o.Tls;
  if (o.Tls) {
    impl_->tlsCtx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tlsCtx->use_certificate_chain(asio::buffer(o.Cert->CertPem));
    impl_->tlsCtx->use_private_key(asio::buffer(o.Cert->KeyPem), ssl::context::pem);
    if (o.ClientCa) {
      impl_->tlsCtx->add_certificate_authority(asio::buffer(o.ClientCa->Ca().CertPem));
      impl_->tlsCtx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TestServer::~TestServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string TestServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TestServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

std::vector<std::string> GzipPieces(const std::vector<std::string>& pieces) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::string> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string in = pieces[i];
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    std::string chunk;
    int flush = i + 1 == pieces.size() ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      char buf[4096];
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      int rc = deflate(&zs, flush);
      chunk.append(buf, sizeof buf - zs.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_out != 0 && zs.avail_in == 0)) break;
    }
    out.push_back(std::move(chunk));
  }
  deflateEnd(&zs);
  return out;
}

}  // namespace tvtest
