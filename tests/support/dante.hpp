// Debian's dante-server as a SOCKS5 proxy on a free loopback port, for
// tests. It runs in the foreground with its own configuration and log in a
// temporary directory and lets CONNECT reach 127.0.0.1. With a user, it
// demands RFC 1929 user/password authentication, which dante checks
// against the system's accounts: the fixture creates that account (and sets
// its password) when it does not exist, so this needs root.
//
//   tvtest::Dante socks({.User = "tvsocks", .Password = "s0cks-pass"});
//   ASSERT_TRUE(socks.Ok()) << socks.Log();
//   socks.Addr()   // "127.0.0.1:PORT"
#pragma once
#include <memory>
#include <string>

#include "support/process.hpp"

namespace tvtest {

class Dante {
 public:
  struct Options {
    std::string User;  // empty: no authentication
    std::string Password;
  };
  explicit Dante(Options o = {});
  ~Dante();

  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;

 private:
  Options opts_;
  TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<Process> proc_;
};

}  // namespace tvtest
