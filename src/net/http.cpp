// The outbound HTTP/1.1 client. One request at a time per connection;
// connections are kept per destination (and proxy) and handed back to the
// pool only after their response body was read to the end.
#include "net/http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <mutex>
#include <deque>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/url/parse.hpp>

#include "base/format.hpp"
#include "base/loops.hpp"
#include "net/proxy_env.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

// RawBody, defined before the client class, holds a shared pointer to the client so that it can
// hand its connection back. Its Finish calls Put and is therefore defined further down, once the
// class is complete.
class ClientImpl;

namespace {

// Given to the parser as its limit for one response head, 1,048,576 bytes; a longer head ends the
// read with an error.
constexpr size_t kMaxResponseHeaderBytes = 1 << 20;
// Do reads a redirect's body in pieces of up to 1024 bytes and stops once the total passes 4096,
// so with full pieces it stops after the fifth, at 5120 bytes.
constexpr size_t kRedirectDrainBytes = 4 << 10;
constexpr const char* kUserAgent = "tolvane/" TOLVANE_VERSION;

using Clock = std::chrono::steady_clock;
// Beast's response parser, except that a field a header map cannot hold
// (64 KiB or more, in the head or in a chunked body's trailer) ends the read
// with an error instead of throwing out of the read operation.
template <class BodyT>
class GuardedResponseParser final : public bhttp::response_parser<BodyT> {
  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     error_code& ec) override {
    // A name or value of 65,533 bytes passes (65,533 + 2 = 65,535 = 0xffff); one of 65,534 is
    // refused. The test must come before the insert, because an exception there would leave
    // through the read operation.
    if (nameString.size() + 2 > 0xffff || value.size() + 2 > 0xffff) {
      ec = bhttp::error::header_limit;
      return;
    }
    this->get().insert(name, nameString, value);
  }
};
using Parser = GuardedResponseParser<bhttp::buffer_body>;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// "Get", "Post": how an operation is named in error texts.
std::string MethodOp(std::string_view m) {
  // The first letter stays as given and the rest is lowered: "POST" becomes "Post", "DELETE"
  // becomes "Delete". An empty method gives an empty text, which matters because Do builds this
  // name before Validate has refused such a method.
  std::string out(m);
  for (size_t i = 1; i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// The URL as shown in error texts, with any password masked.
std::string RedactedUrl(const boost::urls::url& u) {
  if (!u.has_password()) return std::string(u.buffer());
  // The mask is set on a copy, since the caller's URL is still the one the request is made from.
  boost::urls::url c = u;
  c.set_password("xxxxx");
  return std::string(c.buffer());
}

bool IsTokenChar(char c) {
  // The cast matters: isalnum is undefined for a negative value, which a byte above 0x7f is where
  // char is signed.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  // An empty text is no token, so Validate refuses a request without a method or with a nameless
  // field.
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool IsValidHeaderValue(std::string_view s) {
  // WriteHead copies values into the head byte for byte, so a CR or LF inside one would end its
  // line early and turn the rest into further fields. An empty value passes.
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Asked when a pooled connection fails before answering: the server may have acted on the request
// already, so RoundTrip sends it again just for methods whose repetition has the same effect as
// one sending. The comparison is case-sensitive, and POST and PATCH are not on the list.
bool IsIdempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// The parts of a URL a connection is made from.
struct Endpoint {
  bool https = false;
  std::string host;       // address or name, IPv6 without brackets
  std::string port;       // explicit or the scheme's default
  std::string authority;  // host[:port] as written, IPv6 in brackets
  bool ipLiteral = false;
};

// Splits a URL into what dialling, TLS and the pool key need. Anything but http and https fails,
// as does a URL without a host. RouteFor uses it for the destination and for the proxy alike.
Result<Endpoint> EndpointOf(boost::urls::url_view u) {
  Endpoint e;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") e.https = true;
  else if (scheme != "http") return Fail(Sprintf("unsupported protocol scheme %q", scheme));
  if (u.encoded_host().empty()) return Fail("no Host in request URL");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      e.host = u.host_ipv4_address().to_string();
      // The flag spares DialTcp a lookup, and makes HandshakeTls leave out the server name and
      // check the certificate against an address instead of a name.
      e.ipLiteral = true;
      break;
    case boost::urls::host_type::ipv6:
      e.host = u.host_ipv6_address().to_string();
      e.ipLiteral = true;
      break;
    default:
      e.host = u.host_address();
      break;
  }
  e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (e.https ? "443" : "80");
  e.authority = std::string(u.encoded_host_and_port());
  if (!u.has_port()) e.authority += ":" + e.port;
  return e;
}

std::string HostPort(const std::string& host, const std::string& port) {
  // A colon in the host can only come from an IPv6 address here, so "::1" and "443" give
  // "[::1]:443", where the port can still be told from the address.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// A TCP connection, optionally wrapped in TLS, with the buffers it reuses
// from one request to the next.
struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : sock(ex) {}

  // The TLS stream below refers to this socket and does not own it. The socket must stay declared
  // first, so that it is destroyed last.
  tcp::socket sock;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  // Bytes read from the connection but not yet parsed. They carry over from one head to the next,
  // as after an interim answer; a connection goes back to the pool only with this buffer empty.
  beast::flat_buffer buf;
  // Made anew for each response head, since a Beast parser reads one message. RawBody goes on with
  // the same parser for the body and drops it before the connection is pooled.
  std::optional<Parser> parser;
  std::string wbuf;
  std::string key;      // the route: destination, proxy and its credentials
  // Idle connections are filed under this text, TLS sessions under key: a session may be resumed
  // from another event loop, while a socket stays on its own.
  std::string poolKey;  // the route on the event loop the socket belongs to
  std::string local, remote;  // endpoint texts for error messages
  Clock::time_point idleSince;

  bool sessionSaved = false;

  std::mutex mu;  // guards the fields below against timer and cancellation callbacks
  bool closed = false;
  // True while the handshake timer may shut the socket down. HandshakeTls clears it under the
  // lock, so a timer callback that runs late finds nothing to do.
  bool handshaking = false;
  // Numbers the uses of this connection. A cancellation callback remembers the number it was armed
  // with, and Abort ignores it once the number has moved on.
  uint64_t gen = 0;

  void Close() {
    std::lock_guard lk(mu);
    // Set under the same lock as the close: after it, neither Abort nor the handshake timer
    // touches the descriptor, whose number the system may already have given to another socket.
    closed = true;
    error_code ec;
    sock.close(ec);
  }
  // Called from any thread when a request's context ends: shutting the
  // socket down makes the pending and every later read or write fail at
  // once, without racing the owner for the descriptor.
  void Abort(uint64_t g) {
    std::lock_guard lk(mu);
    // A shutdown rather than a close: the descriptor stays with the connection, and its owner
    // closes it after seeing the I/O fail.
    if (!closed && gen == g) ::shutdown(sock.native_handle(), SHUT_RDWR);
  }
  uint64_t Generation() {
    std::lock_guard lk(mu);
    return gen;
  }
  void NextGeneration() {
    std::lock_guard lk(mu);
    ++gen;
  }
  // A pooled connection whose peer has closed (or, for plain connections,
  // sent something unasked) must not be reused. The end of the peer's
  // stream shows even behind unread bytes (a TLS close_notify).
  bool LooksDead() {
    char b;
    // Peeking leaves a waiting byte in place for the next real read, and MSG_DONTWAIT makes an
    // idle connection answer at once with EAGAIN, which is the healthy case. A result of 0 means
    // the peer has ended its stream.
    ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    if (!tls) return true;
    // TLS peers send session tickets after the handshake, so unread bytes
    // alone say nothing; whether the stream ended behind them does.
    pollfd p{sock.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
};

// Runs f on the TLS stream if there is one, else on the bare socket, so callers write each read or
// write once. f must compile for both stream types and return the same type for each, as the
// return type is deduced from both branches.
template <class F>
auto OnStream(Conn& c, F&& f) {
  if (c.tls) return f(*c.tls);
  return f(c.sock);
}

// Aborts a connection's I/O when a context ends, for as long as it is armed.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { Disarm(); }

  // Binds one context to one use of the connection. Without a context there is nothing to arm, and
  // Disarm then does nothing. The hook keeps a plain pointer, so the connection must outlive the
  // arming; the callback holds a weak one and does not prolong its life.
  void Arm(const Context::Ptr& ctx, const std::shared_ptr<Conn>& conn) {
    Disarm();
    if (!ctx) return;
    ctx_ = ctx;
    conn_ = conn.get();
    // Read before the callback is registered, so that the callback carries the number of this use.
    // If Disarm raises it from 4 to 5, a late callback calls Abort(4), which does nothing.
    uint64_t g = conn->Generation();
    id_ = ctx->OnCancel([w = std::weak_ptr<Conn>(conn), g] {
      if (auto c = w.lock()) c->Abort(g);
    });
  }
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
  Conn* conn_ = nullptr;
  uint64_t id_ = 0;
};

// Cancels a per-request timeout context when the last holder lets go, so
// that its timer does not outlive the exchange.
struct OwnedContext {
  Context::Ptr ctx;
  // Do and the RawBody of the answer share this holder, so the time limit also covers reading the
  // body and ends when the body is finished or closed.
  ~OwnedContext() {
    if (ctx) ctx->Cancel();
  }
};

Error ContextError(const Context::Ptr& ctx) {
  // Falls back to a plain cancellation when the context gives no error of its own, so callers get
  // an error in either case.
  auto e = ctx->Err();
  return e ? *e : Error::New("context canceled", ErrorKind::Cancelled);
}

bool IsResetCode(const error_code& ec) {
  // The same loss shows differently by direction: a read tends to see a reset, a write a broken
  // pipe. Both are reported with the kind ConnReset.
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

std::string OpenSslReason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL has no text for some codes and returns null; the general message below then takes
    // over.
    const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (r) return r;
  }
  if (ec == ssl::error::stream_truncated) return "unexpected EOF";
  return LowerFirst(ec.message());
}

// An I/O failure on an established connection, worded like "read tcp
// 127.0.0.1:5000->127.0.0.1:443: connection reset by peer".
Error IoError(const Conn& c, std::string_view op, const error_code& ec, const Context::Ptr& ctx) {
  // Must come first: a context that ends shuts the socket down, and the failure seen here would
  // then read as an EOF or a broken pipe instead of a cancellation or timeout.
  if (ctx && ctx->Done()) return ContextError(ctx);
  if (IsResetCode(ec))
    return Error::New(Sprintf("%s tcp %s->%s: connection reset by peer", op, c.local, c.remote),
                      ErrorKind::ConnReset);
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == ssl::error::stream_truncated)
    return Error::New("unexpected EOF");
  return Error::New(Sprintf("%s tcp %s->%s: %s", op, c.local, c.remote, OpenSslReason(ec)));
}

// The body of one response, read straight from its connection.
class RawBody final : public Body {
 public:
  RawBody(std::shared_ptr<ClientImpl> client, std::shared_ptr<Conn> conn, Context::Ptr ctx,
          std::shared_ptr<OwnedContext> owned, bool reusable)
      : client_(std::move(client)), conn_(std::move(conn)), ctx_(std::move(ctx)), owned_(std::move(owned)),
        reusable_(reusable) {
    // RoundTrip's own hook is disarmed before the body is made, so one hook at a time watches the
    // connection. A context that ended in between is noticed by the check at the top of Read's
    // loop.
    hook_.Arm(ctx_, conn_);
    // An answer without a body, such as one to HEAD or with Content-Length 0, is complete already.
    // Its connection may go to the pool right here, before the caller has read anything.
    if (conn_->parser->is_done()) Finish(true);
  }
  ~RawBody() override { Close(); }

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override;
  void Close() override {
    // A null conn_ marks a finished body, so closing twice, or closing after the end was read,
    // does nothing. Closing earlier gives up the connection, because unread body bytes would stand
    // before the next answer.
    if (conn_) Finish(false);
  }
  bool Done() const { return !conn_; }

 private:
  void Finish(bool complete);

  std::shared_ptr<ClientImpl> client_;
  std::shared_ptr<Conn> conn_;
  Context::Ptr ctx_;
  std::shared_ptr<OwnedContext> owned_;
  bool reusable_;
  CancelHook hook_;
  // Read returns either a count or an error. When both arrive at once the count goes out first and
  // the error waits here for the next call.
  std::optional<Error> pending_;  // an error that came together with data
};

// Inflates a gzip body as it arrives; concatenated members are read one
// after the other, as gzip tools do.
class GzipBody final : public Body {
 public:
  explicit GzipBody(std::unique_ptr<Body> raw) : raw_(std::move(raw)) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    zs_.next_in = Z_NULL;
    zs_.avail_in = 0;
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than its own
    // format. A failure is remembered in ok_, and Read reports it, since a constructor has no
    // result to return.
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    if (ok_) inflateEnd(&zs_);
  }
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override;
  void Close() override { raw_->Close(); }

 private:
  static constexpr size_t kInSize = 16 << 10;
  std::unique_ptr<Body> raw_;
  // zlib's internal state points back at this struct, so it must stay at one address for as long
  // as the stream is in use.
  z_stream zs_{};
  bool ok_ = false;
  std::unique_ptr<unsigned char[]> in_;
  bool started_ = false;     // some compressed input was seen
  bool memberDone_ = false;  // the last member ended; more may follow
  bool finished_ = false;
};

using SessionPtr = std::shared_ptr<SSL_SESSION>;

}  // namespace

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::any_io_executor ex, ClientOptions opts) : ex_(std::move(ex)), opts_(std::move(opts)) {
    // A context given in the options is used as it is; without one, HandshakeTls makes the default
    // on the first https connection.
    if (opts_.Tls) tls_ = opts_.Tls;
    if (opts_.Proxy.mode == ProxySetting::Mode::FromEnvironment) env_ = ProxyEnv::FromEnvironment();
    // A fixed proxy's credentials do not change, so they are encoded once here. Those of a proxy
    // from the environment are worked out per route in RouteFor.
    if (opts_.Proxy.mode == ProxySetting::Mode::Fixed) fixedAuth_ = BasicProxyAuthorization(opts_.Proxy.Url);
  }
  ~ClientImpl() override { CloseIdle(); }

  asio::awaitable<Result<Response>> Do(Request req) override;
  void CloseIdle() override {
    std::unordered_map<std::string, std::vector<std::shared_ptr<Conn>>> idle;
    {
      std::lock_guard lk(mu_);
      // The pool is emptied under the lock and the sockets are closed after it is released, so
      // other requests do not wait for the closing. Connections in use are not in idle_ and stay
      // open; they may be pooled again afterwards.
      idle.swap(idle_);
      idleCount_ = 0;
    }
    for (auto& [k, v] : idle)
      for (auto& c : v) c->Close();
  }

  void Put(std::shared_ptr<Conn> c);

 private:
  struct Route {
    Endpoint target;
    std::optional<boost::urls::url> proxy;
    Endpoint proxyEp;
    std::string proxyAuth;  // for the CONNECT, or for plain requests via the proxy
    // What two requests must have in common to share a connection. For example "h|example.com:80"
    // directly, or "s|", the proxy's authority, "|", its credentials, "|" and "example.com:443"
    // for a tunnel.
    std::string key;
  };

  Result<Route> RouteFor(const boost::urls::url& u);
  std::shared_ptr<Conn> Get(const std::string& key);
  // Connections stay on the event loop that made them: a request gets
  // sockets of its own loop, so its I/O never wakes another thread.
  asio::any_io_executor LoopOf(const asio::any_io_executor& current) const { return IsLoop(current) ? current : ex_; }
  static std::string PoolKey(const asio::any_io_executor& loop, const std::string& key) {
    // The address of the loop's execution context tells loops apart. Its raw bytes go in front of
    // the route, so the result is a lookup key and not a printable text.
    auto tag = reinterpret_cast<uintptr_t>(&asio::query(loop, asio::execution::context));
    std::string k(reinterpret_cast<const char*>(&tag), sizeof tag);
    k += key;
    return k;
  }
  asio::awaitable<Result<std::shared_ptr<Conn>>> DialTcp(const Route& r, const Context::Ptr& ctx);
  asio::awaitable<Status> Setup(const std::shared_ptr<Conn>& conn, const Route& r, const Context::Ptr& ctx);
  asio::awaitable<Status> HandshakeTls(const std::shared_ptr<Conn>& conn, const Endpoint& target,
                                       const Context::Ptr& ctx);
  asio::awaitable<Result<Response>> RoundTrip(const Request& req, const Context::Ptr& ctx,
                                              const std::shared_ptr<OwnedContext>& owned);
  Status WriteHead(Conn& c, const Request& req, const Route& r, bool askGzip);

  asio::any_io_executor ex_;
  ClientOptions opts_;
  std::once_flag tlsOnce_;
  std::shared_ptr<ssl::context> tls_;
  std::optional<Error> tlsErr_;
  ProxyEnv env_;
  std::string fixedAuth_;

  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Conn>>> idle_;
  std::unordered_map<std::string, SessionPtr> sessions_;
  // Must change with every connection put into or taken out of idle_, under mu_; the limit on the
  // whole pool is judged by it and not by counting.
  int idleCount_ = 0;  // connections in idle_
  Clock::time_point lastSweep_{};

  // Makes room in a full pool: the connection idle the longest goes.
  void DropOldestLocked(std::vector<std::shared_ptr<Conn>>& drop) {
    // Looks through the whole pool, whatever the route. A vector this empties stays in the map,
    // because Put holds a reference to one of the entries while it calls this; the sweep removes
    // empty ones later.
    std::vector<std::shared_ptr<Conn>>* from = nullptr;
    size_t at = 0;
    for (auto& [k, v] : idle_) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (!from || v[i]->idleSince < (*from)[at]->idleSince) {
          from = &v;
          at = i;
        }
      }
    }
    if (!from) return;
    drop.push_back(std::move((*from)[at]));
    from->erase(from->begin() + static_cast<std::ptrdiff_t>(at));
    --idleCount_;
  }
};

