#include "zavo/pkg/util/net/mux/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/format.hpp"
#include "base/frame_writer.hpp"

namespace tv::zavo::mux {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

Config TunnelConfig() {
  Config c;
  c.AcceptBacklog = 256;
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = 30s;
  c.ConnectionWriteTimeout = 10s;
  c.MaxStreamWindowSize = 6 * 1024 * 1024;
  c.StreamOpenTimeout = 75s;
  c.StreamCloseTimeout = 300s;
  c.WriteQueue = 64;
  return c;
}

std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  b[0] = h.version;
  b[1] = static_cast<uint8_t>(h.type);
  b[2] = uint8_t(h.flags >> 8);
  b[3] = uint8_t(h.flags);
  for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(h.streamId >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = uint8_t(h.length >> (24 - 8 * i));
  return b;
}

Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> b) {
  Header h;
  h.version = b[0];
  if (h.version != kProtoVersion) return Fail(Sprintf("invalid protocol version %d", int(h.version)));
  if (b[1] > static_cast<uint8_t>(FrameType::GoAway)) return Fail(Sprintf("invalid msg type %d", int(b[1])));
  h.type = static_cast<FrameType>(b[1]);
  h.flags = uint16_t(b[2] << 8 | b[3]);
  h.streamId = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
  h.length = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
  return h;
}

namespace {

using Channel = asio::experimental::concurrent_channel<void(error_code)>;

// An auto-reset event for one waiter at a time: Notify before Wait is kept.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void Notify() { ch_.try_send(error_code{}); }
  asio::awaitable<void> Wait() {
    error_code ec;
    co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  Channel ch_;
};

asio::awaitable<bool> Sleep(asio::steady_timer& t, nanoseconds d) {
  t.expires_after(d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

Error SessionShutdown() { return Error::New("session shutdown", ErrorKind::Cancelled); }

// A control frame is its header alone; data frames carry their header and
// payload in `body`, so that they reach the connection in one write. Over a
// connection that frames every write itself (the WebSocket step), body is
// already those frames, built by the connection's encoder in the same pass
// that copies the payload in (`framed`). One entry may hold several data
// frames of one stream write back to back, each with a writer-queue slot of
// its own: the layers below then get them in one write (over TLS, full
// records instead of a short one after every frame, and fewer writes).
struct Frame {
  std::array<uint8_t, kHeaderSize> hdr;
  std::string body;
  uint32_t slots = 0;  // data frames in body, each holding a writer-queue slot
  bool framed = false;
};

// Data frames one stream write puts into one queue entry at most.
inline constexpr uint32_t kFramesPerEntry = 4;

// Written data frames' buffers kept for the next ones, up to 16 of them and
// about 1 MiB (a quarter of a full writer queue): under bulk writes a fresh
// buffer per entry makes the heap grow and shrink at every turn, which costs
// more than the copy itself.
inline constexpr std::size_t kSpareBuffers = 16;
inline constexpr std::size_t kSpareBytes = 1100 * 1024;

// A chunk of received data not yet read.
struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;
  uint32_t off = 0;
};

}  // namespace

class Stream;

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
  Impl(Conn::Ptr c, Config cf)
      : cfg(std::move(cf)),
        conn(std::move(c)),
        strand(asio::make_strand(conn->GetExecutor())),
        backlog(strand, std::size_t(cfg.AcceptBacklog)),
        dataSlots(strand, std::size_t(cfg.WriteQueue)),
        done(strand, 0),
        writerDone(strand, 0),
        writerWake(strand) {}

  Config cfg;
  Conn::Ptr conn;
  FrameWriter* framer = dynamic_cast<FrameWriter*>(conn.get());  // conn's, or none
  asio::strand<asio::any_io_executor> strand;

  mutable std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams;
  uint32_t nextId = 1;
  bool shutdown = false;
  std::optional<Error> err;
  bool remoteGoAway = false;
  std::deque<Frame> queue;
  std::size_t controlQueued = 0;
  uint32_t nextPing = 0;
  std::unordered_map<uint32_t, std::shared_ptr<Event>> pings;

