// Helpers for tests that talk to a server over loopback with plain blocking
// sockets: an io_context on background threads and a raw client connection
// whose reads give up after a bound.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tvtest {

class IoThreads {
 public:
  explicit IoThreads(int n = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor ex() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

class RawConn {
 public:
  explicit RawConn(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One read of whatever is there (empty at end of stream, error or timeout).
  std::string ReadSome() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Reads until the text has arrived (or the stream ends / times out);
  // returns everything read, including what came with it.
  std::string ReadUntil(std::string_view marker) {
    while (buf_.find(marker) == std::string::npos) {
      std::string more = ReadSome();
      if (more.empty()) break;
      buf_ += more;
    }
    return Take(buf_.find(marker) == std::string::npos ? buf_.size() : buf_.find(marker) + marker.size());
  }
  // Reads until exactly n bytes are buffered (or the stream ends).
  std::string ReadN(size_t n) {
    while (buf_.size() < n) {
      std::string more = ReadSome();
      if (more.empty()) break;
      buf_ += more;
    }
    return Take(std::min(n, buf_.size()));
  }
  // Reads to the end of the stream.
  std::string ReadAll() {
    for (;;) {
      std::string more = ReadSome();
      if (more.empty()) break;
      buf_ += more;
    }
    return Take(buf_.size());
  }
  // Reads one response with a Content-Length or chunked body; returns head
  // and (decoded) body.
  std::pair<std::string, std::string> ReadResponse() {
    std::string head = ReadUntil("\r\n\r\n");
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto p = lower.find("content-length: "); p != std::string::npos) {
      size_t len = std::stoul(head.substr(p + 16));
      return {head, ReadN(len)};
    }
    std::string body;
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::string line = ReadUntil("\r\n");
        if (line.size() < 2) break;
        size_t n = std::stoul(line, nullptr, 16);
        if (n == 0) {
          ReadUntil("\r\n");
          break;
        }
        body += ReadN(n);
        ReadN(2);
      }
    }
    return {head, body};
  }

 private:
  std::string Take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace tvtest