namespace {

void RawBody::Finish(bool complete) {
  // Comes before anything else: letting go of owned_ below may cancel the context, and a hook
  // still armed would then shut down a connection that is already back in the pool.
  hook_.Disarm();
  auto conn = std::move(conn_);
  conn_.reset();
  // Reuse needs all four: the body read to its end, the request not asking for a close, an answer
  // that allows keeping the connection, and no bytes left over, which would be taken for the start
  // of the next answer.
  if (complete && reusable_ && conn->parser->keep_alive() && conn->buf.size() == 0) {
    conn->parser.reset();
    client_->Put(std::move(conn));
  } else {
    conn->Close();
  }
  client_.reset();
  owned_.reset();
}

asio::awaitable<Result<size_t>> RawBody::Read(asio::mutable_buffer buf) {
  // Checked before conn_, which is already null by the time an error is waiting.
  if (pending_) {
    auto e = std::move(*pending_);
    pending_.reset();
    co_return Fail(std::move(e));
  }
  if (!conn_) co_return Fail("EOF", ErrorKind::EndOfStream);
  if (buf.size() == 0) co_return size_t{0};
  auto conn = conn_;  // stays alive across the suspension even if closed meanwhile
  Parser& p = *conn->parser;
  for (;;) {
    // Asked before each read, because the context may have ended while no read was pending.
    if (ctx_ && ctx_->Done()) {
      auto e = ContextError(ctx_);
      Finish(false);
      co_return Fail(std::move(e));
    }
    // buffer_body writes straight into the caller's memory. After the read, size holds the room
    // still free: of 1000 bytes offered with 300 left, n is 700.
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    p.get().body().more = true;
    error_code ec;
    co_await OnStream(*conn, [&](auto& s) {
      return bhttp::async_read_some(s, conn->buf, p, asio::redirect_error(asio::use_awaitable, ec));
    });
    size_t n = buf.size() - p.get().body().size;
    // Beast's way of saying that the caller's buffer is full while the body goes on. It is the
    // normal end of a step here and not a failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    // need_eof holds when neither a length nor chunking marks the end of the body. With either of
    // those, a stream cut short remains an error.
    if (ec == ssl::error::stream_truncated && p.need_eof()) {
      // A TLS peer that ends a read-until-close body without close_notify.
      error_code eofEc;
      p.put_eof(eofEc);
      ec = eofEc;
    }
    if (ec) {
      auto e = IoError(*conn, "read", ec, ctx_);
      Finish(false);
      if (n > 0) {
        pending_ = std::move(e);
        co_return n;
      }
      co_return Fail(std::move(e));
    }
    // Reaching the end gives the connection back at once, even when this call still returns data;
    // the next call finds conn_ null and reports the end.
    if (p.is_done()) {
      Finish(true);
      if (n > 0) co_return n;
      co_return Fail("EOF", ErrorKind::EndOfStream);
    }
    // With nothing for the caller yet, for instance when just a chunk header came in, the loop
    // reads on, so that 0 is returned for an empty buffer alone.
    if (n > 0) co_return n;
  }
}

asio::awaitable<Result<size_t>> GzipBody::Read(asio::mutable_buffer buf) {
  if (finished_) co_return Fail("EOF", ErrorKind::EndOfStream);
  if (!ok_) co_return Fail("gzip: cannot initialise the decompressor");
  if (buf.size() == 0) co_return size_t{0};
  // The input buffer is made on the first real read, so a body that is closed unread does not pay
  // for its 16 KiB.
  if (!in_) in_ = std::make_unique<unsigned char[]>(kInSize);
  for (;;) {
    if (zs_.avail_in == 0) {
      auto r = co_await raw_->Read(asio::buffer(in_.get(), kInSize));
      if (!r) {
        if (r.error().Is(ErrorKind::EndOfStream)) {
          // The end of the raw body is a proper end in two cases: there was no input at all, or
          // the last member was complete. Anywhere else the data stopped in the middle of a
          // member.
          if (!started_ || memberDone_) {
            finished_ = true;
            co_return Fail("EOF", ErrorKind::EndOfStream);
          }
          co_return Fail("gzip: unexpected EOF");
        }
        co_return Fail(r.error());
      }
      zs_.next_in = in_.get();
      zs_.avail_in = static_cast<uInt>(*r);
      started_ = true;
      if (zs_.avail_in == 0) continue;
    }
    // The reset waits until more input is there. Were it done as soon as a member ends, the end of
    // the raw body right behind it would look like a member cut short.
    if (memberDone_) {
      inflateReset(&zs_);
      memberDone_ = false;
    }
    zs_.next_out = static_cast<Bytef*>(buf.data());
    // zlib counts in 32 bits; without the cap a buffer of 4 GiB would be cast to a size of 0.
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    uInt before = zs_.avail_out;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t n = before - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      // Input may remain in the buffer at this point; the next round or the next call takes it as
      // the start of another member.
      memberDone_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs_.msg ? zs_.msg : "invalid data";
      raw_->Close();
      finished_ = true;
      co_return Fail("gzip: " + msg);
    }
    // No output can simply mean that the input was used up inside a header or block, which zlib
    // may report as Z_BUF_ERROR; the loop then fetches more.
    if (n > 0) co_return n;
  }
}

}  // namespace

