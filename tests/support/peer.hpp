// A loopback listener served by a plain thread, for tests that need a peer
// doing something no real server would do.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tvtest {

// Accepts one connection (within 5 s) and runs the script on it, then
// closes it.
class Peer {
 public:
  explicit Peer(std::function<void(int fd)> script) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script] {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      int fd = ::accept(lfd_, nullptr, nullptr);
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      script(fd);
      ::close(fd);
    });
  }
  ~Peer() {
    thread_.join();
    ::close(lfd_);
  }
  int port() const { return port_; }

  static std::string ReadUntil(int fd, std::string_view marker) {
    std::string got;
    char c;
    while (got.find(marker) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
    return got;
  }
  static void Send(int fd, std::string_view s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

 private:
  int lfd_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tvtest
