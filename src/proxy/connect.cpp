// CONNECT tunnels: a TCP connection to the target (directly or through the
// corporate proxy) and two copy directions over the client's connection.
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/version.hpp>

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "base/conn.hpp"
#include "base/format.hpp"
#include "base/scope_exit.hpp"
#include "base/strings.hpp"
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

// One end of a tunnel with its addresses, taken while it is connected: a
// socket whose peer has gone has no remote address any more.
struct Side {
  explicit Side(tcp::socket& s) : sock(s) {
    error_code ig;
    local = EndpointText(s.local_endpoint(ig));
    remote = EndpointText(s.remote_endpoint(ig));
  }
  tcp::socket& sock;
  std::string local, remote;
};

Error SockError(std::string_view op, const Side& s, const error_code& ec) {
  std::string text = Sprintf("%s tcp %s->%s: %s", op, s.local, s.remote, LowerFirst(ec.message()));
  // Only a reset is the peer's ordinary way out; a write to a peer that
  // closed (broken pipe) is an error of the tunnel.
  if (ec == asio::error::connection_reset) return Error::New(text, ErrorKind::ConnReset);
  if (ec == asio::error::operation_aborted) return Error::New(text, ErrorKind::Cancelled);
  return Error::FromCode(ec, text);
}

// Kernel pipes for splice(2): bytes move from one socket to the other
// without passing through user space. Like the buffers, a pipe is held only
// while data flows and only empty pipes go back to the free list. Unlike a
// buffer a pipe is two descriptors: the free list keeps at most two per open
// tunnel (one per direction), so that once the tunnels have ended their
// pipes are closed rather than kept for good.
struct Pipe {
  int r = -1, w = -1;
};
constexpr int kPipeBytes = 256 * 1024;

class PipePool {
 public:
  void TunnelOpened() {
    std::lock_guard lk(mu_);
    ++tunnels_;
  }
  void TunnelClosed() {
    std::vector<Pipe> extra;
    {
      std::lock_guard lk(mu_);
      --tunnels_;
      while (free_.size() > LimitLocked()) {
        extra.push_back(free_.back());
        free_.pop_back();
      }
    }
    for (Pipe p : extra) Close(p);
  }
  std::optional<Pipe> Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        Pipe p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);  // best effort; 64 KiB otherwise
    return Pipe{fds[0], fds[1]};
  }
  void Put(Pipe p) {
    {
      std::lock_guard lk(mu_);
      if (free_.size() < LimitLocked()) {
        free_.push_back(p);
        return;
      }
    }
    Close(p);
  }
  static void Close(Pipe p) {
    ::close(p.r);
    ::close(p.w);
  }

 private:
  size_t LimitLocked() const { return std::min(kMaxFreeBuffers, 2 * tunnels_); }

  std::mutex mu_;
  std::vector<Pipe> free_;
  size_t tunnels_ = 0;
};

PipePool& Pipes() {
  static PipePool pool;
  return pool;
}

enum class Copied { Drained, Eof, Unsupported };

// Moves what src has now to dst through a pipe, waiting only for dst to
// take it. Unsupported when splice cannot be used here (nothing was moved).
asio::awaitable<Result<Copied>> spliceAvailable(Side& src, Side& dst) {
  // splice has no MSG_NOSIGNAL: a write to a closed peer must fail with EPIPE
  // rather than end the process.
  static const bool sigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipeIgnored;
  auto pipe = Pipes().Get();
  if (!pipe) co_return Copied::Unsupported;
  bool clean = true;  // the pipe holds no bytes
  ScopeExit back{[&pipe, &clean] {
    if (clean) Pipes().Put(*pipe);
    else PipePool::Close(*pipe);
  }};
  bool first = true;
  for (;;) {
    ssize_t n = ::splice(src.sock.native_handle(), nullptr, pipe->w, nullptr, kPipeBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return Copied::Eof;
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN) co_return Copied::Drained;
      if (err == EINTR) continue;
      if (first && (err == EINVAL || err == ENOSYS)) co_return Copied::Unsupported;
      co_return Fail(SockError("read", src, error_code(err, boost::system::system_category())));
    }
    first = false;
    clean = false;
    while (n > 0) {
      ssize_t m = ::splice(pipe->r, nullptr, dst.sock.native_handle(), nullptr, size_t(n), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
          error_code ec;
          co_await dst.sock.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return Fail(SockError("write", dst, ec));
          continue;
        }
        co_return Fail(SockError("write", dst, error_code(err, boost::system::system_category())));
      }
      n -= m;
    }
    clean = true;
  }
}

