// The outbound client's parts as its files share them: a pooled connection,
// the parser, cancellation and error helpers, and the client itself. Not for
// use outside src/net/.
#pragma once
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/dial.hpp"
#include "net/http.hpp"
#include "net/proxy_env.hpp"
#include "net/http_parser.hpp"
#include "net/tls_stream.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxResponseHeaderBytes = 1 << 20;
// A pooled connection idle for less than this is reused without checking
// whether its server closed it, when a failure could be retried (Get).
constexpr auto kUncheckedReuse = std::chrono::seconds(1);
// While the pool holds connections it is looked over this often, so that
// those the server closed are released even when no request comes.
constexpr auto kIdleCheckEvery = std::chrono::seconds(2);

using Parser = ResponseParser;

// A request body up to this size is encrypted and sent with the head in one
// go, without a frame of its own; a larger one in steps.
constexpr size_t kWriteNowMax = 16 << 10;

// A TCP connection, optionally wrapped in TLS, with the buffers it reuses
// from one request to the next.
struct ClientConn {
  explicit ClientConn(tcp::socket s) : sock(std::move(s)) {}

  tcp::socket sock;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  std::string wbuf;
  std::string key;      // the route: destination, proxy and its credentials
  std::string poolKey;  // the route on the event loop the socket belongs to
  std::string local, remote;  // endpoint texts for error messages
  Clock::time_point idleSince;

  bool sessionSaved = false;

  std::mutex mu;  // guards the fields below against timer and cancellation callbacks
  bool closed = false;
  uint64_t gen = 0;

  void Close();
  // Called from any thread when a request's context ends: shutting the
  // socket down makes the pending and every later read or write fail at
  // once, without racing the owner for the descriptor.
  void Abort(uint64_t g);
  uint64_t Generation() {
    std::lock_guard lk(mu);
    return gen;
  }
  void NextGeneration() {
    std::lock_guard lk(mu);
    ++gen;
  }
  // A pooled connection whose peer has closed (or, for plain connections,
  // sent something unasked) must not be reused.
  bool LooksDead();
};

// Reading an answer (body.cpp). ReadParsed does what
// Beast's http::async_read_some does, or with wholeHead its
// http::async_read_header: it parses what the buffer holds and reads while
// the parser needs more (or, with wholeHead, until the head is whole).
asio::awaitable<void> ReadParsed(ClientConn& c, ResponseParser& p, error_code& ec, bool wholeHead = false);