// Takes over the raw body, and closing the result closes it. This is the way in for callers
// outside, as GzipBody itself is local to these sources.
std::unique_ptr<Body> NewGunzipBody(std::unique_ptr<Body> raw) { return std::make_unique<GzipBody>(std::move(raw)); }

namespace {

// Other 3xx answers, such as 300 or 304, go back to the caller as they are.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string HostOnly(boost::urls::url_view u) {
  std::string h = u.host_address();
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// Credentials go along a redirect only to the same host or its subdomains.
bool SameDomainOrSub(const std::string& dst, const std::string& initial) {
  if (dst == initial) return true;
  // The dot is what makes it a subdomain: with "example.com" as the first host, "api.example.com"
  // passes, while "badexample.com" fails on the "d" before the match. It works one way, so a
  // redirect from the subdomain up to its parent fails. Both names must be in lower case, as
  // HostOnly gives them.
  return dst.size() > initial.size() && dst.ends_with(initial) && dst[dst.size() - initial.size() - 1] == '.';
}

Status Validate(const Request& req) {
  if (!IsToken(req.Method)) return Fail(Sprintf("invalid method %q", req.Method));
  for (const auto& f : req.Header) {
    if (!IsToken(std::string(f.name_string()))) return Fail(Sprintf("invalid header field name %q", std::string(f.name_string())));
    if (!IsValidHeaderValue(f.value()))
      return Fail(Sprintf("invalid header field value for %q", std::string(f.name_string())));
  }
  // An empty Host passes, because WriteHead then uses the host of the URL.
  if (!IsValidHeaderValue(req.Host) || req.Host.find(' ') != std::string::npos)
    return Fail(Sprintf("invalid Host header %q", req.Host));
  return {};
}

}  // namespace

