#include "zavo/pkg/util/net/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <iterator>
#include <cstring>
#include <vector>

#include "base/deadline.hpp"
#include "base/format.hpp"
#include "base/frame_writer.hpp"
#include "base/strings.hpp"
#include "net/http_read.hpp"

namespace tv::zavo::net {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Masks come from the random source 256 at a time: asking it for four
// bytes per frame costs more than masking the frame's payload.
uint32_t RandomMask() {
  struct Batch {
    uint32_t keys[256];
    unsigned next = 256;
  };
  thread_local Batch b;
  if (b.next == std::size(b.keys)) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(b.keys), sizeof b.keys) != 1) {
      // The mask only keeps intermediaries from reading the payload as
      // something else; a failing random source must not stop the tunnel.
      static std::atomic<uint32_t> fallback{0x9e3779b9u};
      return fallback.fetch_add(0x7f4a7c15u) * 2654435761u;
    }
    b.next = 0;
  }
  return b.keys[b.next++];
}

void AppendHeader(std::string& out, WsOpcode op, std::size_t len, uint32_t mask) {
  out.push_back(char(0x80 | uint8_t(op)));
  if (len < 126) {
    out.push_back(char(0x80 | len));
  } else if (len <= 0xFFFF) {
    out.push_back(char(0x80 | 126));
    out.push_back(char(len >> 8));
    out.push_back(char(len));
  } else {
    out.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(char(uint64_t(len) >> (8 * i)));
  }
  for (int i = 3; i >= 0; --i) out.push_back(char(mask >> (8 * i)));
}

// XORs payload with the mask into out (which has room); out may be in.
// phase is the payload's offset in its frame, which picks the mask byte
// the first one meets.
void MaskInto(uint8_t* out, const uint8_t* in, std::size_t n, uint32_t mask, std::size_t phase = 0) {
  if (phase & 3) mask = mask << (8 * (phase & 3)) | mask >> (32 - 8 * (phase & 3));
  uint8_t key[4] = {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)};
  uint64_t k8;
  uint8_t kb[8];
  for (int i = 0; i < 8; ++i) kb[i] = key[i & 3];
  std::memcpy(&k8, kb, 8);
  // 64 bytes a turn in 16-byte vectors (all loads before the stores, so
  // that masking in place works too).
  using V = uint64_t __attribute__((vector_size(16)));
  const V kv = {k8, k8};
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    V a, b, c, d;
    std::memcpy(&a, in + i, 16);
    std::memcpy(&b, in + i + 16, 16);
    std::memcpy(&c, in + i + 32, 16);
    std::memcpy(&d, in + i + 48, 16);
    a ^= kv;
    b ^= kv;
    c ^= kv;
    d ^= kv;
    std::memcpy(out + i, &a, 16);
    std::memcpy(out + i + 16, &b, 16);
    std::memcpy(out + i + 32, &c, 16);
    std::memcpy(out + i + 48, &d, 16);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    v ^= k8;
    std::memcpy(out + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ key[i & 3];
}

// Appends a final frame of opcode op, masked with mask, whose payload is the
// pieces joined, masking each straight into place: every payload byte is written
// once, none zero-filled first. (GCC 12's library may pass a larger size
// than asked for when the string grows: return the size wanted, not the one
// given.)
void AppendMaskedFrame(std::string& out, WsOpcode op, std::span<const asio::const_buffer> pieces, uint32_t mask) {
  std::size_t n = 0;
  for (const auto& b : pieces) n += b.size();
  AppendHeader(out, op, n, mask);
  const std::size_t h = out.size();
  const std::size_t total = h + n;
  out.resize_and_overwrite(total, [&](char* d, std::size_t) {
    std::size_t off = 0;
    for (const auto& b : pieces) {
      MaskInto(reinterpret_cast<uint8_t*>(d + h + off), static_cast<const uint8_t*>(b.data()), b.size(), mask, off);
      off += b.size();
    }
    return total;
  });
}

bool IsControl(uint8_t op) { return op >= 8; }

}  // namespace

