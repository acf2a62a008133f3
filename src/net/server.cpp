#include "net/server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>

#include "base/conn.hpp"
#include "base/format.hpp"
#include "base/loops.hpp"
#include "base/scope_exit.hpp"
#include "base/strings.hpp"
#include "net/http_parser.hpp"
#include "net/http_read.hpp"

namespace tv::net {

using namespace std::string_view_literals;
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Request bodies are read whole before the handler runs; the forward proxy
// keeps them in memory anyway. 64 MiB is far above anything the agent's
// clients send while keeping one request from exhausting memory.
constexpr uint64_t kMaxBodyBytes = 64ull << 20;
// Read size for the start of a request on an idle connection; buffers that
// grew past kIdleBufferMax for a large request are released when it ends.
constexpr size_t kIdleBufferBytes = 1024;
constexpr size_t kIdleBufferMax = 8 << 10;
// Room for answer heads that a connection keeps between its answers.
constexpr size_t kKeptHeadRoom = 4 << 10;
// How long a request runs before the server watches for its client going
// away.
constexpr std::chrono::milliseconds kWatchDelay{50};

// The Date header's value, formatted once a second per thread.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

std::string ReasonPhrase(int code) {
  auto reason = http::obsolete_reason(static_cast<http::status>(code));
  if (reason == "<unknown-status>") return Sprintf("status code %d", code);
  return std::string(reason);
}

bool BodyAllowed(int code) { return !((code >= 100 && code < 200) || code == 204 || code == 304); }

// Percent-encodes the bytes a strict URI parser refuses but clients send
// unencoded anyway ("{", "|", "^", ...), keeping existing escapes.
std::string EscapeLoose(std::string_view target) {
  static constexpr std::string_view kKeep =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : target) {
    if (kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The request-target as a URL: authority form for CONNECT, origin form,
// absolute form, or "*".
Result<boost::urls::url> ParseTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return Fail("empty request target");
  if (method == "CONNECT" && target.front() != '/') {
    auto a = boost::urls::parse_authority(target);
    if (!a) return Fail("invalid CONNECT target");
    boost::urls::url u;
    u.set_encoded_authority(a->buffer());
    return u;
  }
  if (target == "*") {
    boost::urls::url u;
    u.set_encoded_path("*");
    return u;
  }
  auto parse = [&](std::string_view t) -> Result<boost::urls::url> {
    if (t.front() == '/') {
      auto r = boost::urls::parse_origin_form(t);
      if (!r) return Fail("invalid request target");
      return boost::urls::url(*r);
    }
    auto r = boost::urls::parse_absolute_uri(t);
    if (!r) return Fail("invalid request target");
    return boost::urls::url(*r);
  };
  auto u = parse(target);
  if (u) return u;
  return parse(EscapeLoose(target));
}

// Boost.URL reports some malformed input by throwing.
Result<boost::urls::url> ParseTargetSafe(std::string_view method, std::string_view target) {
  // Clients tend to ask for the same few URLs over and over: the last
  // target parsed on this thread is kept, parsed (a copy is a small part of
  // a parse). CONNECT's authority form is parsed differently and not kept.
  struct Parsed {
    std::string target;
    boost::urls::url url;
  };
  thread_local Parsed last;
  bool keep = method != "CONNECT";
  if (keep && !target.empty() && target == last.target) {
    // With room for the usual edit, a proxy request's move to the real
    // host and port, without a second allocation.
    boost::urls::url u;
    u.reserve(last.url.size() + 32);
    u = last.url;
    return u;
  }
  try {
    auto u = ParseTarget(method, target);
    if (u && keep) {
      last.target = target;
      last.url = *u;
    }
    return u;
  } catch (const std::exception& e) {
    return Fail(std::string("invalid request target: ") + e.what());
  }
}

// Whether the client wants the connection kept after this request, from
// its Connection field alone (the parser's own answer would also heed
// Proxy-Connection).
bool KeepAlive(const Headers& h, unsigned version) {
  auto it = h.find(http::field::connection);
  if (version < 11) return it != h.end() && http::token_list{it->value()}.exists("keep-alive");
  return it == h.end() || !http::token_list{it->value()}.exists("close");
}

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), watchDelay(sock.get_executor()) {}
  tcp::socket sock;
  // The client-gone watch of the request being served: it starts once the
  // request has run kWatchDelay. One wait of watchDelay at a time serves
  // every request of the connection: it is not cancelled when a request
  // ends, and when it ends it waits on for the request running then.
  asio::steady_timer watchDelay;
  bool watchArmed = false;
  std::chrono::steady_clock::time_point activeSince;  // of the request numbered served
  uint64_t served = 0;
  uint64_t watched = 0;  // the request the watch last started for
  asio::cancellation_signal watch;
  enum class Phase { Idle, Active, Hijacked, Closed } phase = Phase::Idle;
  bool closeAfter = false;  // finish the current exchange, then close
  Context::Ptr reqCtx;
  char peek = 0;  // the byte the client-gone watch peeks at
  bool nonBlocking = false;  // writes are tried at once (Writer::writeRaw)
  std::string head;  // the head being sent, its room kept for the next answer's
};

