/*
 * Gives byte streams over TCP sockets and over an in-memory pipe the same Conn interface and the
 * same error kinds. A TCP stream passes reads and writes to Asio. A pipe is two queues shared by
 * its two ends, each end writing to one and reading from the other; a reader that finds its queue
 * empty sleeps until a write or a close wakes it. Closing either kind is idempotent and makes
 * later reads and writes on that end fail as cancelled.
 */
#include "base/conn.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/strings.hpp"

namespace tv {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

Error IoError(const error_code& ec) {
  // A write to a peer that has gone may show as either code, so callers get one kind for both.
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return Error::New(ec.message(), ErrorKind::ConnReset);
  if (ec == asio::error::operation_aborted) return Error::New(ec.message(), ErrorKind::Cancelled);
  if (ec == asio::error::eof) return EofError();
  return Error::FromCode(ec);
}

// Loops because one Read may deliver fewer bytes than asked for. An error midway, end of stream
// included, is returned without the count already placed in buf; an empty buffer succeeds without
// reading.
asio::awaitable<Status> ReadFull(Conn& c, asio::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    auto n = co_await c.Read(asio::buffer(p, left));
    if (!n) co_return std::unexpected(std::move(n.error()));
    p += *n;
    left -= *n;
  }
  co_return Status{};
}

namespace {

class TcpConn : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  // The addresses are taken once, so they can still be reported after the socket closes; one that
  // cannot be read stays empty.
  explicit TcpConn(tcp::socket s) : sock_(std::move(s)) {
    error_code ec;
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = EndpointText(l);
    auto r = sock_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(r);
  }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    if (closed_) co_return Fail(IoError(asio::error::operation_aborted));
    error_code ec;
    std::size_t n = co_await sock_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(IoError(ec));
    co_return n;
  }

  asio::awaitable<Status> Write(asio::const_buffer buf) override {
    if (closed_) co_return Fail(IoError(asio::error::operation_aborted));
    error_code ec;
    co_await asio::async_write(sock_, buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(IoError(ec));
    co_return Status{};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // The socket is shut down on its own executor, not in the calling thread. The captured pointer
    // keeps the object alive until then, so Close needs an owner in a shared_ptr.
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->sock_.shutdown(tcp::socket::shutdown_both, ec);
      self->sock_.close(ec);
    });
  }

  asio::any_io_executor GetExecutor() const override {
    return const_cast<tcp::socket&>(sock_).get_executor();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  tcp::socket sock_;
  std::atomic<bool> closed_{false};
  std::string local_, remote_;
};

// One direction of a pipe: what the writer queued stays readable after
// either side closes (a reader sees the data, then the end of the stream),
// as with a socket. A one-slot channel wakes the waiting reader.
using Wake = asio::experimental::concurrent_channel<void(error_code)>;

struct PipeDir {
  explicit PipeDir(asio::any_io_executor ex) : wake(ex, 1) {}
  std::mutex mu;
  std::deque<std::string> q;
  std::size_t off = 0;        // consumed bytes of q.front()
  bool writerClosed = false;  // the writing side closed: EOF after q
  bool readerClosed = false;  // the reading side closed: writes fail
  Wake wake;
  // A full slot makes try_send fail harmlessly: a wake is already pending, and the reader rechecks
  // the queue after it.
  void Notify() { wake.try_send(error_code{}); }
};

struct PipeShared {
  explicit PipeShared(asio::any_io_executor ex) : ab(ex), ba(ex) {}
  PipeDir ab, ba;  // a->b and b->a
};

class PipeConn : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeShared> sh, bool isA, asio::any_io_executor ex)
      : sh_(std::move(sh)), isA_(isA), ex_(std::move(ex)) {}
  ~PipeConn() override { Close(); }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return 0;
    PipeDir& d = in();
    for (;;) {
      {
        std::lock_guard lk(d.mu);
        if (d.readerClosed) co_return Fail(IoError(asio::error::operation_aborted));
        if (!d.q.empty()) {
          auto* out = static_cast<char*>(buf.data());
          std::size_t n = 0;
          // Fills buf across queued chunks. With "abc" and "defg" queued and room for 4, it copies
          // 3 bytes, pops the first chunk, copies "d" and leaves off at 1, so the next read starts
          // at "e".
          while (n < buf.size() && !d.q.empty()) {
            const std::string& f = d.q.front();
            std::size_t k = std::min(buf.size() - n, f.size() - d.off);
            std::memcpy(out + n, f.data() + d.off, k);
            n += k;
            d.off += k;
            if (d.off == f.size()) {
              d.q.pop_front();
              d.off = 0;
            }
          }
          co_return n;
        }
        // Checked after the queue, so bytes written before the close are delivered first.
        if (d.writerClosed) co_return Fail(IoError(asio::error::eof));
      }
      error_code ec;
      // Waits with mu released, since the writer needs it. A wake sent between the unlock and this
      // wait stays in the slot and is not lost; a stale one only costs another round.
      co_await d.wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<Status> Write(asio::const_buffer buf) override {
    PipeDir& d = out();
    {
      std::lock_guard lk(d.mu);
      if (d.writerClosed) co_return Fail(IoError(asio::error::operation_aborted));
      if (d.readerClosed) co_return Fail(IoError(asio::error::broken_pipe));
      // Empty writes are not queued, so a Read that finds a chunk returns at least one byte.
      if (buf.size() > 0) d.q.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    }
    d.Notify();
    co_return Status{};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    {
      // The two locks are taken in turn, never together, so both ends can close at once without
      // deadlock.
      std::lock_guard lk(out().mu);
      out().writerClosed = true;
    }
    {
      std::lock_guard lk(in().mu);
      in().readerClosed = true;
      in().q.clear();
    }
    out().Notify();
    // Wakes this end's own pending Read, which then fails as cancelled; the other notify lets the
    // peer see the end of the stream.
    in().Notify();
  }

  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  PipeDir& in() { return isA_ ? sh_->ba : sh_->ab; }
  PipeDir& out() { return isA_ ? sh_->ab : sh_->ba; }
  std::shared_ptr<PipeShared> sh_;
  bool isA_;
  asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Conn::Ptr NewTcpConn(tcp::socket socket) { return std::make_shared<TcpConn>(std::move(socket)); }

std::pair<Conn::Ptr, Conn::Ptr> ConnPipe(asio::any_io_executor ex) {
  auto sh = std::make_shared<PipeShared>(ex);
  return {std::make_shared<PipeConn>(sh, true, ex), std::make_shared<PipeConn>(sh, false, ex)};
}

}  // namespace tv
