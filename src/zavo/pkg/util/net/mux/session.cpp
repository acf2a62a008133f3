#include "zavo/pkg/util/net/mux/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/deadline.hpp"
#include "base/format.hpp"
#include "base/frame_writer.hpp"
#include "base/loops.hpp"

namespace tv::zavo::mux {

namespace asio = boost::asio;
using boost::system::error_code;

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

// A wake-up for one coroutine of the session's executor at a time. A Notify
// with nobody waiting is kept for the next Wait; several are kept as one.
// Waiters re-check what they wait for after every wake-up.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void Notify() {
    if (!waiter_) {
      set_ = true;
      return;
    }
    Handler h = std::move(*waiter_);
    waiter_.reset();
    asio::post(ex_, std::move(h));
  }
  asio::awaitable<void> Wait() {
    if (set_) {
      set_ = false;
      co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](Handler h) { waiter_.emplace(std::move(h)); }, asio::use_awaitable);
    set_ = false;
  }

 private:
  using Handler = asio::async_result<std::decay_t<decltype(asio::use_awaitable)>, void()>::handler_type;
  asio::any_io_executor ex_;
  std::optional<Handler> waiter_;
  bool set_ = false;
};
using EventPtr = std::shared_ptr<Event>;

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

// A ping waiting for its answer.
struct PingWait {
  explicit PingWait(asio::any_io_executor ex) : ev(std::move(ex)) {}
  Event ev;
  bool answered = false;
};

}  // namespace

class Stream;

// The session and its streams live on one executor: the loop of the
// physical connection (or, where the connection's executor is not one of
// the agent's single-threaded loops, a strand of it). Everything below runs
// there and needs no lock; a caller on another executor is moved over for
// the call (Here, Over). Only the ending, its error and the stream count
// are read from other threads.
struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
  Impl(Conn::Ptr c, Config cf) : cfg(std::move(cf)), conn(std::move(c)) {
    auto cex = conn->GetExecutor();
    if (IsLoop(cex)) {
      loop = &static_cast<asio::io_context&>(asio::query(cex, asio::execution::context));
      ex = cex;
    } else {
      strand.emplace(asio::make_strand(cex));
      ex = *strand;
    }
    writerWake = std::make_shared<Event>(ex);
    keepAliveWake = std::make_shared<Event>(ex);
  }

  Config cfg;
  Conn::Ptr conn;
  FrameWriter* framer = dynamic_cast<FrameWriter*>(conn.get());  // conn's, or none
  asio::io_context* loop = nullptr;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::any_io_executor ex;

  // True when the calling thread runs the session's executor now.
  bool Here() const {
    return loop ? loop->get_executor().running_in_this_thread() : strand->running_in_this_thread();
  }

  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams;
  uint32_t nextId = 1;
  bool shutdown = false;
  bool remoteGoAway = false;
  std::deque<Frame> queue;
  std::size_t controlQueued = 0;
  uint32_t nextPing = 0;
  std::unordered_map<uint32_t, std::shared_ptr<PingWait>> pings;
  int awaitingAck = 0;                  // streams opened here, not acknowledged yet
  std::deque<EventPtr> backlogWaiters;  // Opens waiting for one of them to end
  int queuedSlots = 0;                  // data frames in the queue
  std::deque<EventPtr> slotWaiters;     // stream writes waiting for a slot
  std::vector<EventPtr> doneWaiters;
  EventPtr writerWake, keepAliveWake;
  bool writerDone = false;
  EventPtr writerDoneWake;

  // Read from other threads.
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> numStreams{0};
  mutable std::mutex errMu;
  std::optional<Error> err;  // the first reason the session ended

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

  // Queues a frame without payload. Too many of them means the server
  // makes us answer faster than it reads: that ends the session.
  void PushControl(const Header& h) {
    if (shutdown) return;
    queue.push_back(Frame{EncodeHeader(h), {}, 0, false});
    if (++controlQueued > kMaxControlQueued) {
      Exit(Error::New("too many control frames waiting to be sent"), false);
      return;
    }
    writerWake->Notify();
  }
  static constexpr std::size_t kMaxControlQueued = 16384;

  void AddStream(uint32_t id, std::shared_ptr<Stream> st) {
    streams.emplace(id, std::move(st));
    numStreams.store(streams.size(), std::memory_order_relaxed);
  }
  void RemoveStream(uint32_t id) {
    streams.erase(id);
    numStreams.store(streams.size(), std::memory_order_relaxed);
  }
  // A stream opened here was acknowledged, refused or reset: a waiting
  // Open may go on.
  void ReleaseBacklog() {
    --awaitingAck;
    if (!backlogWaiters.empty()) {
      backlogWaiters.front()->Notify();
      backlogWaiters.pop_front();
    }
  }
  static void WakeAll(std::deque<EventPtr>& waiters) {
    for (auto& w : waiters) w->Notify();
    waiters.clear();
  }

  void Start();
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> KeepAliveLoop();
  asio::awaitable<Status> HandleStreamFrame(const Header& h);
  asio::awaitable<Status> Discard(uint32_t n);
  asio::awaitable<Result<nanoseconds>> Ping();
  asio::awaitable<Result<Conn::Ptr>> Open();
  asio::awaitable<void> Wait();
  void StartOpenTimer(const std::shared_ptr<Stream>& st);
  void StartCloseTimer(const std::shared_ptr<Stream>& st);
  // Ends the session with e (on the session's executor); with goAway, a
  // go-away with a protocol-error code is written first (bounded by a
  // second).
  void Exit(Error e, bool goAway);
  // Exit from any thread: the session counts as ended at once.
  void RequestExit(Error e);
  // What a stream operation reports once the session has ended.
  Error Ended() const {
    std::lock_guard lk(errMu);
    if (!err || err->Message() == "session shutdown") return SessionShutdown();
    return Error::New("session shutdown: " + err->Text(), ErrorKind::ConnReset);
  }

  std::vector<uint8_t> scratch;    // reader only: payloads that nobody reads
  std::vector<std::string> spare;  // buffers of written data frames
  std::size_t spareBytes = 0;      // their capacity
  void KeepSpare(std::string&& b) {
    if (spare.size() >= kSpareBuffers || spareBytes + b.capacity() > kSpareBytes) return;
    spareBytes += b.capacity();
    spare.push_back(std::move(b));
  }
};

