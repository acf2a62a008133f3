// Debian's squid as a corporate proxy on a free loopback port, for tests.
// It runs in the foreground with its own configuration, logs and pid file
// in a temporary directory, caches nothing, lets CONNECT reach any port of
// 127.0.0.1 and, when asked, requires Basic credentials.
//
//   tvtest::Squid proxy({.User = "alice", .Password = "p@ss"});
//   ASSERT_TRUE(proxy.Ok()) << proxy.Log();
//   proxy.Url()             // "http://127.0.0.1:PORT"
//   proxy.UrlWithCredentials()  // "http://alice:p%40ss@127.0.0.1:PORT"
//   proxy.AccessLog()       // one line per request that reached squid
#pragma once
#include <memory>
#include <string>

#include "support/process.hpp"

namespace tvtest {

class Squid {
 public:
  struct Options {
    std::string User;      // empty: no authentication
    std::string Password;
    // Content of the hosts file squid resolves names with (e.g.
    // DevCloud::HostsFile()); empty: the system's.
    std::string Hosts;
    int Port = 0;  // 0: a free one
  };
  Squid();
  explicit Squid(Options o);
  ~Squid();
  // Ends squid with SIGKILL (its connections drop unannounced) and waits.
  void Kill();

  // True once squid accepts connections.
  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  std::string Url() const;
  // The URL with the user and password percent-encoded.
  std::string UrlWithCredentials() const;
  std::string AccessLog() const;
  // squid's own log, for diagnosing a failed start.
  std::string Log() const;

 private:
  Options opts_;
  TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<Process> proc_;
};

// Percent-encodes everything but unreserved characters.
std::string PercentEncode(const std::string& s);

}  // namespace tvtest