// Works out where to connect and under which key, without any I/O. Besides the destination's own
// errors it fails for a proxy that cannot be parsed into an endpoint or is itself https.
Result<ClientImpl::Route> ClientImpl::RouteFor(const boost::urls::url& u) {
  Route r;
  auto t = EndpointOf(u);
  if (!t) return Fail(t.error());
  r.target = std::move(*t);
  switch (opts_.Proxy.mode) {
    case ProxySetting::Mode::None:
      break;
    case ProxySetting::Mode::Fixed:
      r.proxy = opts_.Proxy.Url;
      r.proxyAuth = fixedAuth_;
      break;
    case ProxySetting::Mode::FromEnvironment: {
      auto p = env_.ProxyFor(u);
      if (!p) return Fail(p.error());
      r.proxy = std::move(*p);
      if (r.proxy) r.proxyAuth = BasicProxyAuthorization(*r.proxy);
      break;
    }
  }
  r.key.reserve(64);
  r.key += r.target.https ? "s|" : "h|";
  if (r.proxy) {
    auto pe = EndpointOf(*r.proxy);
    if (!pe) return Fail(Sprintf("proxy %q: %s", RedactedUrl(*r.proxy), pe.error().Text()));
    if (pe->https) return Fail(Sprintf("proxy %q: unsupported proxy scheme \"https\"", RedactedUrl(*r.proxy)));
    r.proxyEp = std::move(*pe);
    r.key += r.proxyEp.authority;
    r.key += '|';
    // The credentials are part of the key, so requests with different proxy logins do not share a
    // connection.
    r.key += r.proxyAuth;
    r.key += '|';
    // Plain requests through a proxy share its connections whatever the
    // destination; tunnels are per destination.
    if (r.target.https) r.key += r.target.authority;
  } else {
    r.key += r.target.authority;
  }
  return r;
}

std::shared_ptr<Conn> ClientImpl::Get(const std::string& key) {
  std::vector<std::shared_ptr<Conn>> stale;
  std::shared_ptr<Conn> found;
  auto now = Clock::now();
  {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& v = it->second;
    while (!v.empty()) {
      // The newest connection is taken first, being the least likely to have been closed by its
      // server; the older ones age towards their timeout. A timeout of zero or less turns the age
      // check off.
      auto c = std::move(v.back());
      v.pop_back();
      --idleCount_;
      if (opts_.IdleConnTimeout.count() > 0 && now - c->idleSince > opts_.IdleConnTimeout) {
        stale.push_back(std::move(c));
        continue;
      }
      found = std::move(c);
      break;
    }
  }
  for (auto& c : stale) c->Close();
  // The check makes system calls and so runs outside the lock. Each renewed call has taken at
  // least one connection out of the pool, so the repetition ends, at the latest with a null
  // result.
  if (found && found->LooksDead()) {
    found->Close();
    return Get(key);
  }
  return found;
}