  Channel backlog;    // a slot per stream awaiting its ACK
  Channel dataSlots;  // a slot per data frame in the queue
  Channel done;       // closed when the session ends
  Channel writerDone; // closed when the writer ends
  Event writerWake;

  void Trace(std::string_view line) const {
    if (cfg.Trace) cfg.Trace(Trim(line));
  }
  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
      s.remove_suffix(1);
    return s;
  }

  // Queues a frame without payload (under mu). Too many of them means the
  // server makes us answer faster than it reads: that ends the session.
  bool PushControlLocked(const Header& h) {
    if (shutdown) return false;
    queue.push_back(Frame{EncodeHeader(h), {}, 0, false});
    ++controlQueued;
    return controlQueued <= kMaxControlQueued;
  }
  void PushControl(const Header& h) {
    bool overflow = false;
    {
      std::lock_guard lk(mu);
      overflow = !PushControlLocked(h) && !shutdown;
    }
    if (overflow) Exit(Error::New("too many control frames waiting to be sent"), false);
    writerWake.Notify();
  }
  static constexpr std::size_t kMaxControlQueued = 16384;

  void Start();
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> KeepAliveLoop();
  asio::awaitable<Status> HandleStreamFrame(const Header& h);
  asio::awaitable<Status> Discard(uint32_t n);
  asio::awaitable<Result<nanoseconds>> Ping();
  asio::awaitable<Result<Conn::Ptr>> Open();
  void StartOpenTimer(const std::shared_ptr<Stream>& st);
  void StartCloseTimer(const std::shared_ptr<Stream>& st);
  // Ends the session with err; with goAway, a go-away with a protocol-error
  // code is written first (bounded by a second).
  void Exit(Error e, bool goAway);
  void RemoveStreamLocked(uint32_t id) { streams.erase(id); }
  // What a stream operation reports once the session has ended (under mu).
  Error EndedLocked() const {
    if (!err || err->Message() == "session shutdown") return SessionShutdown();
    return Error::New("session shutdown: " + err->Text(), ErrorKind::ConnReset);
  }

  std::vector<uint8_t> scratch;  // reader only: payloads that nobody reads
  std::vector<std::string> spare;  // under mu: buffers of written data frames
  std::size_t spareBytes = 0;      // under mu: their capacity
  void KeepSpareLocked(std::string&& b) {
    if (spare.size() >= kSpareBuffers || spareBytes + b.capacity() > kSpareBytes) return;
    spareBytes += b.capacity();
    spare.push_back(std::move(b));
  }
};