// Copies src to dst until src ends or a write fails; none at end of stream.
asio::awaitable<Status> copyDirection(Side& src, Side& dst) {
  bool useSplice = true;
  for (;;) {
    error_code ec;
    co_await src.sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(SockError("read", src, ec));
    if (useSplice) {
      auto r = co_await spliceAvailable(src, dst);
      if (!r) co_return Fail(r.error());
      if (*r == Copied::Eof) co_return Status{};
      if (*r == Copied::Drained) continue;
      useSplice = false;
    }
    auto buf = Pool().Get();
    ScopeExit back{[&buf] { Pool().Put(std::move(buf)); }};
    // Drain what is there without waiting, then wait again without a buffer.
    for (;;) {
      size_t n = src.sock.read_some(asio::buffer(buf.get(), kCopyBuffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::eof) co_return Status{};
      if (ec) co_return Fail(SockError("read", src, ec));
      co_await asio::async_write(dst.sock, asio::buffer(buf.get(), n), asio::redirect_error(asio::use_awaitable, ec));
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
  // The resolver would wrap a number beyond 65535 onto another port.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos && !ParsePort(port)) {
    co_return Fail(Sprintf("dial tcp: address %s: invalid port", port));
  }
  tcp::resolver resolver(ex);
  error_code ec;
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(Sprintf("dial tcp: lookup %s: %s", hostPort, LowerFirst(ec.message())));
  tcp::socket sock(ex);
  if (ctx) {
    auto which = co_await (asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec)) ||
                           ctx->Wait());
    if (which.index() == 1) co_return Fail(Sprintf("dial tcp %s: operation was canceled", hostPort), ErrorKind::Cancelled);
  } else {
    co_await asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return Fail(Sprintf("dial tcp %s: connect: %s", hostPort, LowerFirst(ec.message())));
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  co_return std::move(sock);
}

asio::awaitable<Result<tcp::socket>> proxy::connectToDownstream(net::ServerRequest& r) {
  std::string target = r.Host.empty() ? std::string(r.Url.encoded_host_and_port()) : r.Host;
  // The dial is not tied to the request: a client that half-closes after
  // its CONNECT still wants the tunnel. It ends when the system gives up.
  if (!httpProxy) co_return co_await tv::proxy::connectToDownstream(target, nullptr);

  std::string proxyHost(httpProxy->encoded_host_and_port());
  if (!httpProxy->has_port()) {
    // A proxy URL without a port means the scheme's default port.
    proxyHost += httpProxy->scheme() == "https" ? ":443" : ":80";
  }
  auto conn = co_await tv::proxy::connectToDownstream(proxyHost, nullptr);
  if (!conn) {
    logger_->Error().Msgf("error connecting to the proxy, %s", conn.error().Text());
    co_return Fail(conn.error());
  }
  if (!proxyAuthZHeader.empty()) r.Header.insert(http::field::proxy_authorization, proxyAuthZHeader);

  std::string head = net::StartConnectHead(target);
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
  if (ec) co_return Fail(SockError("write", Side(*conn), ec));
  co_return std::move(*conn);
}

asio::awaitable<Status> biTunnel(tcp::socket& client, tcp::socket& down, std::string early) {
  Pipes().TunnelOpened();
  ScopeExit closed{[] { Pipes().TunnelClosed(); }};
  error_code ec;
  client.non_blocking(true, ec);
  down.non_blocking(true, ec);
  Side clientSide(client), downSide(down);
  int seq = 0;
  int upOrder = 0, downOrder = 0;
  Status upResult, downResult;
  // A clean end of one direction is passed on as a half-close: the side it
  // was going to reads end of stream and may finish in turn (most servers
  // close when their input ends), while the other direction goes on. Without
  // it a client that has gone would leave both sockets held for as long as
  // the target waits. After a reset or another failure the tunnel can carry
  // nothing more: the other direction is stopped too instead of waiting,
  // perhaps for ever, on a silent peer. It then reports the failure that
  // broke the tunnel.
  std::optional<Status> broken;
  auto finish = [&](Status result, Status& slot, int& order, tcp::socket& to) {
    if (result) {
      error_code ig;
      to.shutdown(tcp::socket::shutdown_send, ig);  // the peer may have gone already
    } else {
      if (broken) {
        result = *broken;
      } else {
        broken = result;
        error_code ig;
        client.cancel(ig);
        down.cancel(ig);
      }
    }
    slot = std::move(result);
    order = ++seq;
  };
  auto up = [&]() -> asio::awaitable<void> {
    if (!early.empty()) {
      error_code wec;
      co_await asio::async_write(down, asio::buffer(early), asio::redirect_error(asio::use_awaitable, wec));
      std::string().swap(early);
      if (wec) {
        finish(Fail(SockError("write", downSide, wec)), upResult, upOrder, down);
        co_return;
      }
    }
    finish(co_await copyDirection(clientSide, downSide), upResult, upOrder, down);
  };
  auto downward = [&]() -> asio::awaitable<void> {
    finish(co_await copyDirection(downSide, clientSide), downResult, downOrder, client);
  };
  co_await (up() && downward());
  co_return upOrder > downOrder ? upResult : downResult;
}

asio::awaitable<Status> proxy::handleConnectReq(net::ResponseWriter& w, net::ServerRequest& r) {
  auto down = co_await connectToDownstream(r);
  if (!down) co_return Fail(down.error());
  ScopeExit closeDown{[&down] {
    error_code ec;
    down->close(ec);
  }};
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