void ClientImpl::Put(std::shared_ptr<Conn> c) {
  std::vector<std::shared_ptr<Conn>> drop;
  auto now = Clock::now();
  c->idleSince = now;
  SessionPtr session;
  // The session is fetched after a response and not right after the handshake, because TLS 1.3
  // servers send their tickets later, with the data. Once per connection is enough.
  if (c->tls && !c->sessionSaved) {
    c->sessionSaved = true;
    SSL_SESSION* s = SSL_get1_session(c->tls->native_handle());
    // SSL_get1_session hands out a reference of its own. The shared pointer takes it over together
    // with the function that frees it; a session that cannot be resumed is released at once.
    if (s && SSL_SESSION_is_resumable(s)) session = SessionPtr(s, SSL_SESSION_free);
    else if (s) SSL_SESSION_free(s);
  }
  {
    std::lock_guard lk(mu_);
    if (session) sessions_[c->key] = session;
    auto& v = idle_[c->poolKey];
    // The limit per route is tested before the one for the whole pool, so a connection with no
    // place on its own route does not push out another route's. A limit of 0 or less keeps
    // nothing: 0 >= 0 already holds for the first.
    if (static_cast<int>(v.size()) >= std::max(opts_.MaxIdleConnsPerHost, 0)) {
      drop.push_back(std::move(c));
    } else {
      if (opts_.MaxIdleConns > 0 && idleCount_ >= opts_.MaxIdleConns) DropOldestLocked(drop);
      v.push_back(std::move(c));
      ++idleCount_;
    }
    // As the pool is used, at most once a second: connections past their
    // idle time, and those their server has closed meanwhile, are released
    // rather than held until a request happens to pick them.
    if (now - lastSweep_ > std::chrono::seconds(1)) {
      lastSweep_ = now;
      // May erase the very entry v refers to, so v must not be used from here on. The connection
      // just added is examined like the others.
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& conns = it->second;
        std::erase_if(conns, [&](std::shared_ptr<Conn>& x) {
          bool expired = opts_.IdleConnTimeout.count() > 0 && now - x->idleSince > opts_.IdleConnTimeout;
          if (!expired && !x->LooksDead()) return false;
          drop.push_back(std::move(x));
          --idleCount_;
          return true;
        });
        it = conns.empty() ? idle_.erase(it) : std::next(it);
      }
    }
  }
  // Closing waits until the lock is released, like in Get and CloseIdle.
  for (auto& x : drop) x->Close();
}

namespace {

// Races an operation against the context and an optional time limit.
// Returns 0 when the operation finished, 1 when the context ended first, 2
// when the time ran out.
asio::awaitable<void> SleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // The wait is cancelled whenever the other side of the race wins; taking the error here keeps
  // that from being thrown.
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

template <class Op>
asio::awaitable<int> Race(Op op, const Context::Ptr& ctx, std::chrono::nanoseconds limit) {
  // An ended context wins before the operation is even started.
  if (ctx && ctx->Done()) co_return 1;
  bool timed = limit.count() > 0;
  if (ctx && timed) {
    // The operator cancels the losers and waits until they have stopped, so what op refers to in
    // the caller is no longer used once Race returns. The index of the winner is the result as it
    // stands: 0, 1 or 2.
    auto r = co_await (std::move(op) || ctx->Wait() || SleepFor(limit));
    co_return static_cast<int>(r.index());
  }
  if (ctx) {
    auto r = co_await (std::move(op) || ctx->Wait());
    co_return static_cast<int>(r.index());
  }
  if (timed) {
    auto r = co_await (std::move(op) || SleepFor(limit));
    // Without a context the timer is the second entry, index 1, and has to be turned into the 2
    // that callers expect.
    co_return r.index() == 0 ? 0 : 2;
  }
  co_await std::move(op);
  co_return 0;
}

asio::awaitable<void> ConnectAll(tcp::socket& sock, const std::vector<tcp::endpoint>& eps, error_code& out) {
  // Stands when there is no endpoint to try; otherwise out holds the result of the last attempt.
  out = asio::error::host_not_found;
  for (const auto& ep : eps) {
    error_code ec;
    // A failed attempt leaves the socket open for its address family, so it is closed before the
    // next address, which may be of the other family.
    if (sock.is_open()) sock.close(ec);
    co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    out = ec;
    if (!ec) co_return;
  }
}

asio::awaitable<void> ResolveInto(tcp::resolver& res, const std::string& host, const std::string& port,
                                  std::vector<tcp::endpoint>& eps, error_code& out) {
  auto results = co_await res.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, out));
  if (!out)
    for (const auto& r : results) eps.push_back(r.endpoint());
}