// One multiplexed stream. All fields after `id` are guarded by the session's
// mutex, except the timers, which only the session's strand touches.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session::Impl> s, uint32_t id)
      : s_(std::move(s)), id_(id), readEv_(s_->strand), writeEv_(s_->strand) {}

  uint32_t Id() const { return id_; }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) {
    if (buf.size() == 0) co_return 0;
    for (;;) {
      std::optional<Header> update;
      std::size_t n = 0;
      {
        std::unique_lock lk(s_->mu);
        if (!chunks_.empty() && !userClosed_) {
          auto* out = static_cast<uint8_t*>(buf.data());
          while (n < buf.size() && head_ < chunks_.size()) {
            Chunk& c = chunks_[head_];
            std::size_t k = std::min<std::size_t>(buf.size() - n, c.size - c.off);
            std::memcpy(out + n, c.data.get() + c.off, k);
            c.off += uint32_t(k);
            n += k;
            if (c.off == c.size) {
              c.data.reset();
              ++head_;
            }
          }
          buffered_ -= uint32_t(n);
          if (head_ == chunks_.size()) {
            chunks_.clear();
            head_ = 0;
          }
          update = WindowUpdateLocked();
          if (update && !s_->PushControlLocked(*update)) update.reset();
        }
        if (n == 0) {
          if (userClosed_) co_return Fail(Error::New("stream closed", ErrorKind::Cancelled));
          if (reset_) co_return Fail(Error::New("stream reset", ErrorKind::ConnReset));
          if (remoteFin_) co_return Fail(EofError());
          if (s_->shutdown) co_return Fail(s_->EndedLocked());
        }
      }
      if (n > 0) {
        if (update) s_->writerWake.Notify();
        co_return n;
      }
      co_await readEv_.Wait();
    }
  }

  asio::awaitable<Status> Write(asio::const_buffer buf) {
    const auto* p = static_cast<const uint8_t*>(buf.data());
    std::size_t left = buf.size();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (left > 0) {
      uint32_t n = 0;
      {
        std::lock_guard lk(s_->mu);
        if (auto e = WriteErrorLocked()) co_return Fail(std::move(*e));
        n = uint32_t(std::min<std::size_t>({left, sendWindow_, s_->cfg.MaxFrameSize}));
        sendWindow_ -= n;
      }
      if (n == 0) {
        co_await writeEv_.Wait();
        continue;
      }
      // Take a writer-queue slot: at once when one is free, else wait,
      // bounded by the write timeout. (The timer's wait must not throw when
      // the slot comes first and cancels it: an exception per frame costs
      // more than the frame's copy.)
      if (!s_->dataSlots.try_send(error_code{})) {
        timer.expires_after(s_->cfg.ConnectionWriteTimeout);
        error_code ec, timerEc;
        auto r = co_await (s_->dataSlots.async_send(error_code{}, asio::redirect_error(asio::use_awaitable, ec)) ||
                           timer.async_wait(asio::redirect_error(asio::use_awaitable, timerEc)));
        if (r.index() == 1 || ec) {
          std::lock_guard lk(s_->mu);
          sendWindow_ += n;
          if (r.index() == 1) co_return Fail("connection write timeout", ErrorKind::Timeout);
          co_return Fail(s_->EndedLocked());
        }
      }
      // The frames are built outside the lock, in a buffer of an earlier
      // entry: this one, then more while the write has data, the window
      // allows and a queue slot is free at once.
      Frame f{{}, {}, 1, s_->framer != nullptr};
      {
        std::lock_guard lk(s_->mu);
        if (!s_->spare.empty()) {
          f.body = std::move(s_->spare.back());
          s_->spare.pop_back();
          s_->spareBytes -= f.body.capacity();
        }
      }
      f.body.clear();
      for (;;) {
        AppendDataFrame(f, p, n);
        p += n;
        left -= n;
        if (left == 0 || f.slots == kFramesPerEntry || !s_->dataSlots.try_send(error_code{})) break;
        {
          std::lock_guard lk(s_->mu);
          n = WriteErrorLocked() ? 0 : uint32_t(std::min<std::size_t>({left, sendWindow_, s_->cfg.MaxFrameSize}));
          sendWindow_ -= n;
        }
        if (n == 0) {
          s_->dataSlots.try_receive([](error_code) {});
          break;
        }
        ++f.slots;
      }
      {
        std::lock_guard lk(s_->mu);
        if (auto e = WriteErrorLocked()) {
          for (uint32_t i = 0; i < f.slots; ++i) s_->dataSlots.try_receive([](error_code) {});
          s_->KeepSpareLocked(std::move(f.body));
          co_return Fail(std::move(*e));
        }
        s_->queue.push_back(std::move(f));
      }
      s_->writerWake.Notify();
    }
    co_return Status{};
  }

  // Appends one data frame of this stream carrying p[0, n) to f's body.
  void AppendDataFrame(Frame& f, const uint8_t* p, uint32_t n) {
    const auto hdr = EncodeHeader(Header{kProtoVersion, FrameType::Data, 0, id_, n});
    if (s_->framer) {
      const asio::const_buffer pieces[] = {asio::buffer(hdr), asio::buffer(p, n)};
      s_->framer->AppendFrame(f.body, pieces);
    } else {
      f.body.append(reinterpret_cast<const char*>(hdr.data()), kHeaderSize);
      f.body.append(reinterpret_cast<const char*>(p), n);
    }
  }

  void Close() {
    bool startTimer = false;
    {
      std::lock_guard lk(s_->mu);
      if (userClosed_) return;
      userClosed_ = true;
      chunks_.clear();
      head_ = 0;
      if (!reset_ && !s_->shutdown) {
        if (!localFin_) {
          localFin_ = true;
          s_->PushControlLocked(Header{kProtoVersion, FrameType::WindowUpdate, kFIN, id_, 0});
        }
        if (remoteFin_) {
          s_->RemoveStreamLocked(id_);
        } else {
          startTimer = true;
        }
      }
    }
    readEv_.Notify();
    writeEv_.Notify();
    s_->writerWake.Notify();
    if (startTimer) s_->StartCloseTimer(shared_from_this());
  }

  // ---- called by the session (reader on the strand, or at exit) ----

  // The window update a read earned, if it is worth sending (under mu).
  std::optional<Header> WindowUpdateLocked() {
    uint32_t max = s_->cfg.MaxStreamWindowSize;
    uint32_t delta = max - buffered_ - recvWindow_;
    if (delta < max / 2) return std::nullopt;
    recvWindow_ += delta;
    return Header{kProtoVersion, FrameType::WindowUpdate, 0, id_, delta};
  }

  std::optional<Error> WriteErrorLocked() const {
    if (userClosed_ || localFin_) return Error::New("stream closed", ErrorKind::Cancelled);
    if (reset_) return Error::New("stream reset", ErrorKind::ConnReset);
    if (s_->shutdown) return s_->EndedLocked();
    return std::nullopt;
  }

  void Wake() {
    readEv_.Notify();
    writeEv_.Notify();
  }

  std::shared_ptr<Session::Impl> s_;
  const uint32_t id_;
  Event readEv_, writeEv_;
  std::vector<Chunk> chunks_;
  std::size_t head_ = 0;
  uint32_t buffered_ = 0;
  uint32_t sendWindow_ = kInitialStreamWindow;
  uint32_t recvWindow_ = kInitialStreamWindow;
  bool acked_ = false, localFin_ = false, remoteFin_ = false, reset_ = false, userClosed_ = false;
  // Strand only.
  asio::steady_timer* openTimer_ = nullptr;
  asio::steady_timer* closeTimer_ = nullptr;
};

