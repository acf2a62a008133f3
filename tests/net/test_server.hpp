// An HTTP/1.1 test server on a loopback port, plain or TLS (optionally
// requiring a client certificate), running on its own thread. A handler
// turns each request into a Reply that says how the answer goes on the
// wire: content-length, chunked piece by piece, until close, reset in the
// middle, or left hanging.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/fields.hpp>

#include "support/certs.hpp"

namespace tvtest {

struct SeenRequest {
  std::string Method;
  std::string Target;
  boost::beast::http::fields Header;
  std::string Body;
  std::string ClientSubject;  // of the client certificate, if one was presented
  int Conn = 0;               // which accepted connection carried it (1, 2, ...)
};

struct Reply {
  enum class Framing { Length, Chunked, UntilClose };
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  Framing Mode = Framing::Length;
  // The body, written piece by piece (one chunk each when chunked).
  std::vector<std::string> Pieces;
  std::chrono::milliseconds PieceDelay{0};
  // Stop after the pieces without ending the body, until the client goes.
  bool Hang = false;
  // Reset the connection after the pieces (instead of ending the body).
  bool Reset = false;
  // Close the connection after a whole answer that announced nothing of it
  // (FIN, without a TLS close_notify): a server dropping an idle keep-alive
  // connection.
  bool CloseAfter = false;

  static Reply Text(std::string body, int status = 200) {
    Reply r;
    r.Status = status;
    r.Pieces = {std::move(body)};
    return r;
  }
  static Reply Redirect(int status, std::string location) {
    Reply r;
    r.Status = status;
    r.Headers = {{"Location", std::move(location)}};
    return r;
  }
};

using Handler = std::function<Reply(const SeenRequest&)>;

class TestServer {
 public:
  struct Options {
    bool Tls = false;
    const CertKey* Cert = nullptr;  // server certificate (TLS)
    const TestCA* ClientCa = nullptr;  // when set, a client certificate from it is required
  };
  TestServer(Options o, Handler h);
  explicit TestServer(Handler h) : TestServer(Options{}, std::move(h)) {}
  ~TestServer();

  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const;
  int Connections() const { return conns_.load(); }
  std::vector<SeenRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  std::atomic<int> conns_{0};
  friend struct Impl;
};

// gzip of the pieces, each ended with a sync flush so that it can be
// inflated on its own as it arrives; the last one also ends the stream.
std::vector<std::string> GzipPieces(const std::vector<std::string>& pieces);

}  // namespace tvtest
