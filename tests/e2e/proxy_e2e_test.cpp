// The forward proxy of the real agent binary, driven with curl against the
// local cloud, directly and through squid as the corporate proxy.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <csignal>
#include <thread>

#include "base/json.hpp"
#include "net/harness.hpp"
#include "support/devcloud.hpp"
#include "support/process.hpp"
#include "support/squid.hpp"

namespace {

using tvtest::DevCloud;

class ProxyE2E : public ::testing::Test {
 protected:
  // Starts the agent; httpProxy goes to the configuration as "http-proxy".
  void StartAgent(bool proxyOnly, const std::string& httpProxy = "", bool privateHosts = false,
                  const std::vector<std::string>& extraArgs = {}) {
    port_ = tvtest::FreePort();
    healthPort_ = tvtest::FreePort();
    std::string yaml = "vouch:\n  token: \"" + cloud_.Token(1) + "\"\n  current-certificate-path: \"" +
                       cloud_.BundlePath() + "\"\n  http-timeout: 5\n";
    if (!httpProxy.empty()) yaml += "http-proxy: \"" + httpProxy + "\"\n";
    dir_.Write("tolvane.yaml", yaml);
    std::vector<std::string> argv = {tvtest::AgentBinary(), "-addr", "127.0.0.1:" + std::to_string(port_),
                                     "-health-port", std::to_string(healthPort_), "-config-path",
                                     dir_.File("tolvane.yaml")};
    if (proxyOnly) argv.push_back("-proxy-only");
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    if (privateHosts) argv = cloud_.WithPrivateHosts(argv);
    agent_ = std::make_unique<tvtest::Process>(argv, std::vector<std::string>{"SSL_CERT_FILE=" + cloud_.CaPath()},
                                               std::vector<std::string>{"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                                        "http_proxy", "NO_PROXY", "no_proxy"});
    ASSERT_TRUE(tvtest::WaitForPort(port_)) << agent_->Stdout() << agent_->Stderr();
  }

  std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  tvtest::RunResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tvtest::Run(argv, {}, std::chrono::seconds(30));
  }
  // The body and the status code of a curl run.
  static std::pair<std::string, std::string> Split(const tvtest::RunResult& r) {
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {"", r.out};
    return {r.out.substr(0, nl), r.out.substr(nl + 1)};
  }

  DevCloud cloud_;
  tvtest::TempDir dir_;
  std::unique_ptr<tvtest::Process> agent_;
  int port_ = 0, healthPort_ = 0;
};

TEST_F(ProxyE2E, ForwardsWithTheClientCertificate) {
  StartAgent(false);
  for (std::string host : {"tolvane-vouch", "tolvane-gdc"}) {
    auto r = Curl({"-x", ProxyUrl(), "http://" + host + "/echo?x=1", "-H", "X-From: test", "-H",
                   "Proxy-Authorization: Basic Zm9vOmJhcg=="});
    auto [body, code] = Split(r);
    ASSERT_EQ(code, "200") << r.err << agent_->Stdout();
    auto j = tv::Json::parse(body);
    EXPECT_EQ(j["listener"], "vouch") << body;
    EXPECT_EQ(j["url"], "/echo?x=1");
    ASSERT_TRUE(j["clientCert"].is_object()) << body;
    EXPECT_EQ(j["clientCert"]["authorized"], true) << body;
    EXPECT_EQ(tvtest::HeaderOf(j, "X-From"), "test");
    EXPECT_EQ(tvtest::HeaderOf(j, "Proxy-Authorization"), "");
  }
  auto ping = Curl({"-x", ProxyUrl(), "http://anything.test/ping"});
  EXPECT_EQ(Split(ping), std::make_pair(std::string(""), std::string("200")));
}

TEST_F(ProxyE2E, HealthListenerReportsOnTheRunningAgent) {
  StartAgent(false);
  ASSERT_TRUE(tvtest::WaitForPort(healthPort_));
  std::string base = "http://127.0.0.1:" + std::to_string(healthPort_);
  EXPECT_EQ(Split(Curl({base + "/health"})), std::make_pair(std::string(""), std::string("200")));
  // Prometheus asks for gzip; curl --compressed does the same and inflates.
  auto r = Curl({"--compressed", "-D", "-", base + "/metrics"});
  auto [text, code] = Split(r);
  ASSERT_EQ(code, "200") << r.err;
  EXPECT_NE(text.find("Content-Encoding: gzip\r\n"), std::string::npos) << text.substr(0, 300);
  // The entry task, the runner, both listeners and their accept loops, and
  // the tunnel starter are running.
  auto at = text.find("\nroutines ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GE(std::stoi(text.substr(at + 10)), 6) << text.substr(at, 20);
}

// The RDC pseudo-host: once the RDC is known, requests go there without
// another lookup; a 401 from the RDC makes the proxy look up again and resend
// exactly once. The reverse tunnel looks the RDC up at start too (into the
// same state), so the counting starts once the tunnel has its address.
TEST_F(ProxyE2E, RoutesToTheRegionalDataCentre) {
  if (!DevCloud::CanUsePrivateHosts()) GTEST_SKIP() << "needs root for a private hosts file";
  StartAgent(false, "", true, {"-loglevel", "debug"});
  ASSERT_TRUE(agent_->WaitForOutput("Starting reverse tunnel to")) << agent_->Stdout();
  auto lookups = [&] {
    int n = 0;
    for (const auto& r : cloud_.Requests())
      if (r.value("url", "").find("/rdcDomain") != std::string::npos) ++n;
    return n;
  };
  const int atStart = lookups();
  EXPECT_EQ(atStart, 1);
  for (int i = 0; i < 2; ++i) {
    auto r = Curl({"-x", ProxyUrl(), "http://tolvane-rdc/echo"});
    auto [body, code] = Split(r);
    ASSERT_EQ(code, "200") << r.err << body << agent_->Stdout();
    auto j = tv::Json::parse(body);
    EXPECT_EQ(j["listener"], "rdc");
    EXPECT_EQ(tvtest::HeaderOf(j, "Host"), std::string(DevCloud::kRdcMtlsHost) + ":" + std::to_string(cloud_.Port("rdc")));
  }
  EXPECT_EQ(lookups(), atStart);
  cloud_.ForceStatus("rdc", "/echo", 401, 1);
  auto r = Curl({"-x", ProxyUrl(), "http://tolvane-rdc/echo"});
  EXPECT_EQ(Split(r).second, "200") << r.err;
  EXPECT_EQ(lookups(), atStart + 1);
}

TEST_F(ProxyE2E, RelaysEventStreamsPlainAndCompressed) {
  StartAgent(false);
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    expected += "id: " + std::to_string(i) + "\ndata: {\"i\":" + std::to_string(i) + ",\"listener\":\"vouch\"}\n\n";
  }
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "gzip" : "plain");
    std::vector<std::string> args = {"-N", "-x", ProxyUrl(), "http://tolvane-vouch/sse?n=3&interval=20"};
    if (compressed) args.push_back("--compressed");
    auto r = Curl(args);
    auto [body, code] = Split(r);
    EXPECT_EQ(code, "200") << r.err;
    EXPECT_EQ(body, expected);
  }
}

