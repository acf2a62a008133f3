#include "base/conn.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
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
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return Error::New(ec.message(), ErrorKind::ConnReset);
  if (ec == asio::error::operation_aborted) return Error::New(ec.message(), ErrorKind::Cancelled);
  if (ec == asio::error::eof) return Error::New("EOF", ErrorKind::EndOfStream);
  return Error::FromCode(ec);
}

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

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

class TcpConn : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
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

// One direction of a pipe: chunks travel over a bounded channel; a reader
// keeps what did not fit its buffer for the next Read.
using Chan = asio::experimental::concurrent_channel<void(error_code, std::string)>;

struct PipeShared {
  PipeShared(asio::any_io_executor ex) : ab(ex, 64), ba(ex, 64) {}
  Chan ab, ba;  // a->b and b->a
  void CloseAll() {
    ab.close();
    ba.close();
  }
};

class PipeConn : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeShared> sh, bool isA, asio::any_io_executor ex)
      : sh_(std::move(sh)), isA_(isA), ex_(std::move(ex)) {}
  ~PipeConn() override { Close(); }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return 0;
    while (pending_.size() == pos_) {
      error_code ec;
      pending_ = co_await in().async_receive(asio::redirect_error(asio::use_awaitable, ec));
      pos_ = 0;
      if (ec) {
        pending_.clear();
        if (closed_) co_return Fail(IoError(asio::error::operation_aborted));
        co_return Fail(IoError(asio::error::eof));
      }
    }
    std::size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  asio::awaitable<Status> Write(asio::const_buffer buf) override {
    if (closed_) co_return Fail(IoError(asio::error::operation_aborted));
    if (buf.size() == 0) co_return Status{};
    error_code ec;
    co_await out().async_send(error_code{}, std::string(static_cast<const char*>(buf.data()), buf.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(IoError(closed_ ? asio::error::operation_aborted : asio::error::broken_pipe));
    co_return Status{};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    sh_->CloseAll();
  }

  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  Chan& in() { return isA_ ? sh_->ba : sh_->ab; }
  Chan& out() { return isA_ ? sh_->ab : sh_->ba; }
  std::shared_ptr<PipeShared> sh_;
  bool isA_;
  asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
  std::string pending_;
  std::size_t pos_ = 0;
};

}  // namespace

Conn::Ptr NewTcpConn(tcp::socket socket) { return std::make_shared<TcpConn>(std::move(socket)); }

std::pair<Conn::Ptr, Conn::Ptr> ConnPipe(asio::any_io_executor ex) {
  auto sh = std::make_shared<PipeShared>(ex);
  return {std::make_shared<PipeConn>(sh, true, ex), std::make_shared<PipeConn>(sh, false, ex)};
}

}  // namespace tv
