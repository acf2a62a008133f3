#include <poll.h>

#include <filesystem>

#include "support/peer.hpp"
#include "support/process.hpp"

#include "proxy/fixture.hpp"

namespace {

using tvtest::Peer;
using tvtest::ProxyFixture;
using tvtest::RawConn;

// Whether the peer closed the connection within the time.
bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Opens a tunnel to a target that sends the payload and closes.
std::unique_ptr<RawConn> TunnelTo(int proxyPort, const Peer& target) {
  std::string where = "127.0.0.1:" + std::to_string(target.port());
  auto c = std::make_unique<RawConn>(proxyPort);
  c->Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
  return c;
}

TEST_F(ProxyFixture, ConnectDirectRelaysBothWays) {
  Peer target([](int fd) {
    Peer::Send(fd, "hello from target\n");
    std::string got = Peer::ReadUntil(fd, "\n");
    Peer::Send(fd, "echo " + got);
  });
  std::string where = "127.0.0.1:" + std::to_string(target.port());
  RawConn c(port_);
  c.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(c.ReadUntil("\n"), "hello from target\n");
  c.Send(std::string("bin\0ary\n", 8));
  EXPECT_EQ(c.ReadUntil("\n"), std::string("echo bin\0ary\n", 13));
  EXPECT_EQ(OpenedRequests(), 1);
}

TEST_F(ProxyFixture, ConnectPassesTheTargetsCloseOnAndFailsTheClientsLateWrites) {
  tvtest::LogCapture log(tv::log::Default());
  Peer target([](int fd) { Peer::Send(fd, "bye\n"); });
  std::string where = "127.0.0.1:" + std::to_string(target.port());
  RawConn c(port_);
  c.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
  c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\n"), "bye\n");
  // The target's end reaches the client as the end of its input.
  EXPECT_TRUE(ClosedWithin(c.fd(), 5000));
  c.Send("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Send("y");  // the target's reset ends the other direction
  EXPECT_TRUE(log.WaitFor("encountered an error handling a connect request") ||
              log.WaitFor("This is connection reset by peer error"))
      << log.Text();
  // The failed write names the target, although it had gone when it failed.
  EXPECT_NE(log.Text().find("->" + where + ": "), std::string::npos) << log.Text();
}

// The end of one direction reaches the other side as a half-close while the
// other direction still carries bytes; a peer that ends on end of input
// then ends the tunnel.
TEST_F(ProxyFixture, ConnectPassesHalfClosesOnBothWays) {
  struct Case {
    std::string name;
    bool clientEndsFirst;
  };
  for (const Case& tc : {Case{"client ends first", true}, Case{"target ends first", false}}) {
    SCOPED_TRACE(tc.name);
    std::promise<std::string> heard;  // what the target read before its input ended ("" on a timeout)
    Peer target([&](int fd) {
      std::string got;
      char buf[256];
      if (!tc.clientEndsFirst) {
        Peer::Send(fd, "from target\n");
        ::shutdown(fd, SHUT_WR);
      }
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
          got.clear();  // timed out: the end never came
          break;
        }
        if (n == 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (tc.clientEndsFirst && !got.empty()) Peer::Send(fd, "reply to " + got);
      heard.set_value(got);
    });
    std::string where = "127.0.0.1:" + std::to_string(target.port());
    RawConn c(port_);
    c.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    if (!tc.clientEndsFirst) {
      EXPECT_EQ(c.ReadUntil("\n"), "from target\n");
    }
    c.Send("from client\n");
    ::shutdown(c.fd(), SHUT_WR);
    auto f = heard.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(8)), std::future_status::ready);
    EXPECT_EQ(f.get(), "from client\n");
    // The target has closed: the client reads what is left, then the end.
    EXPECT_EQ(c.ReadAll(), tc.clientEndsFirst ? "reply to from client\n" : "");
  }
}

TEST_F(ProxyFixture, ConnectWhoseTargetResetsIsClosedWithoutWaitingForTheClient) {
  tvtest::LogCapture log(tv::log::Default());
  Peer target([](int fd) {
    Peer::Send(fd, "hi\n");  // the tunnel stands once the client reads this
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // the close below resets
  });
  std::string where = "127.0.0.1:" + std::to_string(target.port());
  RawConn c(port_);
  c.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(c.ReadUntil("\n"), "hi\n");
  // The client sends nothing more; the dead tunnel must still end.
  EXPECT_TRUE(ClosedWithin(c.fd(), 5000));
  EXPECT_TRUE(log.WaitFor("This is connection reset by peer error")) << log.Text();
}