namespace {

// What the application holds: closing it (or dropping it) closes the stream.
class StreamConn : public Conn {
 public:
  explicit StreamConn(std::shared_ptr<Stream> st) : st_(std::move(st)) {}
  ~StreamConn() override { st_->Close(); }
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override { return st_->Read(buf); }
  asio::awaitable<Status> Write(asio::const_buffer buf) override { return st_->Write(buf); }
  void Close() override { st_->Close(); }
  asio::any_io_executor GetExecutor() const override { return st_->s_->strand; }
  std::string LocalAddr() const override { return st_->s_->conn->LocalAddr(); }
  std::string RemoteAddr() const override { return st_->s_->conn->RemoteAddr(); }

 private:
  std::shared_ptr<Stream> st_;
};

// Completion of a task whose failure needs no handling of its own.
void Ignore(std::exception_ptr) {}

}  // namespace

void Session::Impl::Start() {
  auto self = shared_from_this();
  asio::co_spawn(strand, [self] { return self->ReadLoop(); }, [self](std::exception_ptr e) {
    if (e) self->Exit(Error::New("yamux reader failed"), false);
  });
  asio::co_spawn(strand, [self] { return self->WriteLoop(); }, [self](std::exception_ptr e) {
    if (e) self->Exit(Error::New("yamux writer failed"), false);
  });
  if (cfg.EnableKeepAlive) asio::co_spawn(strand, [self] { return self->KeepAliveLoop(); }, Ignore);
}