// Aborts a connection's I/O when a context ends, for as long as it is armed.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  // Hands an armed hook over (from the exchange to its body) without
  // disarming it in between.
  CancelHook(CancelHook&& o) noexcept
      : ctx_(std::move(o.ctx_)), conn_(std::exchange(o.conn_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  CancelHook& operator=(CancelHook&&) = delete;
  ~CancelHook() { Disarm(); }

  void Arm(const Context::Ptr& ctx, const std::shared_ptr<ClientConn>& conn) {
    Disarm();
    if (!ctx) return;
    ctx_ = ctx;
    conn_ = conn.get();
    uint64_t g = conn->Generation();
    id_ = ctx->OnCancel([w = std::weak_ptr<ClientConn>(conn), g] {
      if (auto c = w.lock()) c->Abort(g);
    });
  }
  bool Armed() const { return ctx_ != nullptr; }
  void Disarm() {
    if (!ctx_) return;
    if (id_) ctx_->RemoveOnCancel(id_);
    // A callback already on its way must not touch the connection's next use.
    conn_->NextGeneration();
    ctx_.reset();
    conn_ = nullptr;
    id_ = 0;
  }

 private:
  Context::Ptr ctx_;
  ClientConn* conn_ = nullptr;
  uint64_t id_ = 0;
};

// Cancels a per-request timeout context when the last holder lets go, so
// that its timer does not outlive the exchange.
struct OwnedContext {
  Context::Ptr ctx;
  ~OwnedContext() {
    if (ctx) ctx->Cancel();
  }
};

// An I/O failure on an established connection, worded like "read tcp
// 127.0.0.1:5000->127.0.0.1:443: connection reset by peer".
inline Error StreamError(const ClientConn& c, std::string_view op, const error_code& ec, const Context::Ptr& ctx) {
  return SocketError(op, c.local, c.remote, ec, ctx);
}

using SessionPtr = std::shared_ptr<SSL_SESSION>;

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::any_io_executor ex, ClientOptions opts);
  ~ClientImpl() override;

  asio::awaitable<Result<Response>> Do(Request req) override;
  void CloseIdle() override;

  // Back to the pool, after a whole body (pool.cpp).
  void Put(std::shared_ptr<ClientConn> c);
  // The idle check's look at the pool: releases the connections past their
  // idle time and those their server has closed; false once the pool is
  // empty (the check stops until a connection comes back).
  bool CheckIdle();

 private:
  struct Route {
    Endpoint target;
    std::optional<boost::urls::url> proxy;
    Endpoint proxyEp;
    std::string proxyAuth;  // for the CONNECT, or for plain requests via the proxy
    std::string key;
  };

  // The request's exchanges: a hop's dial, write and read of the head, a
  // retry on a fresh connection, the redirects followed.
  // What DoFor keeps on the heap rather than in its frame: in the frame they
  // would make it too large for Asio to recycle (frames of up to about 1 KiB
  // are), and it would cost an aligned allocation of its own every time.
  struct Exchange {
    explicit Exchange(Request r) : req(std::move(r)) {}
    Request req;
    std::string initialHost;  // read at the first redirect, before the URL changes
    std::optional<Response> answer;  // the latest hop's
  };
  static asio::awaitable<Result<Response>> DoFor(std::shared_ptr<ClientImpl> self, std::unique_ptr<Exchange> x,
                                                 std::shared_ptr<OwnedContext> owned);
  Result<Route> RouteFor(const boost::urls::url& u);
  // A route with the pool key of an event loop.
  struct Routed {
    Route route;
    std::string poolKey;
  };
  // The route of u for requests on loop, from the routes of the last few
  // destinations when it is one of them: most requests go to a handful of
  // hosts, and working a route out reads the URL's host and port again.
  Result<std::shared_ptr<const Routed>> RoutedFor(const boost::urls::url& u, const asio::any_io_executor& loop);
  // An idle connection of the route, or null. retryable: the request is
  // sent once more on a fresh connection if this one fails before any
  // answer byte arrived.
  std::shared_ptr<ClientConn> Get(const std::string& key, bool retryable);
  // Connections stay on the event loop that made them: a request gets
  // sockets of its own loop, so its I/O never wakes another thread.
  asio::any_io_executor LoopOf(const asio::any_io_executor& current) const;
  static std::string PoolKey(const asio::any_io_executor& loop, const std::string& key);
  // A new connection to the route's first hop (dial.cpp).
  asio::awaitable<Result<std::shared_ptr<ClientConn>>> Dial(const Route& r, const Context::Ptr& ctx);
  // A new connection for a request, dialled and set up under its hook. Kept
  // out of DoFor, whose frame stays small enough to be recycled.
  asio::awaitable<Result<std::shared_ptr<ClientConn>>> Connect(const Route& route, const std::string& poolKey,
                                                               const Context::Ptr& ctx, CancelHook& hook);
  // The tunnel through the proxy and the TLS handshake a new connection needs.
  asio::awaitable<Status> Setup(const std::shared_ptr<ClientConn>& conn, const Route& r, const Context::Ptr& ctx);
  // tls.cpp.
  asio::awaitable<Status> HandshakeTls(const std::shared_ptr<ClientConn>& conn, const Endpoint& target,
                                       const Context::Ptr& ctx);
  void WriteHead(ClientConn& c, const Request& req, const Route& r, bool askGzip);
  // Makes room in a full pool: the connection idle the longest goes.
  void DropOldestLocked(std::vector<std::shared_ptr<ClientConn>>& drop);
  // Moves the connections past their idle time, and those their server has
  // closed, from the pool to drop.
  void SweepLocked(Clock::time_point now, std::vector<std::shared_ptr<ClientConn>>& drop);
  // Has the idle check look at the pool (CheckIdle) while it holds
  // connections.
  void StartIdleCheck();

  asio::any_io_executor ex_;
  ClientOptions opts_;
  std::once_flag tlsOnce_;
  std::shared_ptr<ssl::context> tls_;
  std::optional<Error> tlsErr_;
  ProxyEnv env_;
  struct RouteCacheEntry {
    const void* loop = nullptr;
    std::string scheme;
    std::string authority;
    std::shared_ptr<const Routed> routed;
  };
  std::mutex routeMu_;
  std::array<RouteCacheEntry, 8> routeCache_;
  size_t routeNext_ = 0;

  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<ClientConn>>> idle_;
  std::unordered_map<std::string, SessionPtr> sessions_;
  int idleCount_ = 0;  // connections in idle_
  Clock::time_point lastSweep_{};
  bool checking_ = false;  // the idle check looks at this pool
};

// The body of a response read straight from its connection, which goes back
// to the pool when the body was read whole and reusable is set (body.cpp).
// hook: armed for ctx and conn, or not armed.
std::unique_ptr<Body> NewConnBody(std::shared_ptr<ClientImpl> client, std::shared_ptr<ClientConn> conn,
                                  Context::Ptr ctx, std::shared_ptr<OwnedContext> owned, bool reusable,
                                  CancelHook hook);

}  // namespace tv::net