// Tunnels that carried data at the same time, each to a client slow to
// read, hold kernel pipes meanwhile; once they have ended, the process holds
// no more descriptors than before they opened.
TEST_F(ProxyFixture, ConnectTunnelsThatEndedHoldNoDescriptors) {
  // More than loopback's socket buffers hold: the relay has to wait.
  const std::string payload(16 << 20, 'p');
  auto send = [&payload](int fd) { Peer::Send(fd, payload); };
  {
    // One tunnel first, for what the process sets up once (the resolver).
    Peer target(send);
    auto c = TunnelTo(port_, target);
    ASSERT_TRUE(c->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    ASSERT_EQ(c->ReadAll().size(), payload.size());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t before = OpenDescriptors();
  {
    std::vector<std::unique_ptr<Peer>> targets;
    std::vector<std::unique_ptr<RawConn>> clients;
    for (int i = 0; i < 4; ++i) {
      targets.push_back(std::make_unique<Peer>(send));
      clients.push_back(TunnelTo(port_, *targets.back()));
    }
    for (auto& c : clients) ASSERT_TRUE(c->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    // Nothing read yet: every tunnel waits on its client with bytes in a pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto& c : clients) EXPECT_EQ(c->ReadAll().size(), payload.size());
  }
  size_t after = OpenDescriptors();
  for (int i = 0; i < 100 && after > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = OpenDescriptors();
  }
  EXPECT_LE(after, before);
}

TEST_F(ProxyFixture, ConnectFromAClientThatHalfClosesStillOpens) {
  Peer target([](int fd) { Peer::Send(fd, "hello\n"); });
  std::string where = "127.0.0.1:" + std::to_string(target.port());
  RawConn c(port_);
  c.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
  ::shutdown(c.fd(), SHUT_WR);  // nothing more to send, but it still reads
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(c.ReadUntil("\n"), "hello\n");
}

TEST_F(ProxyFixture, ConnectFailuresAreLoggedAndAnswered) {
  tvtest::LogCapture log(tv::log::Default());
  struct Case {
    std::string name, target, logged;
  };
  const std::vector<Case> cases = {
      {"no port", "example.test", "address example.test: missing port in address"},
      {"refused", "127.0.0.1:" + std::to_string(tvtest::FreePort()), "connect: connection refused"},
      {"port out of range", "127.0.0.1:99999", "address 99999: invalid port"},  // not wrapped onto another port
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    c.Send("CONNECT " + tc.target + " HTTP/1.1\r\nHost: " + tc.target + "\r\n\r\n");
    auto [head, body] = c.ReadResponse();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << head;
    EXPECT_TRUE(log.WaitFor("encountered an error handling a connect request, \\\"")) << log.Text();
    EXPECT_NE(log.Text().find(tc.logged), std::string::npos) << log.Text();
  }
}

TEST_F(ProxyFixture, ConnectThroughUpstreamProxyForwardsItsAnswerVerbatim) {
  std::promise<std::string> seen;
  Peer corp([&](int fd) {
    seen.set_value(Peer::ReadUntil(fd, "\r\n\r\n"));
    Peer::Send(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
                   "Content-Length: 0\r\n\r\n");
  });
  handler_->httpProxy = boost::urls::url("http://127.0.0.1:" + std::to_string(corp.port()));
  handler_->proxyAuthZHeader = "Basic dXNlcjpwQHNz";
  RawConn c(port_);
  c.Send("CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\nUser-Agent: curl/8\r\nX-Trace: 7\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
            "Content-Length: 0\r\n\r\n");
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::string req = f.get();
  EXPECT_TRUE(req.starts_with("CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\nUser-Agent: curl/8\r\n"))
      << req;
  EXPECT_NE(req.find("X-Trace: 7\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << req;
}

TEST(HttpProxySettings, DecodesCredentialsAndRefusesWhatTheClientCannotUse) {
  struct Case {
    std::string proxy, authz;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"http://corp:3128", ""},
      {"http://user:p%40ss@corp:3128", "Basic dXNlcjpwQHNz"},
      {"http://user@corp:3128", "Basic dXNlcjo="},
      {"corp:3128", ""},  // a plain http proxy, as in the environment variables
  };
  for (const auto& tc : cases) {
    tv::config::Config cfg;
    cfg.HttpProxy = tc.proxy;
    auto read = tv::proxy::httpProxySettings(cfg);
    ASSERT_TRUE(read) << tc.proxy;
    EXPECT_EQ(read->has_value(), !tc.proxy.empty());
    tv::proxy::proxy p(nullptr, "", tv::log::Default(), nullptr, nullptr, {});
    p.useUpstreamProxy(*read);
    EXPECT_EQ(p.httpProxy.has_value(), !tc.proxy.empty());
    EXPECT_EQ(p.proxyAuthZHeader, tc.authz) << tc.proxy;
    // The caller's client is handed the same value for the tunnels it opens.
    if (*read) {
      EXPECT_EQ((*read)->Authorization, tc.authz) << tc.proxy;
    }
  }
  // Each of these would leave forwarded traffic without the corporate proxy
  // (or failing on every request) if the agent started with it.
  for (const char* value : {"http://[bad", "//corp:3128", "https://corp:3128", "socks5://corp:1080", "http://:3128",
                            "http://user:pa/ss@corp:3128", "http://user:pa#ss@corp:3128",
                            "http://corp:s3cret@127.0.0.1:notaport", "https://corp:s3cret@corp:3128",
                            "http://corp:s3cret@:3128"}) {
    tv::config::Config bad;
    bad.HttpProxy = value;
    auto read = tv::proxy::httpProxySettings(bad);
    ASSERT_FALSE(read) << value;
    // The text ends up in the log: the password never does.
    std::string text = read.error().Text();
    for (const char* password : {"pa/ss", "pa#ss", "s3cret"}) {
      EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
    if (std::string_view(value).find('@') != std::string_view::npos) {
      EXPECT_NE(text.find(":xxxxx@"), std::string::npos) << text;
    }
  }
}

}  // namespace
