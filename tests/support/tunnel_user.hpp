// A cloud user of devcloud's tunnel server: connects to its user port and
// asks for a registered proxy with CONNECT, then talks to the local service
// behind it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace tvtest {

// A cloud user on the tunnel server's user port. Blocking, with a 20 s
// limit on every socket operation.
class User {
 public:
  User(int port, const std::string& proxy) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "CONNECT " + proxy + ":80 HTTP/1.1\r\nHost: " + proxy + ":80\r\n\r\n";
    if (!SendAll(req)) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && read(fd_, &c, 1) == 1) head += c;
    status_ = head.substr(0, head.find("\r\n"));
  }
  ~User() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& Status() const { return status_; }
  bool SendAll(const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = write(fd_, s.data() + off, s.size() - off);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // Reads until n bytes or the end; returns what came.
  std::string Read(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t k = read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (k <= 0) break;
      out.append(buf, size_t(k));
    }
    return out;
  }
  // True when the server closed the connection (EOF) rather than timing out.
  bool Closed() {
    char c;
    return read(fd_, &c, 1) == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string status_;
};

}  // namespace tvtest