class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<Conn> c, const ServerRequest& r, bool keepAlive, beast::flat_buffer& buf,
         void (*onHijack)(void*, const std::shared_ptr<Conn>&), void* onHijackArg)
      : conn_(std::move(c)),
        ctx_(r.Ctx),
        version_(r.Version),
        head_(r.Method == "HEAD"sv),
        connect_(r.Method == "CONNECT"sv),
        keepAlive_(keepAlive),
        readBuf_(buf),
        onHijack_(onHijack),
        onHijackArg_(onHijackArg) {}

  // Watches for a client that goes away while the handler works: the
  // connection becomes readable with nothing (or an error) to read. Most
  // answers are out within a few milliseconds: the watch starts only for a
  // request that takes longer, so that the others do not pay its receive (a
  // system call, which nearly always finds nothing).
  void StartWatch() {
    ++conn_->served;
    conn_->activeSince = std::chrono::steady_clock::now();
    if (!conn_->watchArmed) armWatch(conn_, conn_->activeSince + kWatchDelay);
  }
  void StopWatch() { conn_->watch.emit(asio::cancellation_type::terminal); }

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (headerSent_ || status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  asio::awaitable<Status> Write(std::string_view data) override {
    if (hijacked_) co_return Fail("the connection has been taken over");
    if (failed_) co_return Fail(*failed_);
    WriteHeader(200);
    if (data.empty()) co_return Status{};
    if (!BodyAllowed(status_)) co_return Fail("the answer's status or the request method allows no body");
    if (!headerSent_ && !havePending_) {
      // Held back: if the handler returns without writing more, the whole
      // body goes out with a Content-Length.
      pending_.assign(data);
      havePending_ = true;
      co_return Status{};
    }
    if (!headerSent_) {
      auto st = co_await startStream();
      if (!st) co_return st;
    }
    co_return co_await writeBody(data);
  }

  asio::awaitable<Status> WriteOwned(std::string data) override {
    if (holdOwned(data)) co_return Status{};
    co_return co_await Write(data);
  }

  asio::awaitable<Status> WriteOwnedAndFlush(std::string data) override {
    if (!holdOwned(data)) {
      auto st = co_await Write(data);
      if (st) st = co_await Flush();
      co_return st;
    }
    // The usual relayed answer: head and body in one write, which the
    // socket nearly always takes at once (startStream's way without its
    // frames).
    std::string& head = conn_->head;
    std::string body;
    beginStream(head, body);
    if (!body.empty()) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
      size_t n = 0;
      if (auto st = writeNow(bufs, n)) co_return std::move(*st);
      co_return co_await writeRest(bufs, n);
    }
    co_return co_await sendStart(head);
  }

  asio::awaitable<Status> Flush() override {
    if (hijacked_) co_return Fail("the connection has been taken over");
    if (failed_) co_return Fail(*failed_);
    if (!headerSent_) co_return co_await startStream();
    co_return Status{};
  }

  asio::awaitable<Result<tcp::socket>> Hijack() override {
    if (hijacked_) co_return Fail("the connection has been taken over");
    if (failed_) co_return Fail(*failed_);
    if (status_ != 0 && !headerSent_) {
      // The head goes out as it is: a tunnel's 200 has no body framing.
      std::string head;
      headText(head, std::nullopt, false);
      head += pending_;
      pending_.clear();
      headerSent_ = true;
      auto st = co_await writeRaw(asio::buffer(head));
      if (!st) co_return Fail(st.error());
    }
    StopWatch();
    if (conn_->nonBlocking) {
      // The new owner gets the socket as the server was given it.
      error_code ig;
      conn_->sock.non_blocking(false, ig);
      conn_->nonBlocking = false;
    }
    hijacked_ = true;
    conn_->phase = Conn::Phase::Hijacked;
    if (onHijack_) onHijack_(onHijackArg_, conn_);
    // Bytes the client sent right behind the request belong to the tunnel.
    auto data = readBuf_.data();
    buffered_.assign(static_cast<const char*>(data.data()), data.size());
    readBuf_.clear();
    readBuf_.shrink_to_fit();
    co_return std::move(conn_->sock);
  }

  std::string Buffered() override { return std::exchange(buffered_, {}); }

  bool HeaderWritten() const override { return headerSent_ || status_ != 0; }

  bool Hijacked() const { return hijacked_; }
  bool KeepAlive() const { return keepAlive_ && !failed_; }

  // Completes the response after the handler returned when that takes no
  // write; false when Finish has to.
  bool FinishNow() {
    if (hijacked_ || failed_) return true;
    if (!headerSent_ || chunked_) return false;
    if (declared_ && written_ != *declared_) keepAlive_ = false;  // as Finish
    return true;
  }

  // Completes the response after the handler returned.
  asio::awaitable<void> Finish() {
    if (hijacked_ || failed_) co_return;
    WriteHeader(200);
    if (!headerSent_) {
      std::optional<uint64_t> len;
      if (head_) {
        if (auto d = declaredLength()) len = *d;
        else if (havePending_) len = pending_.size();
      } else if (BodyAllowed(status_)) {
        len = pending_.size();
      }
      std::string& msg = conn_->head;
      headText(msg, len, true);
      if (!head_ && BodyAllowed(status_)) msg += pending_;
      headerSent_ = true;
      co_await writeRaw(asio::buffer(msg));
      co_return;
    }
    if (chunked_) {
      co_await writeRaw(asio::buffer(std::string_view("0\r\n\r\n")));
    } else if (declared_ && written_ != *declared_) {
      keepAlive_ = false;  // the client cannot tell where this answer ends
    }
  }

  // Answers a failure the handler left unanswered (it threw).
  asio::awaitable<void> FailUnanswered() {
    keepAlive_ = false;
    if (hijacked_ || failed_ || headerSent_) co_return;
    header_.clear();
    status_ = 0;
    pending_.clear();
    havePending_ = false;
    WriteHeader(500);
    co_await Finish();
  }

 private:
  static void armWatch(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::time_point at) {
    c->watchArmed = true;
    c->watchDelay.expires_at(at);
    c->watchDelay.async_wait([c](error_code ec) {
      c->watchArmed = false;
      // Cancelled when the connection closed; or no request running now.
      if (ec || c->phase != Conn::Phase::Active || c->watched == c->served) return;
      auto due = c->activeSince + kWatchDelay;
      if (std::chrono::steady_clock::now() < due) {
        armWatch(c, due);  // a later request: it has not run long enough yet
        return;
      }
      c->watched = c->served;
      watchPeer(c, c->reqCtx);
    });
  }

  static void watchPeer(const std::shared_ptr<Conn>& c, std::weak_ptr<Context> weakCtx) {
    // Also with a pipelined request already read: what matters is whether
    // the client is still there. A peeking receive rather than a readiness
    // wait: the reactor keeps the descriptor armed for reads, so this costs
    // no system call to re-arm.
    c->sock.async_receive(asio::buffer(&c->peek, 1), tcp::socket::message_peek,
                          asio::bind_cancellation_slot(c->watch.slot(), [c, weakCtx](error_code ec, size_t) {
      if (ec == asio::error::operation_aborted || c->phase != Conn::Phase::Active) return;
      // Data (the next request of a pipelining client) stays for the server;
      // an end of stream or an error means the client is gone.
      if (ec) {
        if (auto ctx = weakCtx.lock()) ctx->Cancel(Error::New("client disconnected", ErrorKind::Cancelled));
      }
    }));
  }

  std::optional<uint64_t> declaredLength() const {
    auto it = header_.find(http::field::content_length);
    if (it == header_.end()) return std::nullopt;
    std::string_view v = it->value();
    if (v.empty() || v.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }

  // The status line and headers. With a length, Content-Length is set to
  // it; with chunked, the body is announced as chunked.
  // Writes the head into out, reusing its room.
  void headText(std::string& out, std::optional<uint64_t> len, bool final) {
    if (conn_->closeAfter) keepAlive_ = false;  // the server is shutting down
    if (auto it = header_.find(http::field::connection); it != header_.end()) {
      if (beast::iequals(it->value(), "close")) keepAlive_ = false;
    }
    std::string reason = ReasonPhrase(status_);
    auto skipped = [](http::field id) {
      // Beast knows these names whatever their case: the field's code says
      // which one it is.
      return id == http::field::transfer_encoding || id == http::field::content_length ||
             id == http::field::connection;
    };
    // Sized first, then written in place: one allocation and no checks of
    // room per piece.
    size_t fieldBytes = 0;
    bool haveDate = false;
    for (const auto& f : header_) {
      if (skipped(f.name())) continue;
      if (f.name() == http::field::date) haveDate = true;
      fieldBytes += f.name_string().size() + f.value().size() + 4;
    }
    std::string_view date = haveDate ? std::string_view() : std::string_view(HttpDate());
    std::string_view framing;
    char lenText[24];
    size_t lenSize = 0;
    if (len) {
      if (!(connect_ && status_ / 100 == 2)) {
        lenSize = static_cast<size_t>(std::to_chars(lenText, lenText + sizeof lenText, *len).ptr - lenText);
      }
    } else if (chunked_) {
      framing = "Transfer-Encoding: chunked\r\n";
    }
    std::string_view connection;
    if (final || hijacked_ || !connect_) {
      if (!keepAlive_ && version_ != 10) connection = "Connection: close\r\n";
      if (keepAlive_ && version_ == 10) connection = "Connection: keep-alive\r\n";
    }
    // A line break in a name or value would end the field early and let
    // the rest pass for a field of its own: it becomes a space. Fields from
    // a parser never hold one, fields set here rarely.
    bool sanitize = header_.MayHoldLineBreaks();
    size_t size = 9 + 3 + 1 + reason.size() + 2 + fieldBytes + (date.empty() ? 0 : 6 + date.size() + 2) +
                  (lenSize ? 16 + lenSize + 2 : 0) + framing.size() + connection.size() + 2;
    out.resize_and_overwrite(size, [&](char* begin, size_t) {
      char* p = begin;
      auto put = [&p](std::string_view v) {
        // (An empty view may hold no pointer at all.)
        if (v.empty()) return;
        std::memcpy(p, v.data(), v.size());
        p += v.size();
      };
      put(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
      // A status has three digits (WriteHeader sees to it).
      *p++ = static_cast<char>('0' + status_ / 100);
      *p++ = static_cast<char>('0' + status_ / 10 % 10);
      *p++ = static_cast<char>('0' + status_ % 10);
      *p++ = ' ';
      put(reason);
      put("\r\n");
      for (const auto& f : header_) {
        if (skipped(f.name())) continue;
        char* from = p;
        put(f.name_string());
        put(": ");
        put(f.value());
        if (sanitize) {
          for (char* q = from; q != p; ++q) {
            if (*q == '\r' || *q == '\n') *q = ' ';
          }
        }
        put("\r\n");
      }
      if (!date.empty()) {
        put("Date: ");
        put(date);
        put("\r\n");
      }
      if (lenSize) {
        put("Content-Length: ");
        put(std::string_view(lenText, lenSize));
        put("\r\n");
      }
      put(framing);
      put(connection);
      put("\r\n");
      return static_cast<size_t>(p - begin);
    });
  }

  // Holds data back as Write holds a first write, without the copy; false
  // (data left as it is) when it is not the first write of a body.
  bool holdOwned(std::string& data) {
    if (hijacked_ || failed_ || headerSent_ || havePending_ || data.empty()) return false;
    WriteHeader(200);
    if (!BodyAllowed(status_)) return false;
    pending_ = std::move(data);
    havePending_ = true;
    return true;
  }

  // Sends the head of a streamed answer (and the held-back first write).
  asio::awaitable<Status> startStream() {
    std::string& head = conn_->head;
    std::string body;
    beginStream(head, body);
    if (!body.empty()) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
      co_return co_await writeRaw(bufs);
    }
    co_return co_await sendStart(head);
  }

  // The head of a streamed answer; body takes the held-back first write
  // when it goes out with the head in one write.
  void beginStream(std::string& head, std::string& body) {
    WriteHeader(200);
    std::optional<uint64_t> len;
    if (head_ || !BodyAllowed(status_)) {
      if (auto d = declaredLength(); d && head_) len = *d;
      pending_.clear();
    } else if (auto d = declaredLength()) {
      declared_ = *d;
      len = *d;
    } else if (version_ != 10) {
      chunked_ = true;
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
    headText(head, len, false);
    headerSent_ = true;
    if (!chunked_ && !head_ && !pending_.empty() && (!declared_ || pending_.size() <= *declared_)) {
      body.swap(pending_);
      pending_.clear();
      written_ += body.size();
    }
  }

  // Sends a head that goes alone, then the held-back write, if any.
  asio::awaitable<Status> sendStart(const std::string& head) {
    auto st = co_await writeRaw(asio::buffer(head));
    if (!st) co_return st;
    if (!pending_.empty()) {
      std::string p = std::move(pending_);
      pending_.clear();
      co_return co_await writeBody(p);
    }
    co_return Status{};
  }

  asio::awaitable<Status> writeBody(std::string_view data) {
    if (head_ || data.empty()) co_return Status{};
    if (declared_ && written_ + data.size() > *declared_) {
      co_return Fail("wrote more than the declared Content-Length");
    }
    written_ += data.size();
    if (chunked_) {
      std::string size = Sprintf("%x\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(data.data(), data.size()),
                                             asio::buffer("\r\n", 2)};
      co_return co_await writeRaw(bufs);
    }
    co_return co_await writeRaw(asio::buffer(data.data(), data.size()));
  }

  template <class Buffers>
  asio::awaitable<Status> writeRaw(const Buffers& bufs) {
    size_t n = 0;
    if (auto st = writeNow(bufs, n)) co_return std::move(*st);
    co_return co_await writeRest(bufs, n);
  }

  // Writes what the socket takes at once. An answer nearly always fits the
  // socket's send buffer: written at once, it needs no round through the
  // event loop. The outcome when the write is over (all of it went, or it
  // failed); nullopt when the bytes from n on wait for the socket.
  template <class Buffers>
  std::optional<Status> writeNow(const Buffers& bufs, size_t& n) {
    error_code ec;
    if (!conn_->nonBlocking) {
      conn_->sock.non_blocking(true, ec);
      conn_->nonBlocking = !ec;
      if (ec) return std::nullopt;
    }
    n = conn_->sock.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      n = 0;
      return std::nullopt;
    }
    if (ec) return writeFailed(ec);
    if (n < asio::buffer_size(bufs)) return std::nullopt;
    return Status{};
  }

  // The rest of a write, from byte n on, once the socket takes it.
  template <class Buffers>
  asio::awaitable<Status> writeRest(const Buffers& bufs, size_t n) {
    beast::buffers_suffix<Buffers> rest(bufs);
    rest.consume(n);
    error_code ec;
    co_await asio::async_write(conn_->sock, rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return writeFailed(ec);
    co_return Status{};
  }

  Status writeFailed(const error_code& ec) {
    // The client went away: whatever the handler waits for is moot.
    failed_ = IoError(ec);
    keepAlive_ = false;
    if (ctx_) ctx_->Cancel(Error::New("client disconnected: " + ec.message(), ErrorKind::Cancelled));
    return Fail(*failed_);
  }

  std::shared_ptr<Conn> conn_;
  Context::Ptr ctx_;
  unsigned version_;
  bool head_;
  bool connect_;
  bool keepAlive_;
  beast::flat_buffer& readBuf_;
  // Called with onHijackArg_ when the handler takes the connection.
  void (*onHijack_)(void*, const std::shared_ptr<Conn>&);
  void* onHijackArg_;
  Headers header_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string pending_;
  bool havePending_ = false;
  bool hijacked_ = false;
  std::string buffered_;
  std::optional<Error> failed_;
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor ex, Handler h, log::LoggerPtr logger, ServerOptions opts)
      : ex_(ex),
        strand_(asio::make_strand(ex)),
        acceptor_(strand_),
        handler_(std::move(h)),
        logger_(std::move(logger)),
        opts_(opts) {}

  Status Listen(const std::string& addr) override {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return Fail(Sprintf("listen tcp %s: address %s: missing port in address", addr, addr));
    std::string host = addr.substr(0, colon);
    std::string portText = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // No port (":") means any free one.
    auto parsedPort = portText.empty() ? std::optional<uint16_t>(0) : ParsePort(portText);
    if (!parsedPort) return Fail(Sprintf("listen tcp %s: address %s: invalid port", addr, addr));
    uint16_t port = *parsedPort;
    std::vector<tcp::endpoint> candidates;
    error_code ec;
    if (host.empty()) {
      candidates.emplace_back(asio::ip::address_v6::any(), port);
      candidates.emplace_back(asio::ip::address_v4::any(), port);
    } else if (auto a = asio::ip::make_address(host, ec); !ec) {
      candidates.emplace_back(a, port);
    } else {
      tcp::resolver resolver(ex_);
      auto results = resolver.resolve(host, portText.empty() ? "0" : portText, ec);
      if (ec) return Fail(Sprintf("listen tcp %s: lookup %s: %s", addr, host, ec.message()));
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
    std::string last = "no address";
    for (const auto& ep : candidates) {
      tcp::acceptor a(strand_);
      a.open(ep.protocol(), ec);
      if (ec) { last = LowerFirst(ec.message()); continue; }
      a.set_option(asio::socket_base::reuse_address(true), ec);
      if (ep.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
      a.bind(ep, ec);
      if (ec) { last = "bind: " + LowerFirst(ec.message()); continue; }
      a.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) { last = "listen: " + LowerFirst(ec.message()); continue; }
      acceptor_ = std::move(a);
      return Status{};
    }
    return Fail(Sprintf("listen tcp %s: %s", addr, last));
  }

  tcp::endpoint LocalEndpoint() const override {
    error_code ec;
    return acceptor_.local_endpoint(ec);
  }

  asio::awaitable<Status> Serve() override {
    co_return co_await asio::co_spawn(strand_, acceptLoop(shared_from_this()), asio::use_awaitable);
  }

  asio::awaitable<Status> Shutdown(std::chrono::steady_clock::time_point deadline) override {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] {
      error_code ec;
      self->acceptor_.close(ec);
    });
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lk(mu_);
      shutdown_ = true;
      conns.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : conns) {
      asio::dispatch(c->sock.get_executor(), [c] {
        c->closeAfter = true;
        if (c->phase == Conn::Phase::Idle) {
          error_code ec;
          c->sock.close(ec);
        }
      });
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (conns_.empty()) co_return Status{};
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                        deadline - std::chrono::steady_clock::now()));
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Past the deadline: end what is still running.
    {
      std::lock_guard lk(mu_);
      conns.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : conns) {
      asio::dispatch(c->sock.get_executor(), [c] {
        if (c->reqCtx) c->reqCtx->Cancel(Error::New("server shut down", ErrorKind::Cancelled));
        if (c->phase != Conn::Phase::Hijacked) {
          error_code ec;
          c->sock.close(ec);
        }
      });
    }
    co_return Fail("context deadline exceeded", ErrorKind::Timeout);
  }

 private:
  static asio::awaitable<Status> acceptLoop(std::shared_ptr<ServerImpl> self) {
    TaskCount::Guard task;
    auto delay = std::chrono::milliseconds(0);
    for (;;) {
      error_code ec;
      tcp::socket sock = co_await self->acceptor_.async_accept(NextLoop(self->ex_),
                                                               asio::redirect_error(asio::use_awaitable, ec));
      if (self->shuttingDown()) co_return Status{};
      if (ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return Status{};
        // Out of descriptors or a connection aborted in the backlog: back off
        // and keep serving rather than giving the listener up.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        self->logger_->Error().Msgf("accept failed: %s; retrying in %v", ec.message(), delay);
        asio::steady_timer t(self->strand_, delay);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      delay = std::chrono::milliseconds(0);
      auto conn = std::make_shared<Conn>(std::move(sock));
      {
        std::lock_guard lk(self->mu_);
        if (self->shutdown_) co_return Status{};
        self->conns_.insert(conn);
      }
      auto ex = conn->sock.get_executor();
      asio::co_spawn(ex, serveConn(self, conn), asio::detached);
    }
  }

  static void forgetHijacked(void* server, const std::shared_ptr<Conn>& c) {
    static_cast<ServerImpl*>(server)->forget(c);
  }

  void forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
  }

  bool shuttingDown() {
    std::lock_guard lk(mu_);
    return shutdown_;
  }

  // Answers a request the server refuses before any handler sees it, then
  // the connection closes.
  static asio::awaitable<void> refuse(const std::shared_ptr<Conn>& c, int code, std::string_view text) {
    std::string body = Sprintf("%d %s", code, text);
    std::string msg = Sprintf(
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s",
        code, ReasonPhrase(code), body.size(), body);
    error_code ec;
    co_await asio::async_write(c->sock, asio::buffer(msg), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Closing with unread input would reset the connection and could destroy
    // the answer before the client reads it: stop sending, then discard what
    // still arrives for a short while.
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(c->sock.get_executor(), std::chrono::milliseconds(500));
    auto drain = [](std::shared_ptr<Conn> c) -> asio::awaitable<void> {
      std::array<char, 4096> sink;
      error_code ec;
      for (size_t total = 0; total < (4u << 20);) {
        size_t n = co_await c->sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        total += n;
      }
    };
    co_await (drain(c) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  }

  // The requests held at once have spent the memory budget.
  static asio::awaitable<void> refuseSpent(const std::shared_ptr<ServerImpl>& self, const std::shared_ptr<Conn>& c,
                                           const std::string& remote) {
    self->logger_->Debug().Str("remote", remote).Msgf(
        "request from %s refused: the requests in progress hold the server's memory budget of %d bytes", remote,
        self->opts_.MemoryBudget);
    co_await refuse(c, 503, "Service Unavailable");
  }

  static void closeConn(const std::shared_ptr<Conn>& c) {
    c->watchDelay.cancel();  // lets go of the connection now rather than when the wait ends
    error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
    c->phase = Conn::Phase::Closed;
  }

  static asio::awaitable<void> serveConn(std::shared_ptr<ServerImpl> self, std::shared_ptr<Conn> c) {
    ScopeExit forget{[s = self.get(), c] { s->forget(c); }};
    TaskCount::Guard task;
    error_code ec;
    c->sock.set_option(tcp::no_delay(true), ec);
    std::string remote;
    if (auto ep = c->sock.remote_endpoint(ec); !ec) remote = EndpointText(ep);
    beast::flat_buffer buf;
    for (;;) {
      c->phase = Conn::Phase::Idle;
      if (c->closeAfter) break;
      // An idle connection keeps a small read buffer only; a large one
      // (a big request before) goes back, as does room a large answer
      // head, or a small answer sent whole with its body, took.
      if (buf.size() == 0 && buf.capacity() > kIdleBufferMax) buf.shrink_to_fit();
      if (c->head.capacity() > kKeptHeadRoom) std::string().swap(c->head);
      if (buf.size() == 0) {
        // Waiting for the next request with a read rather than a readiness
        // wait: a readiness wait re-arms the descriptor with a system call
        // every time.
        auto n = co_await c->sock.async_read_some(buf.prepare(kIdleBufferBytes),
                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buf.commit(n);
      }
      c->phase = Conn::Phase::Active;
      RequestParser parser;
      std::string body, hostField;
      // Held until the request has been served.
      ReadBudget budget(&self->budgetUsed_, self->opts_.MemoryBudget, kRequestFreeBytes);
      budget.Besides = &body;
      parser.host_to(&hostField);
      parser.header_limit(static_cast<std::uint32_t>(self->opts_.MaxHeaderBytes));
      parser.body_limit(kMaxBodyBytes);
      parser.body_to(&body);
      // The head nearly always came whole with the read above: parsed here,
      // it costs no further round through the event loop.
      ec = {};
      if (buf.size() > 0) {
        buf.consume(parser.put(buf.data(), ec));
        if (ec == http::error::need_more) ec = {};
      }
      if (!ec && !parser.is_header_done()) co_await ReadHttp(c->sock, buf, parser, true, ec, &budget);
      if (ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::operation_aborted || ec == http::error::partial_message) {
          break;
        }
        if (ec == asio::error::no_buffer_space) {
          co_await refuseSpent(self, c, remote);
        } else if (ec == http::error::header_limit) {
          self->logger_->Debug().Str("remote", remote).Msgf("request headers too large from %s", remote);
          co_await refuse(c, 431, "Request Header Fields Too Large");
        } else if (ec == http::error::body_limit) {  // a Content-Length over the limit
          self->logger_->Debug().Str("remote", remote).Msgf("request body too large from %s", remote);
          co_await refuse(c, 413, "Request Entity Too Large");
        } else {
          self->logger_->Debug().Str("remote", remote).Msgf("bad request from %s: %s", remote, ec.message());
          co_await refuse(c, 400, "Bad Request");
        }
        break;
      }
      auto& hdr = parser.header();
      if (parser.version() / 10 != 1) {
        co_await refuse(c, 505, "HTTP Version Not Supported");
        break;
      }
      // Only "chunked" alone is understood. Any other coding would leave the
      // body unframed: it would be lost and then read as the next request.
      if (hdr.count(http::field::transfer_encoding) != 0 &&
          !(hdr.count(http::field::transfer_encoding) == 1 &&
            beast::iequals(hdr[http::field::transfer_encoding], "chunked"))) {
        self->logger_->Debug().Str("remote", remote).Msgf("unsupported transfer encoding from %s", remote);
        co_await refuse(c, 501, "Unsupported transfer encoding");
        break;
      }
      if (parser.version() == 11 && beast::iequals(hdr[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(c->sock, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      if (!parser.is_done()) {
        if (auto length = parser.content_length()) {
          // The room is taken at once: drawn from the budget at once too.
          size_t want = static_cast<size_t>(std::min(*length, kMaxBodyBytes));
          if (!budget.Hold(buf.size() + want)) {
            co_await refuseSpent(self, c, remote);
            break;
          }
          body.reserve(want);
        }
        co_await ReadHttp(c->sock, buf, parser, false, ec, &budget);
        if (ec) {
          if (ec == asio::error::no_buffer_space) {
            co_await refuseSpent(self, c, remote);
          } else if (ec == http::error::body_limit) {
            self->logger_->Debug().Str("remote", remote).Msgf("request body too large from %s", remote);
            co_await refuse(c, 413, "Request Entity Too Large");
          } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                     ec != asio::error::connection_reset && ec != http::error::partial_message &&
                     ec != asio::error::operation_aborted) {
            self->logger_->Debug().Str("remote", remote).Msgf("bad request from %s: %s", remote, ec.message());
            co_await refuse(c, 400, "Bad Request");
          }
          break;
        }
      }
      ServerRequest req;
      req.Method = std::move(parser.method());
      req.Target = std::move(parser.target());
      req.Version = parser.version();
      req.RemoteAddr = remote;
      auto url = ParseTargetSafe(req.Method, req.Target);
      if (!url) {
        self->logger_->Debug().Str("remote", remote).Msgf("bad request from %s: %s %q", remote,
                                                          url.error().Text(), req.Target);
        co_await refuse(c, 400, "Bad Request");
        break;
      }
      req.Url = std::move(*url);
      bool keepAlive = KeepAlive(hdr, req.Version) && !self->shuttingDown();
      if (req.Url.has_authority()) req.Host = std::string(req.Url.encoded_host_and_port());
      else req.Host = std::move(hostField);
      if (beast::iequals(hdr[http::field::expect], "100-continue")) hdr.erase(http::field::expect);
      req.Header = std::move(hdr);
      req.Body = std::move(body);
      req.Ctx = Context::Background();
      c->reqCtx = req.Ctx;

      // The server outlives the request: self is held until serveConn ends.
      Writer w(c, req, keepAlive, buf, &forgetHijacked, self.get());
      w.StartWatch();
      std::exception_ptr failure;
      try {
        co_await self->handler_(w, req);
      } catch (...) {
        failure = std::current_exception();
      }
      w.StopWatch();
      c->reqCtx.reset();
      req.Ctx->Cancel();
      if (w.Hijacked()) {
        // The connection belongs to the handler now.
        co_return;
      }
      if (failure) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        self->logger_->Error().Str("remote", remote).Msgf("the request handler failed serving %s: %s", remote, what);
        co_await w.FailUnanswered();
        break;
      }
      if (!w.FinishNow()) co_await w.Finish();
      if (!w.KeepAlive() || !c->sock.is_open()) break;
    }
    closeConn(c);
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  Handler handler_;
  log::LoggerPtr logger_;
  ServerOptions opts_;
  std::atomic<size_t> budgetUsed_{0};  // drawn by the requests held now (ReadBudget)
  std::mutex mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  bool shutdown_ = false;
};

}  // namespace

asio::awaitable<void> WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Header().erase(http::field::content_length);
  std::string body(text);
  body += '\n';
  (void)co_await w.Write(body);
}

std::shared_ptr<Server> Server::New(asio::any_io_executor ex, Handler h, log::LoggerPtr logger, ServerOptions opts) {
  return std::make_shared<ServerImpl>(ex, std::move(h), std::move(logger), opts);
}

}  // namespace tv::net