std::string WebsocketRequest(std::string_view host, std::string_view path, std::string_view key) {
  std::string r;
  r.reserve(256);
  r += "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\nOrigin: http://";
  r += Lower(host);
  r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

std::string WebsocketAccept(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string EncodeWsClientFrame(WsOpcode op, std::span<const uint8_t> payload, uint32_t maskKey) {
  std::string out;
  const asio::const_buffer piece = asio::buffer(payload.data(), payload.size());
  AppendMaskedFrame(out, op, std::span(&piece, 1), maskKey);
  return out;
}

Result<WsParse> ParseWsFrameHeader(std::span<const uint8_t> b, bool inFragment) {
  WsParse p;
  if (b.size() < 2) return p;
  WsFrameHeader& h = p.header;
  h.fin = b[0] & 0x80;
  h.rsv = (b[0] >> 4) & 0x7;
  h.opcode = b[0] & 0x0F;
  h.masked = b[1] & 0x80;
  uint8_t len7 = b[1] & 0x7F;
  if (h.rsv != 0) return Fail("reserved bits set");
  switch (h.opcode) {
    case 0: case 1: case 2: case 8: case 9: case 10: break;
    default: return Fail(Sprintf("unknown opcode %d", int(h.opcode)));
  }
  if (h.masked) return Fail("masked frame from server");
  if (IsControl(h.opcode)) {
    if (!h.fin) return Fail("fragmented control frame");
    if (len7 > 125) return Fail("control frame too long");
  } else if (h.opcode == 0 && !inFragment) {
    return Fail("continuation frame without a start");
  } else if (h.opcode != 0 && inFragment) {
    return Fail("new data frame inside a fragmented message");
  }
  std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
  if (b.size() < need) return p;
  if (len7 == 126) {
    h.length = uint64_t(b[2]) << 8 | b[3];
  } else if (len7 == 127) {
    for (int i = 0; i < 8; ++i) h.length = h.length << 8 | b[2 + i];
    if (h.length >> 63) return Fail("frame length out of range");
  } else {
    h.length = len7;
  }
  h.headerSize = need;
  p.complete = true;
  return p;
}

namespace {

using Lock = asio::experimental::concurrent_channel<void(error_code)>;

class WsConn : public Conn, public FrameWriter, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(Conn::Ptr lower, std::vector<uint8_t> leftover)
      : lower_(std::move(lower)), wlock_(lower_->GetExecutor(), 1) {
    rbuf_.resize(std::max<std::size_t>(kBuf, leftover.size()));
    // Bytes that came behind the handshake's answer (none, mostly).
    if (!leftover.empty()) std::memcpy(rbuf_.data(), leftover.data(), leftover.size());
    rend_ = leftover.size();
  }
  ~WsConn() override { lower_->Close(); }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return 0;
    for (;;) {
      if (closed_) co_return Fail(Error::New("use of closed connection", ErrorKind::Cancelled));
      if (ended_) co_return Fail(*ended_);
      if (left_ > 0) {
        std::size_t want = std::size_t(std::min<uint64_t>(left_, buf.size()));
        if (rpos_ < rend_) {
          std::size_t n = std::min(want, rend_ - rpos_);
          std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
          rpos_ += n;
          left_ -= n;
          co_return n;
        }
        auto n = co_await lower_->Read(asio::buffer(buf.data(), want));
        if (!n) co_return Fail(End(n.error()));
        left_ -= *n;
        co_return *n;
      }
      // The next frame header, read to its end and no further: the payload
      // then goes from the layer below straight into the caller's buffer
      // instead of through ours.
      Result<WsParse> p = WsParse{};
      for (;;) {
        const std::size_t have = rend_ - rpos_;
        p = ParseWsFrameHeader(std::span(rbuf_.data() + rpos_, have), inFragment_);
        if (!p) co_return Fail(ProtocolError(p.error().Message()));
        if (p->complete) break;
        std::size_t need = 2;
        if (have >= 2) {
          const uint8_t len7 = rbuf_[rpos_ + 1] & 0x7F;
          need += len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        }
        auto st = co_await Fill(std::max(need, have + 1), true);
        if (!st) co_return Fail(End(st.error()));
      }
      const WsFrameHeader h = p->header;
      rpos_ += h.headerSize;
      if (!IsControl(h.opcode)) {
        inFragment_ = !h.fin;
        left_ = h.length;
        continue;
      }
      // Control frames are small (at most 125 bytes): take them whole.
      auto st = co_await Fill(std::size_t(h.length));
      if (!st) co_return Fail(End(st.error()));
      std::string payload(reinterpret_cast<const char*>(rbuf_.data() + rpos_), std::size_t(h.length));
      rpos_ += std::size_t(h.length);
      if (h.opcode == uint8_t(WsOpcode::Ping)) {
        SendControl(WsOpcode::Pong, std::move(payload), false);
      } else if (h.opcode == uint8_t(WsOpcode::Close)) {
        // Answer with the server's code, then end the stream.
        std::string code = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
        ended_ = EofError();
        SendControl(WsOpcode::Close, std::move(code), true);
        co_return Fail(*ended_);
      }
      // Pongs need no answer.
    }
  }

  asio::awaitable<Status> Write(asio::const_buffer buf) override {
    if (closed_) co_return Fail(Error::New("use of closed connection", ErrorKind::Cancelled));
    if (buf.size() == 0) co_return Status{};
    co_return co_await LockedWrite(buf, true);
  }

  void AppendFrame(std::string& out, std::span<const asio::const_buffer> pieces) override {
    AppendMaskedFrame(out, WsOpcode::Text, pieces, RandomMask());
  }

  asio::awaitable<Status> WriteFrame(asio::const_buffer frames) override {
    if (closed_) co_return Fail(Error::New("use of closed connection", ErrorKind::Cancelled));
    if (frames.size() == 0) co_return Status{};
    co_return co_await LockedWrite(frames, false);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (closeSent_.exchange(true)) {
      lower_->Close();
      return;
    }
    // Close 1000, bounded by a second, then the layers below.
    std::string code("\x03\xe8", 2);
    auto self = shared_from_this();
    asio::co_spawn(
        lower_->GetExecutor(),
        [self, code = std::move(code)]() mutable { return self->SendFrame(WsOpcode::Close, std::move(code), 1s); },
        [self](std::exception_ptr) { self->lower_->Close(); });
  }

  asio::any_io_executor GetExecutor() const override { return lower_->GetExecutor(); }
  std::string LocalAddr() const override { return lower_->LocalAddr(); }
  std::string RemoteAddr() const override { return lower_->RemoteAddr(); }

 private:
  static constexpr std::size_t kBuf = 16 * 1024;

  void Unlock() { wlock_.try_receive([](error_code) {}); }

  // Writes buf to the layer below, framed first (as one text frame) when
  // frame is set, with the write lock held, so that control frames go between
  // frames, never into one.
  asio::awaitable<Status> LockedWrite(asio::const_buffer buf, bool frame) {
    error_code ec;
    if (!wlock_.try_send(error_code{}))
      co_await wlock_.async_send(error_code{}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) {
      if (!ec) Unlock();
      co_return Fail(Error::New("use of closed connection", ErrorKind::Cancelled));
    }
    asio::const_buffer out = buf;
    if (frame) {
      wbuf_.clear();
      AppendMaskedFrame(wbuf_, WsOpcode::Text, std::span(&buf, 1), RandomMask());
      out = asio::buffer(wbuf_);
    }
    auto st = co_await lower_->Write(out);
    Unlock();
    co_return st;
  }

  // Makes at least n unread bytes available in rbuf_ (exactly n when exact
  // is set and fewer are there).
  asio::awaitable<Status> Fill(std::size_t n, bool exact = false) {
    if (rend_ - rpos_ >= n) co_return Status{};
    if (rpos_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    if (rbuf_.size() < n) rbuf_.resize(n);
    while (rend_ < n) {
      const std::size_t room = exact ? n - rend_ : rbuf_.size() - rend_;
      auto r = co_await lower_->Read(asio::buffer(rbuf_.data() + rend_, room));
      if (!r) co_return Fail(r.error());
      rend_ += *r;
    }
    co_return Status{};
  }

  Error End(Error e) {
    if (!ended_) ended_ = e;
    return e;
  }

  // A frame the server must not send: close 1002 and end the stream.
  Error ProtocolError(const std::string& why) {
    Error e = Error::New("websocket: " + why);
    ended_ = e;
    SendControl(WsOpcode::Close, std::string("\x03\xea", 2), true);
    return e;
  }

  // Sends a control frame from its own task, so that a reader never waits
  // for the writer; closeAfter closes the layers below once it is out.
  void SendControl(WsOpcode op, std::string payload, bool closeAfter) {
    if (op == WsOpcode::Close && closeSent_.exchange(true)) return;
    auto self = shared_from_this();
    asio::co_spawn(
        lower_->GetExecutor(),
        [self, op, payload = std::move(payload)]() mutable { return self->SendFrame(op, std::move(payload), 1s); },
                   [self, closeAfter](std::exception_ptr e) {
                     if (closeAfter) {
                       self->closed_ = true;
                       self->lower_->Close();
                     }
                   });
  }

  asio::awaitable<void> SendFrame(WsOpcode op, std::string payload, std::chrono::nanoseconds limit) {
    auto self = shared_from_this();
    asio::steady_timer t(lower_->GetExecutor(), limit);
    error_code ec, timerEc;
    auto r = co_await (wlock_.async_send(error_code{}, asio::redirect_error(asio::use_awaitable, ec)) ||
                       t.async_wait(asio::redirect_error(asio::use_awaitable, timerEc)));
    if (r.index() == 1 || ec) co_return;
    std::string frame = EncodeWsClientFrame(
        op, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), RandomMask());
    auto w = co_await (lower_->Write(asio::buffer(frame)) ||
                       t.async_wait(asio::redirect_error(asio::use_awaitable, timerEc)));
    if (w.index() == 1) lower_->Close();
    Unlock();
  }

  Conn::Ptr lower_;
  Lock wlock_;
  std::string wbuf_;
  std::vector<uint8_t> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  uint64_t left_ = 0;  // payload bytes of the current data frame not yet read
  bool inFragment_ = false;
  std::optional<Error> ended_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeSent_{false};
};

asio::awaitable<Result<Conn::Ptr>> Handshake(Conn::Ptr conn, std::string host, std::string path) {
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) co_return Fail("websocket: no random bytes for the key");
  std::string key = Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  std::string req = WebsocketRequest(host, path, key);
  auto w = co_await conn->Write(asio::buffer(req));
  if (!w) co_return Fail(w.error());

  // The response head, read by net's parser; what follows it is WebSocket
  // data.
  std::string buf;
  tv::net::ResponseParser p;
  p.header_limit(16 * 1024);
  tv::net::ReadSomeFunc read = [c = conn.get()](asio::mutable_buffer b) { return c->Read(b); };
  error_code ec;
  if (auto st = co_await tv::net::ReadHttpFrom(read, buf, p, true, ec); !st) co_return Fail(st.error());
  if (ec == boost::beast::http::error::end_of_stream || ec == boost::beast::http::error::partial_message)
    co_return Fail(EofError());
  if (ec || p.result_int() != 101) co_return Fail("bad status");
  std::vector<uint8_t> leftover(buf.begin(), buf.end());

  auto value = [&p](std::string_view name) -> std::optional<std::string> {
    auto it = p.header().find(name);
    if (it == p.header().end()) return std::nullopt;
    return std::string(it->value());
  };
  auto upgrade = value("Upgrade");
  auto connection = value("Connection");
  if (!upgrade || Lower(*upgrade) != "websocket" || !connection || Lower(*connection) != "upgrade")
    co_return Fail("missing or bad upgrade");
  auto accept = value("Sec-WebSocket-Accept");
  if (!accept || *accept != WebsocketAccept(key)) co_return Fail("mismatch challenge/response");
  if (value("Sec-WebSocket-Extensions")) co_return Fail("unsupported extensions");
  co_return std::make_shared<WsConn>(conn, std::move(leftover));
}

}  // namespace

