// CONNECT tunnels: a TCP connection to the target (directly or through the
// corporate proxy) and two copy directions over the client's connection.
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/version.hpp>

#include "base/format.hpp"
#include "proxy/handler.hpp"

namespace tv::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Copy buffers are taken only while data flows and go back to a shared
// free list, so an idle tunnel holds none.
constexpr size_t kCopyBuffer = 32 * 1024;
constexpr size_t kMaxFreeBuffers = 128;

class BufferPool {
 public:
  std::unique_ptr<char[]> Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<char[]>(kCopyBuffer);
  }
  void Put(std::unique_ptr<char[]> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxFreeBuffers) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool& Pool() {
  static BufferPool pool;
  return pool;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return Sprintf("[%s]:%d", ep.address().to_string(), ep.port());
  return Sprintf("%s:%d", ep.address().to_string(), ep.port());
}

Error SockError(std::string_view op, const tcp::socket& s, const error_code& ec) {
  error_code ig;
  std::string text = Sprintf("%s tcp %s->%s: %s", op, EndpointText(s.local_endpoint(ig)),
                             EndpointText(s.remote_endpoint(ig)), lowerFirst(ec.message()));
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return Error::New(text, ErrorKind::ConnReset);
  if (ec == asio::error::operation_aborted) return Error::New(text, ErrorKind::Cancelled);
  return Error::FromCode(ec, text);
}

// Copies src to dst until src ends or a write fails; none at end of stream.
asio::awaitable<Status> copyDirection(tcp::socket& src, tcp::socket& dst) {
  for (;;) {
    error_code ec;
    co_await src.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(SockError("read", src, ec));
    auto buf = Pool().Get();
    struct Back {
      std::unique_ptr<char[]>& b;
      ~Back() { Pool().Put(std::move(b)); }
    } back{buf};
    // Drain what is there without waiting, then wait again without a buffer.
    for (;;) {
      size_t n = src.read_some(asio::buffer(buf.get(), kCopyBuffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::eof) co_return Status{};
      if (ec) co_return Fail(SockError("read", src, ec));
      co_await asio::async_write(dst, asio::buffer(buf.get(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Fail(SockError("write", dst, ec));
      if (n < kCopyBuffer) break;
    }
  }
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connectToDownstream(std::string hostPort, Context::Ptr ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || (hostPort.front() == '[' && hostPort.back() == ']')) {
    co_return Fail(Sprintf("address %s: missing port in address", hostPort));
  }
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos && hostPort.front() != '[') {
    co_return Fail(Sprintf("address %s: too many colons in address", hostPort));
  }
  tcp::resolver resolver(ex);
  error_code ec;
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(Sprintf("dial tcp: lookup %s: %s", hostPort, lowerFirst(ec.message())));
  tcp::socket sock(ex);
  if (ctx) {
    auto which = co_await (asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec)) ||
                           ctx->Wait());
    if (which.index() == 1) co_return Fail(Sprintf("dial tcp %s: operation was canceled", hostPort), ErrorKind::Cancelled);
  } else {
    co_await asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return Fail(Sprintf("dial tcp %s: connect: %s", hostPort, lowerFirst(ec.message())));
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  co_return std::move(sock);
}

asio::awaitable<Result<tcp::socket>> proxy::connectToDownstream(net::ServerRequest& r) {
  std::string target = r.Host.empty() ? std::string(r.Url.encoded_host_and_port()) : r.Host;
  if (!httpProxy) co_return co_await tv::proxy::connectToDownstream(target, r.Ctx);

  std::string proxyHost(httpProxy->encoded_host_and_port());
  if (!httpProxy->has_port()) {
    // A proxy URL without a port means the scheme's default port.
    proxyHost += httpProxy->scheme() == "https" ? ":443" : ":80";
  }
  auto conn = co_await tv::proxy::connectToDownstream(proxyHost, r.Ctx);
  if (!conn) {
    logger_->Error().Msgf("error connecting to the proxy, %s", conn.error().Text());
    co_return Fail(conn.error());
  }
  if (!proxyAuthZHeader.empty()) r.Header.insert(http::field::proxy_authorization, proxyAuthZHeader);

  std::string head = Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", target, target);
  auto ua = r.Header.find(http::field::user_agent);
  head += "User-Agent: ";
  head += ua != r.Header.end() ? std::string(ua->value()) : std::string(BOOST_BEAST_VERSION_STRING);
  head += "\r\n";
  for (const auto& f : r.Header) {
    auto name = f.name_string();
    if (boost::beast::iequals(name, "User-Agent") || boost::beast::iequals(name, "Content-Length") ||
        boost::beast::iequals(name, "Transfer-Encoding") || boost::beast::iequals(name, "Trailer")) {
      continue;
    }
    head += CanonicalHeaderKey(name);
    head += ": ";
    for (char c : f.value()) head += (c == '\r' || c == '\n') ? ' ' : c;
    head += "\r\n";
  }
  head += "\r\n";
  error_code ec;
  co_await asio::async_write(*conn, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(SockError("write", *conn, ec));
  co_return std::move(*conn);
}

asio::awaitable<Status> biTunnel(tcp::socket& client, tcp::socket& down, std::string early) {
  error_code ec;
  client.non_blocking(true, ec);
  down.non_blocking(true, ec);
  int seq = 0;
  int upOrder = 0, downOrder = 0;
  Status upResult, downResult;
  auto up = [&]() -> asio::awaitable<void> {
    if (!early.empty()) {
      error_code wec;
      co_await asio::async_write(down, asio::buffer(early), asio::redirect_error(asio::use_awaitable, wec));
      std::string().swap(early);
      if (wec) {
        upResult = Fail(SockError("write", down, wec));
        upOrder = ++seq;
        co_return;
      }
    }
    upResult = co_await copyDirection(client, down);
    upOrder = ++seq;
  };
  auto downward = [&]() -> asio::awaitable<void> {
    downResult = co_await copyDirection(down, client);
    downOrder = ++seq;
  };
  co_await (up() && downward());
  co_return upOrder > downOrder ? upResult : downResult;
}

asio::awaitable<Status> proxy::handleConnectReq(net::ResponseWriter& w, net::ServerRequest& r) {
  auto down = co_await connectToDownstream(r);
  if (!down) co_return Fail(down.error());
  struct CloseDown {
    tcp::socket& s;
    ~CloseDown() {
      error_code ec;
      s.close(ec);
    }
  } closeDown{*down};
  if (!httpProxy) w.WriteHeader(200);
  auto client = co_await w.Hijack();
  if (!client) {
    logger_->Error().Msgf("hijacked error: %s", client.error().Text());
    co_return Fail(client.error());
  }
  auto result = co_await biTunnel(*client, *down, w.Buffered());
  if (!result) {
    if (result.error().Is(ErrorKind::ConnReset)) {
      logger_->Debug().Msgf("This is connection reset by peer error: %q", result.error().Text());
    } else {
      logger_->Error().Msgf("error in the bitunnel, %s", result.error().Text());
    }
  }
  error_code ec;
  client->close(ec);
  co_return result;
}

}  // namespace tv::proxy