std::string EndpointText(const tcp::endpoint& ep) {
  return HostPort(ep.address().to_string(), std::to_string(ep.port()));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Conn>>> ClientImpl::DialTcp(const Route& r, const Context::Ptr& ctx) {
  // With a proxy the TCP connection goes to the proxy even for https; Setup then asks it for a
  // tunnel to the destination.
  const Endpoint& to = r.proxy ? r.proxyEp : r.target;
  const std::string prefix = r.proxy ? "proxyconnect tcp: " : "";
  std::vector<tcp::endpoint> eps;
  if (to.ipLiteral) {
    error_code ec;
    auto addr = asio::ip::make_address(to.host, ec);
    unsigned long port = std::strtoul(to.port.c_str(), nullptr, 10);
    // strtoul gives 0 for a text without leading digits, and 70000 would be cut to a wrong port by
    // the cast below; both are refused here.
    if (ec || port == 0 || port > 65535)
      co_return Fail(Sprintf("%sdial tcp %s: invalid address", prefix, HostPort(to.host, to.port)));
    eps.emplace_back(addr, static_cast<unsigned short>(port));
  } else {
    tcp::resolver res(co_await asio::this_coro::executor);
    error_code ec;
    // The lookup has no limit of its own, just the context's. ConnectTimeout starts with the
    // connecting and covers all addresses together.
    int who = co_await Race(ResolveInto(res, to.host, to.port, eps, ec), ctx, std::chrono::nanoseconds(0));
    if (who == 1) co_return Fail(ContextError(ctx));
    if (ec || eps.empty())
      co_return Fail(Sprintf("%sdial tcp: lookup %s: %s", prefix, to.host,
                             ec ? LowerFirst(ec.message()) : std::string("no such host")));
  }
  auto loop = LoopOf(co_await asio::this_coro::executor);
  // The socket is made on the loop that RoundTrip also puts into the pool key, so that a later
  // request finds it on its own loop.
  auto conn = std::make_shared<Conn>(loop);
  error_code ec;
  int who = co_await Race(ConnectAll(conn->sock, eps, ec), ctx, opts_.ConnectTimeout);
  if (who == 1) co_return Fail(ContextError(ctx));
  // A single endpoint is named by its address, which tells more; with several the message gives
  // the host and port that were asked for.
  std::string where = eps.size() == 1 ? EndpointText(eps.front()) : HostPort(to.host, to.port);
  if (who == 2) co_return Fail(Sprintf("%sdial tcp %s: i/o timeout", prefix, where), ErrorKind::Timeout);
  if (ec) co_return Fail(Sprintf("%sdial tcp %s: connect: %s", prefix, where, LowerFirst(ec.message())));
  // These options and endpoint texts are extras. If one fails, for instance because the peer has
  // already gone, the connection is still returned, and the first read or write shows the real
  // trouble.
  error_code ignored;
  conn->sock.set_option(tcp::no_delay(true), ignored);
  conn->sock.set_option(asio::socket_base::keep_alive(true), ignored);
  auto le = conn->sock.local_endpoint(ignored);
  auto re = conn->sock.remote_endpoint(ignored);
  conn->local = EndpointText(le);
  conn->remote = EndpointText(re);
  conn->key = r.key;
  co_return conn;
}

asio::awaitable<Status> ClientImpl::HandshakeTls(const std::shared_ptr<Conn>& conn, const Endpoint& target,
                                                 const Context::Ptr& ctx) {
  Conn& c = *conn;
  // The default context (and with it OpenSSL's start-up) is made on the
  // first https connection: a client that only speaks plain http never pays.
  std::call_once(tlsOnce_, [this] {
    if (tls_) return;
    if (auto d = DefaultTlsContext()) tls_ = *d;
    else tlsErr_ = d.error();
  });
  if (!tls_) co_return Fail(tlsErr_ ? *tlsErr_ : Error::New("tls: no TLS configuration"));
  c.tls = std::make_unique<ssl::stream<tcp::socket&>>(c.sock, *tls_);
  SSL* ssl = c.tls->native_handle();
  // Keep the record buffers between requests: pooled connections are few
  // and busy, and releasing them costs two allocations per response.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  // The server name extension carries DNS names and not addresses. The name is the destination's,
  // even when the connection leads through a proxy.
  if (!target.ipLiteral) SSL_set_tlsext_host_name(ssl, target.host.c_str());
  if (opts_.InsecureSkipVerify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Refuses certificates whose wildcard is only part of a label, like "w*.example.com";
    // "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = target.ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
    if (ok != 1) co_return Fail(Sprintf("tls: cannot verify host %q", target.host));
    // Set on the connection itself, so the peer is verified even if a context from the options did
    // not ask for it; that context's callback is kept.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl));
  }
  {
    std::lock_guard lk(mu_);
    // Must precede the handshake, which offers the session for resumption. OpenSSL takes its own
    // reference, so Put may replace the map entry later.
    if (auto it = sessions_.find(c.key); it != sessions_.end()) SSL_set_session(ssl, it->second.get());
  }
  error_code ec;
  std::shared_ptr<asio::steady_timer> timer;
  // Shared with the timer's callback, which may still run after this coroutine has returned.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  if (opts_.TlsHandshakeTimeout.count() > 0) {
    timer = std::make_shared<asio::steady_timer>(c.sock.get_executor(), opts_.TlsHandshakeTimeout);
    {
      std::lock_guard lk(c.mu);
      c.handshaking = true;
    }
    // Shutting the socket down from the timer ends the handshake at once.
    timer->async_wait([timedOut, w = std::weak_ptr<Conn>(conn)](error_code e) {
      auto c = w.lock();
      if (e || !c) return;
      std::lock_guard lk(c->mu);
      if (c->closed || !c->handshaking) return;
      timedOut->store(true);
      ::shutdown(c->sock.native_handle(), SHUT_RDWR);
    });
  }
  co_await c.tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (timer) {
    {
      std::lock_guard lk(c.mu);
      c.handshaking = false;
    }
    // Cancelling cannot call back a callback that is already queued; it will find handshaking
    // cleared above and leave the connection alone.
    timer->cancel();
  }
  // The order of the checks counts: both an ended context and the timer shut the socket down,
  // which OpenSSL reports as some broken stream. The cause is therefore looked for before ec is.
  if (ctx && ctx->Done()) co_return Fail(ContextError(ctx));
  if (timedOut->load()) co_return Fail("net/http: TLS handshake timeout", ErrorKind::Timeout);
  if (ec) {
    long v = SSL_get_verify_result(ssl);
    // A certificate that failed its check gives its own reason here, which says more than the
    // general handshake error.
    if (v != X509_V_OK)
      co_return Fail(Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v)));
    if (IsResetCode(ec) || ec == asio::error::eof || ec == ssl::error::stream_truncated)
      co_return Fail(Error::New(Sprintf("tls handshake with %s: connection closed by peer", c.remote),
                                ErrorKind::ConnReset));
    co_return Fail(Sprintf("tls handshake with %s: %s", c.remote, OpenSslReason(ec)));
  }
  co_return Status{};
}

asio::awaitable<Status> ClientImpl::Setup(const std::shared_ptr<Conn>& conn, const Route& r,
                                          const Context::Ptr& ctx) {
  Conn& c = *conn;
  // A plain connection is ready as soon as it is dialled, through a proxy as well: WriteHead then
  // addresses the proxy in the request itself.
  if (!r.target.https) co_return Status{};
  if (r.proxy) {
    // A tunnel through the proxy to the destination.
    c.wbuf.clear();
    c.wbuf += "CONNECT ";
    c.wbuf += r.target.authority;
    c.wbuf += " HTTP/1.1\r\nHost: ";
    c.wbuf += r.target.authority;
    c.wbuf += "\r\n";
    if (!r.proxyAuth.empty()) {
      c.wbuf += "Proxy-Authorization: ";
      c.wbuf += r.proxyAuth;
      c.wbuf += "\r\n";
    }
    c.wbuf += "\r\n";
    error_code ec;
    // Uses the bare socket, because TLS starts only behind the tunnel, with the destination and
    // not with the proxy.
    co_await asio::async_write(c.sock, asio::buffer(c.wbuf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      auto e = IoError(c, "write", ec, ctx);
      // A cancellation or timeout of the request is not the proxy's doing, so it goes up without
      // the prefix. Other errors get the prefix and keep their kind.
      if (ctx && ctx->Done()) co_return Fail(e);
      co_return Fail(Error::New("proxyconnect tcp: " + e.Text(), e.Kind()));
    }
    GuardedResponseParser<bhttp::empty_body> p;
    p.skip(true);  // the answer to CONNECT has no body
    co_await bhttp::async_read_header(c.sock, c.buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      auto e = IoError(c, "read", ec, ctx);
      if (ctx && ctx->Done()) co_return Fail(e);
      co_return Fail(Error::New("proxyconnect tcp: " + e.Text(), e.Kind()));
    }
    if (p.get().result_int() != 200) {
      co_return Fail(Sprintf("proxyconnect tcp: %d %s", p.get().result_int(), std::string(p.get().reason())));
    }
    // Reads of an answer look into this buffer first, so a byte left from the proxy's reply would
    // be taken for the beginning of the destination's first answer.
    c.buf.consume(c.buf.size());
  }
  auto s = co_await HandshakeTls(conn, r.target, ctx);
  if (!s) co_return s;
  co_return Status{};
}

Status ClientImpl::WriteHead(Conn& c, const Request& req, const Route& r, bool askGzip) {
  std::string& w = c.wbuf;
  w.clear();
  w += req.Method;
  w += ' ';
  bool viaProxyPlain = r.proxy && !r.target.https;
  if (viaProxyPlain) {
    // Absolute form, without user information or fragment.
    w += req.Url.scheme();
    w += "://";
    w += req.Url.encoded_host_and_port();
  }
  auto path = req.Url.encoded_path();
  if (path.empty()) w += '/';
  else w += path;
  if (req.Url.has_query()) {
    w += '?';
    w += req.Url.encoded_query();
  }
  w += " HTTP/1.1\r\nHost: ";
  if (!req.Host.empty()) w += req.Host;
  else w += req.Url.encoded_host_and_port();
  w += "\r\n";
  bool hasUserAgent = false, hasProxyAuth = false;
  for (const auto& f : req.Header) {
    auto name = f.name();
    // These three are written from the request's Host, URL and Body; copying the caller's as well
    // could send them twice or contradict the real length.
    if (name == bhttp::field::host || name == bhttp::field::content_length ||
        name == bhttp::field::transfer_encoding)
      continue;
    if (name == bhttp::field::user_agent) hasUserAgent = true;
    if (name == bhttp::field::proxy_authorization) hasProxyAuth = true;
    w += f.name_string();
    w += ": ";
    w += f.value();
    w += "\r\n";
  }
  if (!hasUserAgent) {
    w += "User-Agent: ";
    w += kUserAgent;
    w += "\r\n";
  }
  // An empty POST, PUT or PATCH still says "Content-Length: 0", so the server does not wait for a
  // body; an empty GET sends no length.
  if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    w += "Content-Length: ";
    w += std::to_string(req.Body.size());
    w += "\r\n";
  }
  if (askGzip) w += "Accept-Encoding: gzip\r\n";
  // For https the credentials went out with the CONNECT and must not reach the destination. A
  // value the caller set takes precedence over the proxy's own.
  if (viaProxyPlain && !hasProxyAuth && !r.proxyAuth.empty()) {
    w += "Proxy-Authorization: ";
    w += r.proxyAuth;
    w += "\r\n";
  }
  w += "\r\n";
  return {};
}