asio::awaitable<Result<Conn::Ptr>> WebsocketClient(Conn::Ptr conn, std::string host, std::string path) {
  auto r = co_await Handshake(conn, std::move(host), std::move(path));
  if (!r) conn->Close();
  co_return r;
}

}  // namespace tv::zavo::net

namespace tv::zavo::net {

AfterHookFunc DialHookWebsocket(std::string protocol, std::string host) {
  return [protocol = std::move(protocol), host = std::move(host)](
             DialCtx dctx, Conn::Ptr conn, std::string addr) -> asio::awaitable<Result<HookResult>> {
    // Ends the handshake when the dial's context is cancelled or it takes too
    // long; closing the connection is what makes the waiting read fail.
    uint64_t cb = 0;
    if (dctx.Ctx) cb = dctx.Ctx->OnCancel([conn] { conn->Close(); });
    auto ex = co_await asio::this_coro::executor;
    Result<Conn::Ptr> ws = Fail("websocket handshake did not run");
    bool timedOut = false;
    {
      Deadline limit(ex, kWebsocketHandshakeTimeout, [&conn] { conn->Close(); });
      ws = co_await WebsocketClient(conn, host, kWebsocketPath);
      timedOut = limit.Expired();
    }
    if (dctx.Ctx) dctx.Ctx->RemoveOnCancel(cb);
    if (!ws) {
      if (timedOut) co_return Fail(Sprintf("websocket handshake with %s took longer than %v", addr,
                                            std::chrono::nanoseconds(kWebsocketHandshakeTimeout)), ErrorKind::Timeout);
      if (dctx.Ctx && dctx.Ctx->Err()) co_return Fail(*dctx.Ctx->Err());
      co_return Fail(ws.error());
    }
    if (dctx.Ctx && dctx.Ctx->Done()) {
      (*ws)->Close();
      co_return Fail(*dctx.Ctx->Err());
    }
    co_return HookResult{std::move(dctx), std::move(*ws)};
  };
}

}  // namespace tv::zavo::net
