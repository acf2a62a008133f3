#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>

#include "support/certs.hpp"
#include "support/dante.hpp"
#include "support/env.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"
#include "support/squid.hpp"
#include "zavo/echo_server.hpp"
#include "zavo/pkg/util/net/dial.hpp"
#include "zavo/pkg/util/net/steps.hpp"
#include "zavo/pkg/util/net/websocket.hpp"
#include "zavo/zavo_test_util.hpp"

namespace tv::zavo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zavotest::EchoServer;
using zavotest::RunCo;

// Dials and, on success, checks that "ping" comes back through the echo
// server behind all the steps. Returns "echo ok" or the error's text.
std::string DialEcho(const std::string& addr, std::vector<DialOption> opts) {
  return RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto c = co_await DialContext(Context::Background(), ex, addr, opts);
    if (!c) co_return c.error().Text();
    co_await (*c)->Write(asio::buffer(std::string("ping")));
    char buf[4];
    auto st = co_await ReadFull(**c, asio::buffer(buf));
    (*c)->Close();
    if (!st) co_return "echo failed: " + st.error().Text();
    co_return std::string(buf, 4) == "ping" ? "echo ok" : "echo wrong";
  });
}

std::vector<DialOption> ViaProxy(const std::string& url);

// Dials tunnel.example:443 through the proxy at proxyUrl and reads n bytes
// of what comes after the proxy's answer; those bytes, or the error's text.
std::string DialAndRead(const std::string& proxyUrl, size_t n) {
  return RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto c = co_await DialContext(Context::Background(), ex, "tunnel.example:443", ViaProxy(proxyUrl));
    if (!c) co_return c.error().Text();
    std::string buf(n, '\0');
    auto st = co_await ReadFull(**c, asio::buffer(buf));
    (*c)->Close();
    co_return st ? buf : st.error().Text();
  });
}

std::vector<DialOption> ViaProxy(const std::string& url) {
  auto p = ParseProxyURL(url);
  EXPECT_TRUE(p) << url;
  return {WithTimeout(10s), WithProxy(p->Scheme, p->Host), WithProxyAuth(p->Auth)};
}

TEST(ZavoDialTest, ParseProxyURL) {
  struct Case {
    std::string url;
    std::string scheme, host;
    std::optional<std::pair<std::string, std::string>> auth;
    std::string err;  // set: refused with this reason
  } cases[] = {
      {"", "", "", std::nullopt},
      {"http://proxy.corp:3128", "http", "proxy.corp:3128", std::nullopt},
      {"HTTP://Proxy.Corp:3128", "http", "Proxy.Corp:3128", std::nullopt},
      {"http://us%40er:p%3Ass@proxy:3128", "http", "proxy:3128", std::pair{"us@er", "p:ss"}},
      {"socks5://user@proxy:1080", "socks5", "proxy:1080", std::pair{"user", ""}},
      {"http://[::1]:3128", "http", "[::1]:3128", std::nullopt},
      {"http://proxy", "http", "proxy", std::nullopt},
      // A bare host and port reads as a scheme and an opaque part: no proxy.
      {"proxy.corp:3128", "proxy.corp", "", std::nullopt},
      {"10.0.0.1:3128", "", "", std::nullopt, "first path segment in URL cannot contain colon"},
      // A password that is not percent-encoded would move the host.
      {"http://us/er:pass@proxy:3128", "", "", std::nullopt,
       "parse \"http://us/er:xxxxx@proxy:3128\": the user name and password must be percent-encoded"},
  };
  for (const auto& c : cases) {
    auto r = ParseProxyURL(c.url);
    ASSERT_EQ(r.has_value(), c.err.empty()) << c.url;
    if (!c.err.empty()) {
      EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
      continue;
    }
    EXPECT_EQ(r->Scheme, c.scheme) << c.url;
    EXPECT_EQ(r->Host, c.host) << c.url;
    ASSERT_EQ(r->Auth.has_value(), c.auth.has_value()) << c.url;
    if (c.auth) {
      EXPECT_EQ(r->Auth->Username, c.auth->first);
      EXPECT_EQ(r->Auth->Passwd, c.auth->second);
    }
  }
}