TEST_F(ProxyE2E, ConnectTunnelsToTheTarget) {
  cloud_.RequireClientCert("gdc", false);
  StartAgent(true);
  auto r = Curl({"-p", "-x", ProxyUrl(), "--cacert", cloud_.CaPath(), cloud_.Url("gdc") + "/echo"});
  auto [body, code] = Split(r);
  ASSERT_EQ(code, "200") << r.err;
  EXPECT_EQ(tv::Json::parse(body)["listener"], "gdc");
}

// The sockets a process has open (its pipes and other descriptors left out).
int OpenSockets(pid_t pid) {
  int n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// Targets that, like most servers, close once their input ends: a tunnel
// whose client has gone must end there, and the agent keep no socket of it.
TEST_F(ProxyE2E, ConnectTunnelsEndWhenTheClientGoesAndTheTargetFollows) {
  StartAgent(true);
  constexpr int kTunnels = 20;
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, kTunnels), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::atomic<int> ended{0};  // targets whose input ended
  std::vector<std::thread> targets;
  std::thread acceptor([&] {
    for (int i = 0; i < kTunnels; ++i) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int fd = ::accept(lfd, nullptr, nullptr);
      targets.emplace_back([fd, &ended] {
        timeval tv{15, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        if (n == 0) ++ended;
        ::close(fd);
      });
    }
  });
  auto tunnel = [&] {
    tvtest::RawConn c(port_);
    c.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    c.Send("hello\n");
  };  // the client closes its connection here
  int before = OpenSockets(agent_->pid());
  for (int i = 0; i < kTunnels; ++i) tunnel();
  for (int i = 0; i < 100 && ended < kTunnels; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ended, kTunnels);
  int after = 0;
  for (int i = 0; i < 100; ++i) {
    after = OpenSockets(agent_->pid());
    if (after <= before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(after, before);
  acceptor.join();
  for (auto& t : targets) t.join();
  ::close(lfd);
}

// An answer of a few hundred kilobytes of gzip that inflates to half a
// gigabyte is refused with the forwarding's error status, without the agent
// holding it.
TEST_F(ProxyE2E, GzipBombIsRefusedWithoutHoldingIt) {
  StartAgent(false);
  auto r = Curl({"-x", ProxyUrl(), "-o", "-", "http://tolvane-vouch/bytes/536870912?gzip=on"});
  auto [body, code] = Split(r);
  EXPECT_EQ(code, "500") << r.err;
  EXPECT_EQ(body, "unexpected error reading the response body\n");
  // Peak resident memory: the bound plus the agent's own, far from the
  // answer's inflated size. (Not under the sanitizers, which keep freed
  // memory aside for a while and add their own.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  std::string status = tvtest::ReadFileOrEmpty("/proc/" + std::to_string(agent_->pid()) + "/status");
  auto at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::stol(status.substr(at + 6)), 384 * 1024) << status.substr(at, 30);
#endif
  EXPECT_TRUE(agent_->WaitForOutput("the answer is larger than 134217728 bytes once inflated")) << agent_->Stdout();
  EXPECT_EQ(Split(Curl({"-x", ProxyUrl(), "http://tolvane-vouch/echo"})).second, "200");
}

// A proxy setting that does not parse ends the agent; the message quotes it
// without its password.
TEST_F(ProxyE2E, MalformedProxySettingIsLoggedWithoutItsPassword) {
  std::string yaml = "vouch:\n  token: \"" + cloud_.Token(1) + "\"\n  current-certificate-path: \"" +
                     cloud_.BundlePath() + "\"\nhttp-proxy: \"http://corp:s3cret@127.0.0.1:notaport\"\n";
  dir_.Write("tolvane.yaml", yaml);
  auto r = tvtest::Run({tvtest::AgentBinary(), "-addr", "127.0.0.1:" + std::to_string(tvtest::FreePort()),
                        "-health-port", std::to_string(tvtest::FreePort()), "-config-path", dir_.File("tolvane.yaml"),
                        "-proxy-only", "-loglevel", "debug"},
                       {}, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string all = r.out + r.err;
  EXPECT_NE(all.find("error parsing the proxy url settings, "), std::string::npos) << all;
  EXPECT_NE(all.find("corp:xxxxx@127.0.0.1:notaport"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
}

TEST_F(ProxyE2E, GoesThroughTheCorporateProxy) {
  tvtest::Squid squid({.User = "alice", .Password = "p@ss"});
  ASSERT_TRUE(squid.Ok()) << squid.Log();
  cloud_.RequireClientCert("gdc", false);
  StartAgent(false, squid.UrlWithCredentials());
  auto r = Curl({"-x", ProxyUrl(), "http://tolvane-vouch/echo"});
  auto [body, code] = Split(r);
  ASSERT_EQ(code, "200") << r.err << agent_->Stdout();
  EXPECT_EQ(tv::Json::parse(body)["clientCert"]["authorized"], true);
  auto t = Curl({"-p", "-x", ProxyUrl(), "--cacert", cloud_.CaPath(), cloud_.Url("gdc") + "/echo"});
  EXPECT_EQ(Split(t).second, "200") << t.err;
  // squid logs a tunnel when it closes: stop the agent and its pooled
  // connections with it.
  agent_->Signal(SIGTERM);
  agent_->Wait();
  std::string access;
  for (int i = 0; i < 100; ++i) {
    access = squid.AccessLog();
    if (access.find("CONNECT 127.0.0.1:" + std::to_string(cloud_.VouchPort())) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(access.find("CONNECT 127.0.0.1:" + std::to_string(cloud_.VouchPort())), std::string::npos) << access;
  EXPECT_NE(access.find("CONNECT 127.0.0.1:" + std::to_string(cloud_.GdcPort())), std::string::npos) << access;
  EXPECT_EQ(access.find("TCP_DENIED"), std::string::npos) << access;
}

// An upstream answer with a field no header map can hold is a failed
// request for that client only; the agent keeps serving.
TEST_F(ProxyE2E, OverlongUpstreamHeaderAnswers500AndTheAgentStays) {
  StartAgent(false);
  tv::Json rule = {{"path", "/long-header"}, {"status", 200}, {"times", 1}};
  rule["headers"]["X-Long"] = std::string(70000, 'a');
  cloud_.Control({{"listener", "vouch"}, {"rules", tv::Json::array({rule})}});
  auto r = Curl({"-x", ProxyUrl(), "http://tolvane-vouch/long-header"});
  auto [body, code] = Split(r);
  EXPECT_EQ(code, "500") << r.err;
  EXPECT_EQ(body, "error making the request to downstream server\n");
  auto again = Curl({"-x", ProxyUrl(), "http://tolvane-vouch/echo"});
  EXPECT_EQ(Split(again).second, "200") << again.err << agent_->Stderr();
  EXPECT_TRUE(agent_->Running());
}

TEST_F(ProxyE2E, FailedRequestsLeakNothing) {
  StartAgent(true);
  auto oneRound = [this](int i) {
    tvtest::RawConn c(port_);
    switch (i % 3) {
      case 0:
        c.Send("THIS IS NOT HTTP\r\n\r\n");
        c.ReadAll();
        break;
      case 1:
        c.Send("CONNECT no-port.test HTTP/1.1\r\nHost: no-port.test\r\n\r\n");
        c.ReadResponse();
        break;
      default:
        c.Send("GET http://example.test/ HTTP/1.1\r\nHo");
        c.Reset();
    }
  };
  for (int i = 0; i < 30; ++i) oneRound(i);  // warm-up: pools and caches settle
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int fds = tvtest::OpenFds(agent_->pid());
  long rss = tvtest::RssKiB(agent_->pid());
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 2500; ++i) oneRound(t * 2500 + i);
    });
  }
  for (auto& t : clients) t.join();
  int after = 0;
  for (int i = 0; i < 100; ++i) {
    after = tvtest::OpenFds(agent_->pid());
    if (after <= fds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(after, fds);
#if !defined(__SANITIZE_ADDRESS__)
  // (An AddressSanitizer build keeps freed memory in quarantine: its RSS says nothing.)
  EXPECT_LT(tvtest::RssKiB(agent_->pid()) - rss, 16 * 1024) << "RSS grew from " << rss << " KiB";
#endif
  ASSERT_TRUE(agent_->Running());
}

}  // namespace