asio::awaitable<Result<Response>> ClientImpl::RoundTrip(const Request& req, const Context::Ptr& ctx,
                                                        const std::shared_ptr<OwnedContext>& owned) {
  auto route = RouteFor(req.Url);
  if (!route) co_return Fail(route.error());
  // Gzip is asked for, and undone, on the client's own account only. A caller who sets
  // Accept-Encoding gets the bytes as sent; a HEAD answer has nothing to inflate, and a range
  // would count bytes of the compressed form.
  bool askGzip = req.Header.find(bhttp::field::accept_encoding) == req.Header.end() && req.Method != "HEAD" &&
                 req.Header.find(bhttp::field::range) == req.Header.end();
  bool closeAfter = false;
  if (auto it = req.Header.find(bhttp::field::connection); it != req.Header.end())
    closeAfter = beast::iequals(it->value(), "close");

  const std::string poolKey = PoolKey(LoopOf(co_await asio::this_coro::executor), route->key);
  for (int attempt = 0;; ++attempt) {
    if (ctx && ctx->Done()) co_return Fail(ContextError(ctx));
    // Only the first attempt may take a pooled connection. The second dials a new one, for which
    // reused is false, so neither retry below applies again and the loop runs at most twice.
    std::shared_ptr<Conn> conn = attempt == 0 ? Get(poolKey) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto d = co_await DialTcp(*route, ctx);
      if (!d) co_return Fail(d.error());
      conn = std::move(*d);
      conn->poolKey = poolKey;
    }
    CancelHook hook;
    // Watches the set-up, the writing and the reading of the head; each way out below disarms it
    // before the connection is closed or passed on.
    hook.Arm(ctx, conn);
    if (!reused) {
      auto s = co_await Setup(conn, *route, ctx);
      if (!s) {
        hook.Disarm();
        conn->Close();
        co_return Fail(s.error());
      }
    }
    (void)WriteHead(*conn, req, *route, askGzip);
    error_code ec;
    // Head and body go out in one gathered write, without copying the body behind the head. Both
    // stay in place until the write is over.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(conn->wbuf), asio::buffer(req.Body)};
    co_await OnStream(*conn, [&](auto& s) {
      return asio::async_write(s, bufs, asio::redirect_error(asio::use_awaitable, ec));
    });
    if (ec) {
      auto e = IoError(*conn, "write", ec, ctx);
      hook.Disarm();
      conn->Close();
      // A pooled connection the server closed meanwhile: try a fresh one.
      if (reused && !(ctx && ctx->Done())) continue;
      co_return Fail(std::move(e));
    }
    bool gotSome = false;
    for (;;) {
      conn->parser.emplace();
      conn->parser->header_limit(kMaxResponseHeaderBytes);
      // Beast limits response bodies by default; here the caller reads piece by piece and decides
      // how much to take.
      conn->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      // The answer to HEAD may announce a length, but no body follows; without this the read would
      // wait for it.
      if (req.Method == "HEAD") conn->parser->skip(true);
      co_await OnStream(*conn, [&](auto& s) {
        return bhttp::async_read_header(s, conn->buf, *conn->parser, asio::redirect_error(asio::use_awaitable, ec));
      });
      // Collected over the interim answers, because each round replaces the parser. A connection
      // lost after a "100 Continue" thus counts as having answered, and the request is not sent
      // again.
      gotSome = gotSome || conn->parser->got_some();
      if (ec) break;
      int st = conn->parser->get().result_int();
      if (st >= 100 && st < 200 && st != 101) continue;  // interim answers
      break;
    }
    if (ec) {
      auto e = IoError(*conn, "read", ec, ctx);
      hook.Disarm();
      conn->Close();
      if (reused && !gotSome && IsIdempotent(req.Method) && !(ctx && ctx->Done())) continue;
      if (!gotSome && ec == bhttp::error::end_of_stream && !(ctx && ctx->Done()))
        co_return Fail("server closed the connection before answering");
      co_return Fail(std::move(e));
    }
    hook.Disarm();
    auto& msg = conn->parser->get();
    Response resp;
    resp.StatusCode = msg.result_int();
    resp.Reason = std::string(msg.reason());
    // Moves the fields out of the parser's message, so the code below looks at resp.Header. The
    // parser keeps its own notes on length and keep-alive, which the body still needs.
    resp.Header = std::move(static_cast<Headers&>(msg));
    bool gz = false;
    if (askGzip) {
      auto it = resp.Header.find(bhttp::field::content_encoding);
      gz = it != resp.Header.end() && beast::iequals(it->value(), "gzip");
    }
    // For an empty body the constructor may already pool the connection and drop the parser, so
    // msg must not be used from here on.
    auto raw = std::make_unique<RawBody>(shared_from_this(), conn, ctx, owned, !closeAfter);
    if (gz) {
      resp.Header.erase(bhttp::field::content_encoding);
      // The length counted the compressed bytes; ReadAll would otherwise take it for the size of
      // the text.
      resp.Header.erase(bhttp::field::content_length);
      resp.Uncompressed = true;
      resp.Body = std::make_unique<GzipBody>(std::move(raw));
    } else {
      resp.Body = std::move(raw);
    }
    co_return resp;
  }
}