// A Conn that remembers whether it was closed.
struct Spy : tv::Conn {
  explicit Spy(tv::Conn::Ptr in, std::shared_ptr<bool> closed) : in(std::move(in)), closed(std::move(closed)) {}
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override { return in->Read(b); }
  asio::awaitable<Status> Write(asio::const_buffer b) override { return in->Write(b); }
  void Close() override {
    *closed = true;
    in->Close();
  }
  asio::any_io_executor GetExecutor() const override { return in->GetExecutor(); }
  tv::Conn::Ptr in;
  std::shared_ptr<bool> closed;
};

TEST(ZavoDialTest, AfterHooksRunByPriorityAndAFailureClosesWhatStands) {
  EchoServer echo;
  std::string order;
  auto closed = std::make_shared<bool>(false);
  auto hook = [&](std::string name, bool fail = false) {
    return AfterHookFunc([&order, closed, name, fail](DialCtx c, tv::Conn::Ptr conn,
                                                      std::string target) -> asio::awaitable<Result<HookResult>> {
      order += name + "(" + std::any_cast<std::string>((*c.Metas)["seen"]) + ")";
      if (fail) co_return Fail("step " + name + " failed");
      co_return HookResult{c, std::make_shared<Spy>(conn, closed)};
    });
  };
  auto before = [](std::string v) {
    return DialOption([v](DialOptions& o) {
      o.BeforeHooks.push_back([v](DialCtx c, const std::string&) {
        (*c.Metas)["seen"] = v;
        return c;
      });
    });
  };
  EXPECT_EQ(DialEcho(echo.Addr(), {before("m"), WithAfterHook({5, hook("a")}), WithAfterHook({1, hook("b")}),
                                   WithAfterHook({5, hook("c")}), WithAfterHook({0, hook("d")})}),
            "echo ok");
  EXPECT_EQ(order, "d(m)b(m)a(m)c(m)");

  order.clear();
  EXPECT_EQ(DialEcho(echo.Addr(), {before("m"), WithAfterHook({1, hook("x")}), WithAfterHook({2, hook("y", true)}),
                                   WithAfterHook({3, hook("z")})}),
            "step y failed");
  EXPECT_EQ(order, "x(m)y(m)");
  EXPECT_TRUE(*closed);
}