namespace {

// Runs op (a coroutine of the session's executor) for a caller that may be
// on another executor: in place when the caller is on it already, else on
// the session's executor, the caller waiting for its result.
template <typename Op>
auto Over(std::shared_ptr<Session::Impl> s, Op op) -> decltype(op()) {
  if (s->Here()) co_return co_await op();
  co_return co_await asio::co_spawn(s->ex, std::move(op), asio::use_awaitable);
}

}  // namespace

// One multiplexed stream. Lives on its session's executor.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session::Impl> s, uint32_t id)
      : s_(std::move(s)), id_(id), readEv_(std::make_shared<Event>(s_->ex)),
        writeEv_(std::make_shared<Event>(s_->ex)) {}

  uint32_t Id() const { return id_; }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) {
    if (buf.size() == 0) co_return 0;
    for (;;) {
      if (!chunks_.empty() && !userClosed_) {
        std::size_t n = 0;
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
        if (auto update = WindowUpdate()) s_->PushControl(*update);
        co_return n;
      }
      if (userClosed_) co_return Fail(Error::New("stream closed", ErrorKind::Cancelled));
      if (reset_) co_return Fail(Error::New("stream reset", ErrorKind::ConnReset));
      if (remoteFin_) co_return Fail(EofError());
      if (s_->shutdown) co_return Fail(s_->Ended());
      co_await readEv_->Wait();
    }
  }

  asio::awaitable<Status> Write(asio::const_buffer buf) {
    const auto* p = static_cast<const uint8_t*>(buf.data());
    std::size_t left = buf.size();
    while (left > 0) {
      if (auto e = WriteError()) co_return Fail(std::move(*e));
      uint32_t n = uint32_t(std::min<std::size_t>({left, sendWindow_, s_->cfg.MaxFrameSize}));
      if (n == 0) {
        co_await writeEv_->Wait();  // for the server's window update
        continue;
      }
      // A writer-queue slot: at once when one is free, else wait, bounded
      // by the write timeout.
      if (s_->queuedSlots >= s_->cfg.WriteQueue) {
        auto ev = writeEv_;
        Deadline limit(s_->ex, s_->cfg.ConnectionWriteTimeout, [ev] { ev->Notify(); });
        while (s_->queuedSlots >= s_->cfg.WriteQueue) {
          if (limit.Expired()) co_return Fail("connection write timeout", ErrorKind::Timeout);
          if (auto e = WriteError()) co_return Fail(std::move(*e));
          s_->slotWaiters.push_back(writeEv_);
          co_await writeEv_->Wait();
        }
        continue;  // the window may have changed meanwhile
      }
      // The frames go into a buffer of an earlier entry: this one, then
      // more while the write has data, the window allows and a queue slot
      // is free.
      Frame f{{}, {}, 0, s_->framer != nullptr};
      if (!s_->spare.empty()) {
        f.body = std::move(s_->spare.back());
        s_->spare.pop_back();
        s_->spareBytes -= f.body.capacity();
      }
      f.body.clear();
      for (;;) {
        AppendDataFrame(f, p, n);
        sendWindow_ -= n;
        ++f.slots;
        ++s_->queuedSlots;
        p += n;
        left -= n;
        if (left == 0 || f.slots == kFramesPerEntry || s_->queuedSlots >= s_->cfg.WriteQueue) break;
        n = uint32_t(std::min<std::size_t>({left, sendWindow_, s_->cfg.MaxFrameSize}));
        if (n == 0) break;
      }
      s_->queue.push_back(std::move(f));
      s_->writerWake->Notify();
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

  // From any thread.
  void Close() {
    if (s_->Here()) {
      CloseHere();
      return;
    }
    asio::post(s_->ex, [self = shared_from_this()] { self->CloseHere(); });
  }

  void CloseHere() {
    if (userClosed_) return;
    userClosed_ = true;
    chunks_.clear();
    head_ = 0;
    bool startTimer = false;
    if (!reset_ && !s_->shutdown) {
      if (!localFin_) {
        localFin_ = true;
        s_->PushControl(Header{kProtoVersion, FrameType::WindowUpdate, kFIN, id_, 0});
      }
      if (remoteFin_) {
        s_->RemoveStream(id_);
      } else {
        startTimer = true;
      }
    }
    Wake();
    if (startTimer) s_->StartCloseTimer(shared_from_this());
  }

  // The window update a read earned, if it is worth sending.
  std::optional<Header> WindowUpdate() {
    uint32_t max = s_->cfg.MaxStreamWindowSize;
    uint32_t delta = max - buffered_ - recvWindow_;
    if (delta < max / 2) return std::nullopt;
    recvWindow_ += delta;
    return Header{kProtoVersion, FrameType::WindowUpdate, 0, id_, delta};
  }

  std::optional<Error> WriteError() const {
    if (userClosed_ || localFin_) return Error::New("stream closed", ErrorKind::Cancelled);
    if (reset_) return Error::New("stream reset", ErrorKind::ConnReset);
    if (s_->shutdown) return s_->Ended();
    return std::nullopt;
  }

  void Wake() {
    readEv_->Notify();
    writeEv_->Notify();
  }

  std::shared_ptr<Session::Impl> s_;
  const uint32_t id_;
  EventPtr readEv_, writeEv_;
  std::vector<Chunk> chunks_;
  std::size_t head_ = 0;
  uint32_t buffered_ = 0;
  uint32_t sendWindow_ = kInitialStreamWindow;
  uint32_t recvWindow_ = kInitialStreamWindow;
  bool acked_ = false, localFin_ = false, remoteFin_ = false, reset_ = false, userClosed_ = false;
  asio::steady_timer* openTimer_ = nullptr;
  asio::steady_timer* closeTimer_ = nullptr;
};

namespace {

// What the application holds: closing it (or dropping it) closes the stream.
// Its operations may be called from any executor; they run on the
// session's.
class StreamConn : public Conn {
 public:
  explicit StreamConn(std::shared_ptr<Stream> st) : st_(std::move(st)) {}
  ~StreamConn() override { st_->Close(); }
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    auto op = [st = st_, buf] { return st->Read(buf); };
    return Over(st_->s_, op);
  }
  asio::awaitable<Status> Write(asio::const_buffer buf) override {
    auto op = [st = st_, buf] { return st->Write(buf); };
    return Over(st_->s_, op);
  }
  void Close() override { st_->Close(); }
  asio::any_io_executor GetExecutor() const override { return st_->s_->ex; }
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
  asio::co_spawn(ex, [self] { return self->ReadLoop(); }, [self](std::exception_ptr e) {
    if (e) self->Exit(Error::New("yamux reader failed"), false);
  });
  asio::co_spawn(ex, [self] { return self->WriteLoop(); }, [self](std::exception_ptr e) {
    if (e) self->Exit(Error::New("yamux writer failed"), false);
  });
  if (cfg.EnableKeepAlive) asio::co_spawn(ex, [self] { return self->KeepAliveLoop(); }, Ignore);
}

void Session::Impl::RequestExit(Error e) {
  {
    std::lock_guard lk(errMu);
    if (!err) err = e;
  }
  ended.store(true);
  // The physical connection is closed now, so that its waits end promptly;
  // the session's own state is torn down on its executor.
  conn->Close();
  if (Here()) {
    Exit(std::move(e), false);
    return;
  }
  asio::post(ex, [self = shared_from_this(), e = std::move(e)]() mutable { self->Exit(std::move(e), false); });
}

void Session::Impl::Exit(Error e, bool goAway) {
  if (shutdown) return;
  shutdown = true;
  {
    std::lock_guard lk(errMu);
    if (!err) err = e;
  }
  ended.store(true);
  auto old = std::move(streams);
  streams.clear();
  numStreams.store(0, std::memory_order_relaxed);
  auto waiting = std::move(pings);
  pings.clear();
  queue.clear();
  controlQueued = 0;
  if (goAway) {
    Header h{kProtoVersion, FrameType::GoAway, 0, 0, uint32_t(GoAwayCode::ProtocolError)};
    queue.push_back(Frame{EncodeHeader(h), {}, 0, false});
  }
  Trace(Sprintf("yamux: session closed: %s", e.Text()));
  WakeAll(backlogWaiters);
  WakeAll(slotWaiters);
  for (auto& w : doneWaiters) w->Notify();
  doneWaiters.clear();
  writerWake->Notify();
  keepAliveWake->Notify();
  for (auto& [id, st] : old) st->Wake();
  for (auto& [id, p] : waiting) p->ev.Notify();
  if (!goAway) {
    conn->Close();
    return;
  }
  // Give the writer a moment to put the go-away on the wire.
  asio::co_spawn(ex, [](std::shared_ptr<Impl> self) -> asio::awaitable<void> {
    if (!self->writerDone) {
      auto ev = std::make_shared<Event>(self->ex);
      self->writerDoneWake = ev;
      Deadline limit(self->ex, 1s, [ev] { ev->Notify(); });
      co_await ev->Wait();
    }
    self->conn->Close();
  }(shared_from_this()), Ignore);
}

asio::awaitable<void> Session::Impl::WriteLoop() {
  auto self = shared_from_this();
  std::string batch;
  for (;;) {
    std::optional<Frame> f;
    batch.clear();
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
    if (batch.empty() && !f) {
      if (shutdown) break;
      co_await writerWake->Wait();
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
      if (f->slots > 0) {
        queuedSlots -= int(f->slots);
        WakeAll(slotWaiters);
      }
      if (!f->body.empty()) KeepSpare(std::move(f->body));
    }
    if (!st) {
      Exit(st.error(), false);
      break;
    }
  }
  writerDone = true;
  if (writerDoneWake) writerDoneWake->Notify();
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
          auto it = pings.find(h->length);
          if (it != pings.end()) {
            it->second->answered = true;
            it->second->ev.Notify();
          }
        }
        break;
      }
      case FrameType::GoAway: {
        if (h->streamId != 0) {
          Exit(Error::New(Sprintf("go-away on stream %d", h->streamId)), true);
          co_return;
        }
        switch (static_cast<GoAwayCode>(h->length)) {
          case GoAwayCode::Normal:
            remoteGoAway = true;
            break;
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
    if (shutdown) co_return;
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
  if (auto it = streams.find(h.streamId); it != streams.end()) {
    st = it->second;
  } else if (h.streamId % 2 == 1 && h.streamId >= nextId) {
    co_return Fail(Sprintf("frame for stream %d, which was never opened", h.streamId));
  }
  if (!st) {
    // A stream that has ended here; the server may not know yet.
    if (data) co_return co_await Discard(h.length);
    co_return Status{};
  }

  if ((h.flags & kACK) && !st->acked_) {
    st->acked_ = true;
    ReleaseBacklog();
    if (st->openTimer_) st->openTimer_->cancel();
  }
  if (!data) {
    uint64_t w = uint64_t(st->sendWindow_) + h.length;
    if (w > 0xFFFFFFFFu) co_return Fail(Sprintf("send window overflow on stream %d", h.streamId));
    st->sendWindow_ = uint32_t(w);
  } else if (h.length > st->recvWindow_) {
    co_return Fail(Sprintf("recv window exceeded on stream %d (%d bytes, window %d)", h.streamId, h.length,
                           st->recvWindow_));
  }

  if (data && h.length > 0) {
    Chunk c;
    c.data = std::make_unique_for_overwrite<uint8_t[]>(h.length);
    c.size = h.length;
    auto r = co_await ReadFull(*conn, asio::buffer(c.data.get(), h.length));
    if (!r) co_return r;
    st->recvWindow_ -= h.length;
    if (!st->userClosed_ && !st->reset_) {
      st->buffered_ += h.length;
      st->chunks_.push_back(std::move(c));
    }
  }

  if (h.flags & kRST) {
    st->reset_ = true;
    if (!st->acked_) {
      st->acked_ = true;
      ReleaseBacklog();
    }
    RemoveStream(st->id_);
    if (st->openTimer_) st->openTimer_->cancel();
    if (st->closeTimer_) st->closeTimer_->cancel();
  } else if (h.flags & kFIN) {
    st->remoteFin_ = true;
    if (st->localFin_) {
      RemoveStream(st->id_);
      if (st->closeTimer_) st->closeTimer_->cancel();
    }
  }
  st->Wake();
  co_return Status{};
}

void Session::Impl::StartOpenTimer(const std::shared_ptr<Stream>& st) {
  asio::co_spawn(ex, [](std::shared_ptr<Impl> self, std::shared_ptr<Stream> st) -> asio::awaitable<void> {
    if (st->acked_ || self->shutdown) co_return;
    asio::steady_timer t(self->ex);
    st->openTimer_ = &t;
    t.expires_after(self->cfg.StreamOpenTimeout);
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    st->openTimer_ = nullptr;
    if (!ec && !st->acked_ && !self->shutdown)
      self->Exit(Error::New(Sprintf("stream %d was not acknowledged in time", st->id_), ErrorKind::Timeout), false);
  }(shared_from_this(), st), Ignore);
}

void Session::Impl::StartCloseTimer(const std::shared_ptr<Stream>& st) {
  asio::co_spawn(ex, [](std::shared_ptr<Impl> self, std::shared_ptr<Stream> st) -> asio::awaitable<void> {
    if (st->remoteFin_ || st->reset_ || self->shutdown) co_return;
    asio::steady_timer t(self->ex);
    st->closeTimer_ = &t;
    t.expires_after(self->cfg.StreamCloseTimeout);
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    st->closeTimer_ = nullptr;
    if (ec || self->shutdown) co_return;
    auto it = self->streams.find(st->id_);
    if (it != self->streams.end() && it->second == st && !st->remoteFin_) {
      st->reset_ = true;
      self->RemoveStream(st->id_);
      self->PushControl(Header{kProtoVersion, FrameType::WindowUpdate, kRST, st->id_, 0});
      self->Trace(Sprintf("yamux: stream %d not closed by the server in time, reset", st->id_));
    }
  }(shared_from_this(), st), Ignore);
}

asio::awaitable<void> Session::Impl::KeepAliveLoop() {
  auto self = shared_from_this();
  for (;;) {
    {
      auto ev = keepAliveWake;
      Deadline tick(ex, cfg.KeepAliveInterval, [ev] { ev->Notify(); });
      co_await ev->Wait();
    }
    if (shutdown) co_return;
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
  if (shutdown) co_return Fail(Ended());
  uint32_t id = nextPing++;
  auto p = std::make_shared<PingWait>(ex);
  pings[id] = p;
  PushControl(Header{kProtoVersion, FrameType::Ping, kSYN, 0, id});
  auto start = std::chrono::steady_clock::now();
  {
    Deadline limit(ex, cfg.ConnectionWriteTimeout, [p] { p->ev.Notify(); });
    while (!p->answered && !shutdown && !limit.Expired()) co_await p->ev.Wait();
  }
  pings.erase(id);
  if (shutdown) co_return Fail(Ended());
  if (!p->answered) co_return Fail("ping timeout", ErrorKind::Timeout);
  co_return std::chrono::steady_clock::now() - start;
}

asio::awaitable<Result<Conn::Ptr>> Session::Impl::Open() {
  if (shutdown) co_return Fail(SessionShutdown());
  if (remoteGoAway) co_return Fail("remote end is not accepting connections");
  while (awaitingAck >= cfg.AcceptBacklog && !shutdown) {
    auto ev = std::make_shared<Event>(ex);
    backlogWaiters.push_back(ev);
    co_await ev->Wait();
  }
  if (shutdown) co_return Fail(SessionShutdown());
  if (remoteGoAway) co_return Fail("remote end is not accepting connections");
  if (nextId == 0 || nextId > 0xFFFFFFFDu) co_return Fail("streams exhausted");
  uint32_t id = nextId;
  nextId += 2;
  auto st = std::make_shared<Stream>(shared_from_this(), id);
  AddStream(id, st);
  ++awaitingAck;
  uint32_t delta = cfg.MaxStreamWindowSize - kInitialStreamWindow;
  st->recvWindow_ = cfg.MaxStreamWindowSize;
  PushControl(Header{kProtoVersion, FrameType::WindowUpdate, kSYN, id, delta});
  StartOpenTimer(st);
  co_return std::make_shared<StreamConn>(st);
}

asio::awaitable<void> Session::Impl::Wait() {
  if (shutdown) co_return;
  auto ev = std::make_shared<Event>(ex);
  doneWaiters.push_back(ev);
  while (!shutdown) co_await ev->Wait();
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

asio::awaitable<Result<Conn::Ptr>> Session::Open() {
  auto op = [impl = impl_] { return impl->Open(); };
  return Over(impl_, op);
}

void Session::Close() {
  if (impl_->ended.load()) return;
  impl_->RequestExit(SessionShutdown());
}

bool Session::IsClosed() const { return impl_->ended.load(); }

std::optional<Error> Session::Err() const {
  std::lock_guard lk(impl_->errMu);
  return impl_->err;
}

asio::awaitable<void> Session::Wait() {
  auto op = [impl = impl_] { return impl->Wait(); };
  return Over(impl_, op);
}

asio::awaitable<Result<nanoseconds>> Session::Ping() {
  auto op = [impl = impl_] { return impl->Ping(); };
  return Over(impl_, op);
}

void Session::GoAway() {
  asio::dispatch(impl_->ex, [impl = impl_] {
    impl->PushControl(Header{kProtoVersion, FrameType::GoAway, 0, 0, uint32_t(GoAwayCode::Normal)});
  });
}

std::size_t Session::NumStreams() const { return impl_->numStreams.load(std::memory_order_relaxed); }

std::string Session::LocalAddr() const { return impl_->conn->LocalAddr(); }
std::string Session::RemoteAddr() const { return impl_->conn->RemoteAddr(); }

}  // namespace tv::zavo::mux