asio::awaitable<Result<Response>> ClientImpl::Do(Request req) {
  // Keeps the client alive until the exchange is over, even if the caller drops its last pointer
  // meanwhile. The body returned holds a pointer of its own.
  auto self = shared_from_this();
  std::string op = MethodOp(req.Method);
  if (auto v = Validate(req); !v)
    co_return Fail(Error::New(Sprintf("%s %q: %s", op, RedactedUrl(req.Url), v.error().Text())));
  Context::Ptr ctx = req.Ctx;
  std::shared_ptr<OwnedContext> owned;
  if (opts_.Timeout.count() > 0) {
    owned = std::make_shared<OwnedContext>();
    // Awaited in a statement of its own: GCC 12 mishandles a ?: temporary
    // in an expression that also awaits.
    auto loop = LoopOf(co_await asio::this_coro::executor);
    // One limit for the whole exchange: it is set before the loop, so all redirects and the
    // reading of the final body share it. A context from the caller stays the parent and can end
    // the request sooner.
    owned->ctx = Context::WithTimeout(ctx ? ctx : Context::Background(), loop, opts_.Timeout);
    ctx = owned->ctx;
  }
  // Taken before the loop and kept, so each redirect is measured against the host the caller
  // addressed and not against the previous hop.
  const std::string initialHost = HostOnly(req.Url);
  for (int redirects = 0;;) {
    auto r = co_await RoundTrip(req, ctx, owned);
    if (!r) {
      const Error& e = r.error();
      co_return Fail(Error::New(Sprintf("%s %q: %s", MethodOp(req.Method), RedactedUrl(req.Url), e.Text()), e.Kind()));
    }
    Response& resp = *r;
    // A negative MaxRedirects hands redirect answers to the caller. With 0 the first redirect is
    // an error instead; with 10 the eleventh is.
    if (!IsRedirect(resp.StatusCode) || opts_.MaxRedirects < 0) co_return std::move(resp);
    auto locIt = resp.Header.find(bhttp::field::location);
    if (locIt == resp.Header.end() || locIt->value().empty()) co_return std::move(resp);
    // The parsed reference is a view into this text and is asked again further down, so the copy
    // must live until the end of the round.
    std::string loc(locIt->value());
    auto ref = boost::urls::parse_uri_reference(loc);
    if (!ref) {
      resp.Body->Close();
      co_return Fail(Sprintf("%s %q: failed to parse Location header %q: %s", MethodOp(req.Method),
                             RedactedUrl(req.Url), loc, ref.error().message()));
    }
    boost::urls::url next;
    auto rr = boost::urls::resolve(req.Url, *ref, next);
    if (!rr) {
      resp.Body->Close();
      co_return Fail(Sprintf("%s %q: failed to resolve Location header %q", MethodOp(req.Method),
                             RedactedUrl(req.Url), loc));
    }
    next.remove_fragment();
    if (redirects >= opts_.MaxRedirects) {
      resp.Body->Close();
      co_return Fail(Sprintf("%s %q: stopped after %d redirects", MethodOp(req.Method), RedactedUrl(next),
                             opts_.MaxRedirects));
    }
    ++redirects;
    // Let the connection go back to the pool when the redirect's body is small.
    {
      std::array<char, 1024> sink;
      size_t drained = 0;
      for (;;) {
        auto n = co_await resp.Body->Read(asio::buffer(sink));
        // The end of the body comes as an error too and has by then returned the connection, so
        // the next RoundTrip can use it if the target is the same. The Close below then does
        // nothing.
        if (!n) break;
        drained += *n;
        if (drained > kRedirectDrainBytes) break;
      }
      resp.Body->Close();
    }
    int st = resp.StatusCode;
    // After these three the request goes on as GET, or HEAD if it was one, without a body. 307 and
    // 308 skip this and repeat method and body unchanged.
    if (st == 301 || st == 302 || st == 303) {
      if (req.Method != "GET" && req.Method != "HEAD") req.Method = "GET";
      req.Body.clear();
      req.Header.erase(bhttp::field::content_type);
      req.Header.erase(bhttp::field::content_length);
    }
    // A custom Host survives only a redirect within the same site.
    if (!req.Host.empty() && !(ref->has_authority() || ref->has_scheme())) {
      // relative: keep it
    } else {
      // With Host empty, WriteHead names the host of the new URL.
      req.Host.clear();
    }
    // What is removed stays removed for the rest of the chain, even if a later redirect leads back
    // to the first host.
    if (!SameDomainOrSub(HostOnly(next), initialHost)) {
      req.Header.erase(bhttp::field::authorization);
      req.Header.erase(bhttp::field::www_authenticate);
      req.Header.erase(bhttp::field::cookie);
      req.Header.erase("Cookie2");
    }
    req.Url = std::move(next);
  }
}

std::shared_ptr<Client> Client::New(asio::any_io_executor ex, ClientOptions opts) {
  // The client has to live in a shared pointer, because Do and RoundTrip call shared_from_this.
  return std::make_shared<ClientImpl>(std::move(ex), std::move(opts));
}

asio::awaitable<Result<std::string>> Response::ReadAll() {
  std::string out;
  if (!Body) co_return out;
  size_t expect = 16 << 10;
  if (auto it = Header.find(bhttp::field::content_length); it != Header.end()) {
    // One byte more than announced, so the end shows without another buffer.
    expect = std::min<size_t>(std::strtoull(std::string(it->value()).c_str(), nullptr, 10) + 1, 64 << 20);
  }
  out.reserve(expect);
  for (;;) {
    // There must be room for at least one byte: a read into an empty buffer returns 0, and the
    // loop would not come to an end.
    if (out.size() == out.capacity()) out.reserve(std::max<size_t>(out.capacity() * 2, 16 << 10));
    size_t old = out.size();
    // Room up to the capacity, left uninitialised: the read fills it.
    out.resize_and_overwrite(out.capacity(), [](char*, size_t n) { return n; });
    auto r = co_await Body->Read(asio::buffer(out.data() + old, out.size() - old));
    if (!r) {
      // Cuts off the uninitialised tail before the text is returned. On an error other than the
      // end, what was read so far is dropped.
      out.resize(old);
      Body->Close();
      if (r.error().Is(ErrorKind::EndOfStream)) co_return out;
      co_return Fail(r.error());
    }
    out.resize(old + *r);
  }
}

// Used when the options bring no context of their own: the system's roots, verification on and TLS
// 1.2 as the oldest version. HandshakeTls adds the check of the host name per connection.
Result<std::shared_ptr<ssl::context>> DefaultTlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Fail(Sprintf("tls: loading the system's roots: %s", ec.message()));
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

std::string BasicProxyAuthorization(const boost::urls::url_view& proxy) {
  // An empty result means no credentials; Setup and WriteHead then leave the header out.
  if (!proxy.has_userinfo()) return {};
  std::string cred = proxy.user();
  cred += ':';
  cred += proxy.password();
  std::string out = "Basic ";
  size_t start = out.size();
  // Room for the padded encoding behind the 6 characters of "Basic ": "user:pass" has 9 bytes and
  // takes 12, giving 18 in all. The second resize trims to what encode really wrote.
  out.resize(start + beast::detail::base64::encoded_size(cred.size()));
  size_t n = beast::detail::base64::encode(out.data() + start, cred.data(), cred.size());
  out.resize(start + n);
  return out;
}

}  // namespace tv::net