void Session::Impl::Exit(Error e, bool goAway) {
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> old;
  std::unordered_map<uint32_t, std::shared_ptr<Event>> waiting;
  {
    std::lock_guard lk(mu);
    if (shutdown) return;
    shutdown = true;
    err = e;
    old.swap(streams);
    waiting.swap(pings);
    queue.clear();
    controlQueued = 0;
    if (goAway) {
      Header h{kProtoVersion, FrameType::GoAway, 0, 0, uint32_t(GoAwayCode::ProtocolError)};
      queue.push_back(Frame{EncodeHeader(h), {}, 0, false});
    }
  }
  Trace(Sprintf("yamux: session closed: %s", e.Text()));
  // Closing a channel does not release senders blocked on a full one;
  // cancelling does.
  backlog.close();
  backlog.cancel();
  dataSlots.close();
  dataSlots.cancel();
  done.close();
  writerWake.Notify();
  for (auto& [id, st] : old) st->Wake();
  for (auto& [id, ev] : waiting) ev->Notify();
  if (!goAway) {
    conn->Close();
    return;
  }
  // Give the writer a moment to put the go-away on the wire.
  auto self = shared_from_this();
  asio::co_spawn(strand, [](std::shared_ptr<Impl> self) -> asio::awaitable<void> {
    asio::steady_timer t(self->strand, 1s);
    error_code ec;
    co_await (self->writerDone.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
              t.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    self->conn->Close();
  }(self), Ignore);
}

asio::awaitable<void> Session::Impl::WriteLoop() {
  auto self = shared_from_this();
  std::string batch;
  for (;;) {
    std::optional<Frame> f;
    batch.clear();
    bool stop = false;
    {
      std::lock_guard lk(mu);
      // Consecutive control frames go out in one write.
      while (!queue.empty() && queue.front().body.empty() && queue.front().slots == 0) {
        batch.append(reinterpret_cast<const char*>(queue.front().hdr.data()), kHeaderSize);
        queue.pop_front();
        if (controlQueued > 0) --controlQueued;
      }
      if (batch.empty() && !queue.empty()) {
        f = std::move(queue.front());
        queue.pop_front();
      }
      stop = batch.empty() && !f && shutdown;
    }
    if (stop) break;
    if (batch.empty() && !f) {
      co_await writerWake.Wait();
      continue;
    }
    Status st;
    if (!batch.empty()) {
      st = co_await conn->Write(asio::buffer(batch));
    } else {
      if (f->framed) {
        st = co_await framer->WriteFrame(asio::buffer(f->body));
      } else {
        st = co_await conn->Write(f->body.empty() ? asio::buffer(f->hdr) : asio::buffer(f->body));
      }
      for (uint32_t i = 0; i < f->slots; ++i) dataSlots.try_receive([](error_code) {});
      if (!f->body.empty()) {
        std::lock_guard lk(mu);
        KeepSpareLocked(std::move(f->body));
      }
    }
    if (!st) {
      Exit(st.error(), false);
      break;
    }
  }
  writerDone.close();
}

asio::awaitable<Status> Session::Impl::Discard(uint32_t n) {
  if (scratch.empty()) scratch.resize(16 * 1024);
  while (n > 0) {
    uint32_t k = std::min<uint32_t>(n, uint32_t(scratch.size()));
    auto st = co_await ReadFull(*conn, asio::buffer(scratch.data(), k));
    if (!st) co_return st;
    n -= k;
  }
  co_return Status{};
}

asio::awaitable<void> Session::Impl::ReadLoop() {
  auto self = shared_from_this();
  std::array<uint8_t, kHeaderSize> hb;
  for (;;) {
    auto st = co_await ReadFull(*conn, asio::buffer(hb));
    if (!st) {
      Exit(st.error(), false);
      co_return;
    }
    auto h = DecodeHeader(hb);
    if (!h) {
      Exit(h.error(), true);
      co_return;
    }
    switch (h->type) {
      case FrameType::Data:
      case FrameType::WindowUpdate: {
        auto r = co_await HandleStreamFrame(*h);
        if (!r) {
          // Errors of the physical connection end the session plainly;
          // protocol errors say so to the server first.
          bool io = r.error().Is(ErrorKind::EndOfStream) || r.error().Is(ErrorKind::ConnReset) ||
                    r.error().Is(ErrorKind::Cancelled) || r.error().Code();
          Exit(r.error(), !io);
          co_return;
        }
        break;
      }
      case FrameType::Ping: {
        if (h->streamId != 0) {
          Exit(Error::New(Sprintf("ping on stream %d", h->streamId)), true);
          co_return;
        }
        if (h->flags & kSYN) {
          PushControl(Header{kProtoVersion, FrameType::Ping, kACK, 0, h->length});
        } else if (h->flags & kACK) {
          std::shared_ptr<Event> ev;
          {
            std::lock_guard lk(mu);
            auto it = pings.find(h->length);
            if (it != pings.end()) ev = it->second;
          }
          if (ev) ev->Notify();
        }
        break;
      }
      case FrameType::GoAway: {
        if (h->streamId != 0) {
          Exit(Error::New(Sprintf("go-away on stream %d", h->streamId)), true);
          co_return;
        }
        switch (static_cast<GoAwayCode>(h->length)) {
          case GoAwayCode::Normal: {
            std::lock_guard lk(mu);
            remoteGoAway = true;
            break;
          }
          case GoAwayCode::ProtocolError:
            Exit(Error::New("remote end sent go-away: protocol error"), false);
            co_return;
          case GoAwayCode::InternalError:
            Exit(Error::New("remote end sent go-away: internal error"), false);
            co_return;
          default:
            Exit(Error::New(Sprintf("remote end sent go-away with unknown code %d", h->length)), false);
            co_return;
        }
        Trace("yamux: remote end is not accepting new streams");
        break;
      }
    }
  }
}

asio::awaitable<Status> Session::Impl::HandleStreamFrame(const Header& h) {
  const bool data = h.type == FrameType::Data;
  if (h.streamId == 0) co_return Fail(data ? "data frame on stream 0" : "window update on stream 0");

  if (h.flags & kSYN) {
    // The server opening a stream: this side never accepts any.
    if (h.streamId % 2 == 1) co_return Fail(Sprintf("server opened stream %d with a client id", h.streamId));
    Trace(Sprintf("yamux: refusing stream %d opened by the server", h.streamId));
    PushControl(Header{kProtoVersion, FrameType::WindowUpdate, kRST, h.streamId, 0});
    if (data) co_return co_await Discard(h.length);
    co_return Status{};
  }

  std::shared_ptr<Stream> st;
  {
    std::lock_guard lk(mu);
    auto it = streams.find(h.streamId);
    if (it != streams.end()) st = it->second;
    else if (h.streamId % 2 == 1 && h.streamId >= nextId)
      co_return Fail(Sprintf("frame for stream %d, which was never opened", h.streamId));
  }
  if (!st) {
    // A stream that has ended here; the server may not know yet.
    if (data) co_return co_await Discard(h.length);
    co_return Status{};
  }

  bool released = false, cancelOpen = false, cancelClose = false;
  {
    std::lock_guard lk(mu);
    if ((h.flags & kACK) && !st->acked_) {
      st->acked_ = true;
      released = true;
      cancelOpen = true;
    }
    if (!data) {
      uint64_t w = uint64_t(st->sendWindow_) + h.length;
      if (w > 0xFFFFFFFFu) co_return Fail(Sprintf("send window overflow on stream %d", h.streamId));
      st->sendWindow_ = uint32_t(w);
    } else if (h.length > st->recvWindow_) {
      co_return Fail(Sprintf("recv window exceeded on stream %d (%d bytes, window %d)", h.streamId, h.length,
                             st->recvWindow_));
    }
  }
  if (released) backlog.try_receive([](error_code) {});
  if (cancelOpen && st->openTimer_) st->openTimer_->cancel();

  if (data && h.length > 0) {
    Chunk c;
    c.data = std::make_unique_for_overwrite<uint8_t[]>(h.length);
    c.size = h.length;
    auto r = co_await ReadFull(*conn, asio::buffer(c.data.get(), h.length));
    if (!r) co_return r;
    std::lock_guard lk(mu);
    st->recvWindow_ -= h.length;
    if (!st->userClosed_ && !st->reset_) {
      st->buffered_ += h.length;
      st->chunks_.push_back(std::move(c));
    }
  }

  {
    std::lock_guard lk(mu);
    if (h.flags & kRST) {
      st->reset_ = true;
      if (!st->acked_) released = true, st->acked_ = true;
      RemoveStreamLocked(st->id_);
      cancelClose = true;
      cancelOpen = true;
    } else if (h.flags & kFIN) {
      st->remoteFin_ = true;
      if (st->localFin_) {
        RemoveStreamLocked(st->id_);
        cancelClose = true;
      }
    }
  }
  if (h.flags & kRST) {
    if (released) backlog.try_receive([](error_code) {});
    if (st->openTimer_) st->openTimer_->cancel();
  }
  if (cancelClose && st->closeTimer_) st->closeTimer_->cancel();
  st->Wake();
  co_return Status{};
}

void Session::Impl::StartOpenTimer(const std::shared_ptr<Stream>& st) {
  asio::co_spawn(strand, [](std::shared_ptr<Impl> self, std::shared_ptr<Stream> st) -> asio::awaitable<void> {
    {
      std::lock_guard lk(self->mu);
      if (st->acked_ || self->shutdown) co_return;
    }
    asio::steady_timer t(self->strand);
    st->openTimer_ = &t;
    bool fired = co_await Sleep(t, self->cfg.StreamOpenTimeout);
    st->openTimer_ = nullptr;
    bool late = false;
    {
      std::lock_guard lk(self->mu);
      late = fired && !st->acked_ && !self->shutdown;
    }
    if (late) self->Exit(Error::New(Sprintf("stream %d was not acknowledged in time", st->id_), ErrorKind::Timeout), false);
  }(shared_from_this(), st), Ignore);
}

void Session::Impl::StartCloseTimer(const std::shared_ptr<Stream>& st) {
  asio::co_spawn(strand, [](std::shared_ptr<Impl> self, std::shared_ptr<Stream> st) -> asio::awaitable<void> {
    asio::steady_timer t(self->strand);
    {
      std::lock_guard lk(self->mu);
      if (st->remoteFin_ || st->reset_ || self->shutdown) co_return;
    }
    st->closeTimer_ = &t;
    bool fired = co_await Sleep(t, self->cfg.StreamCloseTimeout);
    st->closeTimer_ = nullptr;
    if (!fired) co_return;
    bool reset = false;
    {
      std::lock_guard lk(self->mu);
      auto it = self->streams.find(st->id_);
      if (it != self->streams.end() && it->second == st && !st->remoteFin_) {
        reset = true;
        st->reset_ = true;
        self->RemoveStreamLocked(st->id_);
        self->PushControlLocked(Header{kProtoVersion, FrameType::WindowUpdate, kRST, st->id_, 0});
      }
    }
    if (reset) {
      self->Trace(Sprintf("yamux: stream %d not closed by the server in time, reset", st->id_));
      self->writerWake.Notify();
    }
  }(shared_from_this(), st), Ignore);
}

asio::awaitable<void> Session::Impl::KeepAliveLoop() {
  auto self = shared_from_this();
  asio::steady_timer t(strand);
  for (;;) {
    t.expires_after(cfg.KeepAliveInterval);
    error_code ec;
    auto r = co_await (t.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                       done.async_receive(asio::redirect_error(asio::use_awaitable, ec)));
    if (r.index() == 1) co_return;
    {
      std::lock_guard lk(mu);
      if (shutdown) co_return;
    }
    auto rtt = co_await Ping();
    if (!rtt) {
      if (rtt.error().Is(ErrorKind::Timeout)) {
        Trace("yamux: keepalive failed: ping timeout");
        Exit(Error::New("keepalive timeout", ErrorKind::Timeout), false);
      }
      co_return;
    }
  }
}

asio::awaitable<Result<nanoseconds>> Session::Impl::Ping() {
  auto ex = co_await asio::this_coro::executor;
  auto ev = std::make_shared<Event>(ex);
  uint32_t id;
  {
    std::lock_guard lk(mu);
    if (shutdown) co_return Fail(EndedLocked());
    id = nextPing++;
    pings[id] = ev;
    PushControlLocked(Header{kProtoVersion, FrameType::Ping, kSYN, 0, id});
  }
  writerWake.Notify();
  auto start = std::chrono::steady_clock::now();
  asio::steady_timer t(ex, cfg.ConnectionWriteTimeout);
  error_code timerEc;
  auto r = co_await (ev->Wait() || t.async_wait(asio::redirect_error(asio::use_awaitable, timerEc)));
  std::lock_guard lk(mu);
  pings.erase(id);
  if (shutdown) co_return Fail(EndedLocked());
  if (r.index() == 1) co_return Fail("ping timeout", ErrorKind::Timeout);
  co_return std::chrono::steady_clock::now() - start;
}

asio::awaitable<Result<Conn::Ptr>> Session::Impl::Open() {
  {
    std::lock_guard lk(mu);
    if (shutdown) co_return Fail(SessionShutdown());
    if (remoteGoAway) co_return Fail("remote end is not accepting connections");
  }
  error_code ec;
  co_await backlog.async_send(error_code{}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(SessionShutdown());
  std::shared_ptr<Stream> st;
  {
    std::lock_guard lk(mu);
    std::optional<Error> e;
    if (shutdown) e = SessionShutdown();
    else if (remoteGoAway) e = Error::New("remote end is not accepting connections");
    else if (nextId == 0 || nextId > 0xFFFFFFFDu) e = Error::New("streams exhausted");
    if (e) {
      backlog.try_receive([](error_code) {});
      co_return Fail(std::move(*e));
    }
    uint32_t id = nextId;
    nextId += 2;
    st = std::make_shared<Stream>(shared_from_this(), id);
    streams.emplace(id, st);
    uint32_t delta = cfg.MaxStreamWindowSize - kInitialStreamWindow;
    st->recvWindow_ = cfg.MaxStreamWindowSize;
    PushControlLocked(Header{kProtoVersion, FrameType::WindowUpdate, kSYN, id, delta});
  }
  writerWake.Notify();
  StartOpenTimer(st);
  co_return std::make_shared<StreamConn>(st);
}

// ---- Session ---------------------------------------------------------------

Result<Session::Ptr> Session::Client(Conn::Ptr conn, Config cfg) {
  if (!conn) return Fail("yamux: no connection");
  if (cfg.AcceptBacklog <= 0) return Fail("yamux: backlog must be positive");
  if (cfg.WriteQueue <= 0) return Fail("yamux: write queue must be positive");
  if (cfg.MaxStreamWindowSize < kInitialStreamWindow) return Fail("yamux: MaxStreamWindowSize must be larger");
  if (cfg.EnableKeepAlive && cfg.KeepAliveInterval <= nanoseconds::zero())
    return Fail("yamux: keep-alive interval must be positive");
  if (cfg.ConnectionWriteTimeout <= nanoseconds::zero()) return Fail("yamux: write timeout must be positive");
  if (cfg.MaxFrameSize == 0) return Fail("yamux: frame size must be positive");
  auto impl = std::make_shared<Impl>(std::move(conn), std::move(cfg));
  impl->Start();
  return Ptr(new Session(std::move(impl)));
}

Session::Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() { Close(); }

asio::awaitable<Result<Conn::Ptr>> Session::Open() { return impl_->Open(); }

void Session::Close() { impl_->Exit(SessionShutdown(), false); }

bool Session::IsClosed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->shutdown;
}

std::optional<Error> Session::Err() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err;
}

asio::awaitable<void> Session::Wait() {
  auto impl = impl_;
  error_code ec;
  co_await impl->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Result<nanoseconds>> Session::Ping() { return impl_->Ping(); }

void Session::GoAway() {
  impl_->PushControl(Header{kProtoVersion, FrameType::GoAway, 0, 0, uint32_t(GoAwayCode::Normal)});
}

std::size_t Session::NumStreams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams.size();
}

std::string Session::LocalAddr() const { return impl_->conn->LocalAddr(); }
std::string Session::RemoteAddr() const { return impl_->conn->RemoteAddr(); }

}  // namespace tv::zavo::mux