TEST(ZavoDialTest, RefusedOptions) {
  EchoServer echo;
  int closedPort = tvtest::FreePort();
  struct Case {
    std::vector<DialOption> opts;
    std::string addr, want;
  } cases[] = {
      {{WithProxy("ftp", "127.0.0.1:21")}, echo.Addr(), "ProxyType must be http, https, socks5 or ntlm, not [ftp]"},
      {{WithProtocol("kcp")}, echo.Addr(), "unsupport protocol: kcp"},
      {ViaProxy("http://127.0.0.1"), echo.Addr(), "missing port in address"},
      {{}, "127.0.0.1:" + std::to_string(closedPort), "dial tcp 127.0.0.1:" + std::to_string(closedPort)},
  };
  for (auto& c : cases) {
    auto got = DialEcho(c.addr, c.opts);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  // A scheme without a host part means no proxy: straight to the target.
  EXPECT_EQ(DialEcho(echo.Addr(), ViaProxy("proxy.corp:3128")), "echo ok");
}

TEST(ZavoDialTest, HttpConnectSendsTheExactRequest) {
  std::string seen;
  tvtest::Peer proxy([&](int fd) {
    seen = tvtest::Peer::ReadUntil(fd, "\r\n\r\n");
    tvtest::Peer::Send(fd, "HTTP/1.1 200 Connection established\r\nX-A: b\r\n\r\nEARLY");
  });
  auto got = DialAndRead("http://us%3Aer@127.0.0.1:" + std::to_string(proxy.port()), 5);
  EXPECT_EQ(got, "EARLY");  // bytes after the answer are not lost
  EXPECT_EQ(seen,
            "CONNECT tunnel.example:443 HTTP/1.1\r\nHost: tunnel.example:443\r\nUser-Agent: Mozilla/5.0\r\n"
            "Proxy-Authorization: Basic " + tv::Base64Encode("us:er:") + "\r\n\r\n");
}

TEST(ZavoDialTest, ProxiesAnsweringBadlyFailTheDial) {
  struct Case {
    std::string answer;  // empty: close without answering
    std::string want;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", "DialTcpByHttpProxy error, StatusCode [407]"},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", "DialTcpByHttpProxy error, StatusCode [403]"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed HTTP response"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code"},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line"},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
      {"", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    tvtest::Peer proxy([&](int fd) {
      tvtest::Peer::ReadUntil(fd, "\r\n\r\n");
      if (!c.answer.empty()) tvtest::Peer::Send(fd, c.answer);
    });
    auto got = DialEcho("127.0.0.1:9", ViaProxy("http://127.0.0.1:" + std::to_string(proxy.port())));
    EXPECT_NE(got.find(c.want), std::string::npos) << c.answer << " -> " << got;
  }
}

std::string Wire(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string ReadN(int fd, std::size_t n) {
  std::string got;
  char c;
  while (got.size() < n && ::recv(fd, &c, 1, 0) == 1) got += c;
  return got;
}

// The SOCKS5 exchange byte for byte: user and password are offered only
// with credentials; the target goes as a name, an IPv4 or an IPv6 address.
TEST(ZavoDialTest, Socks5SendsTheExactBytes) {
  struct Case {
    std::string credentials, target;
    std::string greeting, auth, request;
  } cases[] = {
      {"", "tunnel.example:443", Wire({5, 1, 0}), "",
       Wire({5, 1, 0, 3, 14}) + "tunnel.example" + Wire({0x01, 0xbb})},
      {"u:pw@", "10.1.2.3:8080", Wire({5, 2, 0, 2}), Wire({1, 1, 'u', 2, 'p', 'w'}),
       Wire({5, 1, 0, 1, 10, 1, 2, 3, 0x1f, 0x90})},
      {"", "[::1]:443", Wire({5, 1, 0}), "",
       Wire({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string greeting, auth, request;
    tvtest::Peer proxy([&](int fd) {
      greeting = ReadN(fd, c.greeting.size());
      tvtest::Peer::Send(fd, Wire({5, c.auth.empty() ? 0 : 2}));
      if (!c.auth.empty()) {
        auth = ReadN(fd, c.auth.size());
        tvtest::Peer::Send(fd, Wire({1, 0}));
      }
      request = ReadN(fd, c.request.size());
      tvtest::Peer::Send(fd, Wire({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "OK");
    });
    auto got = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto conn = co_await DialContext(Context::Background(), ex, c.target,
                                       ViaProxy("socks5://" + c.credentials + "127.0.0.1:" + std::to_string(proxy.port())));
      if (!conn) co_return conn.error().Text();
      char buf[2];
      auto st = co_await ReadFull(**conn, asio::buffer(buf));
      (*conn)->Close();
      co_return st ? std::string(buf, 2) : st.error().Text();
    });
    EXPECT_EQ(got, "OK");
    EXPECT_EQ(greeting, c.greeting);
    EXPECT_EQ(auth, c.auth);
    EXPECT_EQ(request, c.request);
  }
}

// A server that takes the WebSocket request and never answers: the step
// gives up after its time limit, or at once when the dial is cancelled.
TEST(ZavoDialTest, SilentWebsocketServerEndsTheStepByTimeOrCancel) {
  struct Case {
    std::chrono::milliseconds cancelAfter;  // zero: never
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {200ms, "operation was canceled", ErrorKind::Cancelled},
      {0ms, "took longer than 10s", ErrorKind::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    tvtest::Peer server([](int fd) {
      char b;
      for (;;) {
        ssize_t n = ::recv(fd, &b, 1, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      }
    });
    auto got = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<Result<tv::Conn::Ptr>> {
      auto ctx = c.cancelAfter.count() > 0 ? Context::WithTimeout(Context::Background(), ex, c.cancelAfter)
                                           : Context::Background();
      std::vector<DialOption> opts{WithAfterHook({110, DialHookWebsocket("tcp", "h")})};
      co_return co_await DialContext(ctx, ex, "127.0.0.1:" + std::to_string(server.port()), opts);
    });
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
    EXPECT_TRUE(got.error().Is(c.kind)) << got.error().Text();
  }
}

TEST(ZavoDialTest, ThroughSquidWithBasicAuthentication) {
  EchoServer echo;
  tvtest::Squid squid({.User = "alice", .Password = "p@ss:word"});
  ASSERT_TRUE(squid.Ok()) << squid.Log();
  EXPECT_EQ(DialEcho(echo.Addr(), ViaProxy(squid.UrlWithCredentials())), "echo ok");
  EXPECT_EQ(DialEcho(echo.Addr(), ViaProxy("http://alice:wrong@127.0.0.1:" + std::to_string(squid.Port()))),
            "DialTcpByHttpProxy error, StatusCode [407]");
}

TEST(ZavoDialTest, ThroughDanteWithUserAndPassword) {
  EchoServer echo;
  tvtest::Dante socks({.User = "tvsocks", .Password = "s0cks-pass"});
  ASSERT_TRUE(socks.Ok()) << socks.Log();
  EXPECT_EQ(DialEcho(echo.Addr(), ViaProxy("socks5://tvsocks:s0cks-pass@" + socks.Addr())), "echo ok");
  auto bad = DialEcho(echo.Addr(), ViaProxy("socks5://tvsocks:nope@" + socks.Addr()));
  EXPECT_NE(bad.find("username/password authentication failed"), std::string::npos) << bad;
  auto none = DialEcho(echo.Addr(), ViaProxy("socks5://" + socks.Addr()));
  EXPECT_NE(none.find("no acceptable authentication methods"), std::string::npos) << none;
  int closedPort = tvtest::FreePort();
  auto refused = DialEcho("127.0.0.1:" + std::to_string(closedPort), ViaProxy("socks5://tvsocks:s0cks-pass@" + socks.Addr()));
  EXPECT_NE(refused.find("socks connect tcp"), std::string::npos) << refused;
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) o += {d[c >> 4], d[c & 15]};
  return o;
}

TEST(ZavoNtlmTest, PublishedNtlmV2Vectors) {
  // The NTLMv2 example of the protocol's documentation: user "User",
  // domain "Domain", password "Password", server challenge 0123456789abcdef,
  // client challenge aa*8, time 0, AV pairs naming "Domain" and "Server".
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(ntlm::MD4("").data()), 16)), "31d6cfe0d16ae931b73c59d7e0c089c0");
  auto key = ntlm::NTOWFv2("User", "Password", "Domain");
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(key.data()), 16)), "0c868a403bfd7a93a3001ef22ef02e3f");

  ntlm::Challenge ch;
  ch.Flags = 0xe28a8233;
  for (int i = 0; i < 8; ++i) ch.ServerChallenge[i] = static_cast<unsigned char>(0x01 + 0x22 * i) ;
  const unsigned char sc[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::copy(sc, sc + 8, ch.ServerChallenge.begin());
  auto u16 = [](std::string_view s) {
    std::string o;
    for (char c : s) o += {c, '\0'};
    return o;
  };
  ch.TargetInfo = std::string("\x02\x00\x0c\x00", 4) + u16("Domain") + std::string("\x01\x00\x0c\x00", 4) + u16("Server") +
                  std::string(4, '\0');
  std::array<unsigned char, 8> cc;
  cc.fill(0xaa);
  auto msg = ntlm::AuthenticateMessage(ch, "Domain\\User", "Password", cc, 0);
  ASSERT_GE(msg.size(), 64u);
  auto field = [&](size_t at) {
    auto u16at = [&](size_t i) { return size_t(static_cast<unsigned char>(msg[i]) | (static_cast<unsigned char>(msg[i + 1]) << 8)); };
    size_t len = u16at(at), off = u16at(at + 4) | (u16at(at + 6) << 16);
    return msg.substr(off, len);
  };
  EXPECT_EQ(Hex(field(12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");  // LMv2
  EXPECT_EQ(Hex(field(20).substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");   // NTProofStr
  EXPECT_EQ(field(28), u16("Domain"));
  EXPECT_EQ(field(36), u16("User"));

  EXPECT_FALSE(ntlm::ParseChallenge("NTLMSSP"));
  EXPECT_FALSE(ntlm::ParseChallenge(ntlm::NegotiateMessage()));  // type 1, not 2
  std::string shortInfo = std::string("NTLMSSP\0\x02\0\0\0", 12) + std::string(28, '\0') + std::string("\xff\0\xff\0\x30\0\0\0", 8);
  EXPECT_FALSE(ntlm::ParseChallenge(shortInfo));  // target info beyond the message
}

// Both CONNECT requests of the NTLM step byte for byte (the second up to
// its authenticate message, which is random); the 407's body is skipped.
TEST(ZavoNtlmTest, ConnectRequestsByteForByte) {
  std::string challenge = std::string("NTLMSSP\0\x02\0\0\0", 12) + std::string(8, '\0') + "\x33\x82\x8a\xe2" +
                          "\x01\x23\x45\x67\x89\xab\xcd\xef";
  std::string first, second;
  tvtest::Peer proxy([&](int fd) {
    first = tvtest::Peer::ReadUntil(fd, "\r\n\r\n");
    tvtest::Peer::Send(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate " +
                               tv::Base64Encode(challenge) + "\r\nContent-Length: 5\r\n\r\nnope!");
    second = tvtest::Peer::ReadUntil(fd, "\r\n\r\n");
    tvtest::Peer::Send(fd, "HTTP/1.1 200 Connection established\r\n\r\nOK");
  });
  auto got = DialAndRead("ntlm://bob:pw@127.0.0.1:" + std::to_string(proxy.port()), 2);
  EXPECT_EQ(got, "OK");
  const std::string head = "CONNECT tunnel.example:443 HTTP/1.1\r\nHost: tunnel.example:443\r\nUser-Agent: tolvane/" TOLVANE_VERSION
                           "\r\nProxy-Authorization: Negotiate ";
  EXPECT_EQ(first, head + tv::Base64Encode(ntlm::NegotiateMessage()) + "\r\n\r\n");
  ASSERT_TRUE(second.starts_with(head) && second.ends_with("\r\n\r\n")) << second;
  auto msg = tv::Base64Decode(second.substr(head.size(), second.size() - head.size() - 4));
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->starts_with(std::string("NTLMSSP\0\x03\0\0\0", 12)));
}

TEST(ZavoNtlmTest, ThroughAnNtlmChallengingProxy) {
  EchoServer echo;
  tvtest::TempDir dir;
  tvtest::Process proxy({"/usr/bin/python3", std::string(TOLVANE_REPO_ROOT) + "/tests/zavo/ntlm_proxy.py", "CORP\\bob",
                         "s3cret", dir.File("seen.log")});
  ASSERT_TRUE(proxy.WaitForOutput("\n", 20s)) << proxy.Stderr();
  std::string port = proxy.Stdout().substr(0, proxy.Stdout().find('\n'));
  // The proxy sees the user name without the domain; it checks the proof
  // with the domain the message names.
  tvtest::Process proxy2({"/usr/bin/python3", std::string(TOLVANE_REPO_ROOT) + "/tests/zavo/ntlm_proxy.py", "bob",
                          "s3cret", dir.File("seen2.log")});
  ASSERT_TRUE(proxy2.WaitForOutput("\n", 20s)) << proxy2.Stderr();
  std::string port2 = proxy2.Stdout().substr(0, proxy2.Stdout().find('\n'));

  EXPECT_EQ(DialEcho(echo.Addr(), ViaProxy("ntlm://CORP%5Cbob:s3cret@127.0.0.1:" + port2)), "echo ok")
      << tvtest::ReadFileOrEmpty(dir.File("seen2.log")) << proxy2.Stderr();
  auto seen = tvtest::ReadFileOrEmpty(dir.File("seen2.log"));
  EXPECT_NE(seen.find("AUTHENTICATE ok"), std::string::npos) << seen;
  EXPECT_NE(seen.find("User-Agent: tolvane/"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Mozilla"), std::string::npos) << seen;

  EXPECT_EQ(DialEcho(echo.Addr(), ViaProxy("ntlm://bob:wrong@127.0.0.1:" + port2)),
            "DialTcpByNTLMHttpProxy error, StatusCode [403]");
  // Without credentials nothing is negotiated: the 407 stands.
  EXPECT_EQ(DialEcho(echo.Addr(), ViaProxy("ntlm://127.0.0.1:" + port)), "DialTcpByNTLMHttpProxy error, StatusCode [407]");
}

TEST(ZavoTlsTest, ClientSettingsFromFiles) {
  tvtest::TestCA ca;
  tvtest::TempDir dir;
  auto client = ca.Client("customer-1", "urn:device:abc");
  dir.Write("bundle.pem", client.KeyPem + "\n" + client.CertPem + ca.Ca().CertPem);
  dir.Write("ca.pem", ca.Ca().CertPem);
  dir.Write("empty-ca.pem", "no certificates here\n" + client.KeyPem);

  EXPECT_TRUE(NewClientTLSConfig(dir.File("bundle.pem"), dir.File("bundle.pem"), dir.File("ca.pem"), "localhost"));
  EXPECT_TRUE(NewClientTLSConfig("", "", "", "localhost"));  // system roots, no certificate
  auto missing = NewClientTLSConfig(dir.File("nope.pem"), dir.File("nope.pem"), "", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.File("nope.pem") + ": No such file or directory");
  auto badCa = NewClientTLSConfig("", "", dir.File("empty-ca.pem"), "x");
  ASSERT_FALSE(badCa);
  EXPECT_EQ(badCa.error().Text(), "failed to parse CA certificate from file \"" + dir.File("empty-ca.pem") +
                                      "\": no valid PEM certificates found");
}

TEST(ZavoTlsTest, TlsStepPresentsTheCertificateAndChecksTheServer) {
  tvtest::TestCA ca, otherCa("Other CA");
  tvtest::TempDir dir;
  auto server = ca.Server();
  auto client = ca.Client("customer-1", "urn:device:abc");
  dir.Write("bundle.pem", client.KeyPem + "\n" + client.CertPem + ca.Ca().CertPem);
  dir.Write("ca.pem", ca.Ca().CertPem);
  dir.Write("other.pem", otherCa.Ca().CertPem);
  EchoServer echo({.Cert = &server, .ClientCa = &ca});

  auto tls = [&](std::string caFile, std::string name) {
    auto t = NewClientTLSConfig(dir.File("bundle.pem"), dir.File("bundle.pem"), caFile, name);
    EXPECT_TRUE(t);
    return std::vector<DialOption>{WithTLSConfigAndPriority(100, *t)};
  };
  EXPECT_EQ(DialEcho(echo.Addr(), tls(dir.File("ca.pem"), "localhost")), "echo ok");
  EXPECT_NE(echo.ClientSubject().find("O=customer-1"), std::string::npos) << echo.ClientSubject();
  EXPECT_EQ(DialEcho(echo.Addr(), tls(dir.File("ca.pem"), "127.0.0.1")), "echo ok");
  EXPECT_NE(DialEcho(echo.Addr(), tls(dir.File("ca.pem"), "wrong.example")).find("tls: failed to verify certificate"),
            std::string::npos);
  EXPECT_NE(DialEcho(echo.Addr(), tls(dir.File("other.pem"), "localhost")).find("tls: failed to verify certificate"),
            std::string::npos);

  // Not a TLS server at all.
  EchoServer plain;
  auto got = DialEcho(plain.Addr(), tls(dir.File("ca.pem"), "localhost"));
  EXPECT_NE(got.find("tls"), std::string::npos) << got;
}

// One coroutine writes while another reads. The echo server stops reading
// while its answer cannot be sent, so our reader must keep draining even when
// the engine holds bytes a blocked writer has not flushed yet.
TEST(ZavoTlsTest, ReadsWhileAWriteWaitsForThePeer) {
  tvtest::TestCA ca;
  tvtest::TempDir dir;
  auto server = ca.Server();
  dir.Write("ca.pem", ca.Ca().CertPem);
  EchoServer echo({.Cert = &server});
  auto t = NewClientTLSConfig("", "", dir.File("ca.pem"), "localhost");
  ASSERT_TRUE(t);
  constexpr std::size_t kTotal = 48 << 20;
  std::size_t got = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::size_t> {
    std::vector<DialOption> opts{WithTLSConfig(*t)};
    auto c = co_await DialContext(Context::Background(), ex, echo.Addr(), opts);
    if (!c) co_return 0;
    Conn::Ptr conn = *c;
    // A hang fails the test instead of blocking it.
    auto guard = std::make_shared<asio::steady_timer>(ex, 120s);
    guard->async_wait([conn](boost::system::error_code ec) {
      if (!ec) conn->Close();
    });
    asio::co_spawn(ex, [](Conn::Ptr c) -> asio::awaitable<void> {
      std::vector<char> buf(256 * 1024, 'z');
      for (std::size_t sent = 0; sent < kTotal; sent += buf.size())
        if (!co_await c->Write(asio::buffer(buf))) co_return;
    }(conn), asio::detached);
    std::vector<char> in(64 * 1024);
    std::size_t n = 0;
    while (n < kTotal) {
      auto r = co_await conn->Read(asio::buffer(in));
      if (!r) break;
      n += *r;
    }
    guard->cancel();
    conn->Close();
    co_return n;
  });
  EXPECT_EQ(got, kTotal);
}

// Full duplex under key updates: the server asks for a new key every
// 256 KiB it echoes and takes our bytes slowly, so our reader has answers
// to send while the writer's sends are in flight. Every byte must come back, in order, and the
// server must have read our answers; directly and as TLS inside an HTTPS
// proxy's TLS.
TEST(ZavoTlsTest, KeyUpdatesAnsweredWhileWritesAreInFlight) {
  tvtest::TestCA ca;
  tvtest::TempDir dir;
  auto server = ca.Server();
  dir.Write("ca.pem", ca.Ca().CertPem);
  // The proxy's certificate is checked against the system's roots.
  tvtest::ScopedEnv roots("SSL_CERT_FILE", dir.File("ca.pem").c_str());
  auto t = NewClientTLSConfig("", "", dir.File("ca.pem"), "localhost");
  ASSERT_TRUE(t);
  constexpr std::size_t kTotal = 24 << 20;
  auto at = [](std::size_t i) { return static_cast<char>((i * 131) ^ (i >> 11)); };
  for (bool viaProxy : {false, true}) {
    SCOPED_TRACE(viaProxy ? "through an HTTPS proxy" : "direct");
    EchoServer echo({.Cert = &server,
                     .ConnectProxy = viaProxy,
                     .TlsInside = viaProxy,
                     .KeyUpdateEvery = 256 << 10,
                     .ReceiveBuffer = 16 << 10});
    std::vector<DialOption> opts{WithTLSConfig(*t)};
    if (viaProxy) opts = ViaProxy("https://localhost:" + std::to_string(echo.Port()));
    if (viaProxy) opts.push_back(WithTLSConfig(*t));
    std::string addr = viaProxy ? "tunnel.example:443" : echo.Addr();
    struct Got {
      std::size_t read = 0, wrong = 0;
      std::string err;
    };
    Got got = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<Got> {
      Got g;
      auto c = co_await DialContext(Context::Background(), ex, addr, opts);
      if (!c) {
        g.err = c.error().Text();
        co_return g;
      }
      Conn::Ptr conn = *c;
      // A hang fails the test instead of blocking it.
      auto guard = std::make_shared<asio::steady_timer>(ex, 120s);
      guard->async_wait([conn](boost::system::error_code ec) {
        if (!ec) conn->Close();
      });
      auto writer = [](Conn::Ptr c, decltype(at) at) -> asio::awaitable<void> {
        // Large writes and small ones between them.
        const std::size_t sizes[] = {256 << 10, 1, 70000, (16 << 10) + 5};
        std::vector<char> buf;
        for (std::size_t sent = 0, k = 0; sent < kTotal; ++k) {
          buf.resize(std::min(sizes[k % 4], kTotal - sent));
          for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = at(sent + i);
          if (!co_await c->Write(asio::buffer(buf))) co_return;
          sent += buf.size();
        }
      };
      asio::co_spawn(ex, writer(conn, at), asio::detached);
      std::vector<char> in(64 * 1024);
      while (g.read < kTotal) {
        auto r = co_await conn->Read(asio::buffer(in));
        if (!r) {
          g.err = r.error().Text();
          break;
        }
        for (std::size_t i = 0; i < *r; ++i) g.wrong += in[i] != at(g.read + i);
        g.read += *r;
      }
      guard->cancel();
      conn->Close();
      co_return g;
    });
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.read, kTotal);
    EXPECT_EQ(got.wrong, 0u);
    EXPECT_GE(echo.KeyUpdatesRequested(), 50);
    EXPECT_GE(echo.KeyUpdatesReceived(), 50);
  }
}

TEST(ZavoTlsTest, HttpsProxyRunsItsOwnTlsSession) {
  tvtest::TestCA ca;
  tvtest::TempDir dir;
  auto server = ca.Server();
  dir.Write("ca.pem", ca.Ca().CertPem);
  EchoServer proxy({.Cert = &server, .ConnectProxy = true});
  {
    // The proxy's certificate is checked against the system's roots.
    tvtest::ScopedEnv roots("SSL_CERT_FILE", dir.File("ca.pem").c_str());
    EXPECT_EQ(DialEcho("tunnel.example:443", ViaProxy("https://u:p@localhost:" + std::to_string(proxy.Port()))), "echo ok");
  }
  EXPECT_EQ(proxy.LastConnectHead(), "CONNECT tunnel.example:443 HTTP/1.1\r\nHost: tunnel.example:443\r\n"
                                     "User-Agent: Mozilla/5.0\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  auto untrusted = DialEcho("tunnel.example:443", ViaProxy("https://localhost:" + std::to_string(proxy.Port())));
  EXPECT_NE(untrusted.find("TLS handshake with HTTPS proxy: tls: failed to verify certificate"), std::string::npos)
      << untrusted;
}

}  // namespace
}  // namespace tv::zavo::net
