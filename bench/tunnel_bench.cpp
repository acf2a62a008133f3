// The tunnel's own side of the tunnel benchmarks (bench/tunnel.sh runs it).
// Built on request only:
//   ninja -C build tunnel_bench
//
//   tunnel_bench tls   PORT up|down|echo BYTES   one plain TLS connection
//   tunnel_bench mux   PORT up|down|echo BYTES   one stream over TLS + WebSocket + yamux
//   tunnel_bench streams PORT N             N idle streams on one session
//   tunnel_bench echo                       a local echo service (prints its port)
//   tunnel_bench agent TUNNEL_PORT NAME LOCAL_PORT
//                                           the tunnel client with one proxy;
//                                           on TUNNEL_BENCH_LOOPS event loops
//                                           (default 1) installed as the
//                                           agent installs its own
//
// The first three talk to bench/tunnel_peer.js; BENCH_CERT (key and chain),
// BENCH_CA and PEER_PID come from the environment (and BENCH_PACE_MIBS, a
// rate limit on what the echo and up transfers send). Each prints one line of
// key=value figures, including the CPU (utime + stime from /proc) of this
// process and of the peer over the measured part, and their resident sizes.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/conn.hpp"
#include "base/context.hpp"
#include "base/heap.hpp"
#include "base/loops.hpp"
#include "zavo/client/connector.hpp"
#include "zavo/client/service.hpp"
#include "zavo/pkg/config/proxy.hpp"
#include "zavo/pkg/util/net/dial.hpp"
#include "zavo/pkg/util/net/mux/session.hpp"
#include "zavo/pkg/util/xlog/xlog.hpp"

namespace {

namespace asio = boost::asio;
using namespace tv;
using namespace tv::zavo;
using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) {
    std::fprintf(stderr, "%s is not set\n", name);
    std::exit(2);
  }
  return v;
}

// utime + stime of a process in seconds, and its resident size in KiB.
struct ProcSample {
  double cpu = 0;
  long rssKiB = 0;
};
ProcSample Sample(const std::string& pid) {
  ProcSample s;
  std::ifstream st("/proc/" + pid + "/stat");
  std::string all((std::istreambuf_iterator<char>(st)), {});
  auto p = all.rfind(')');
  if (p == std::string::npos) return s;
  std::istringstream in(all.substr(p + 2));
  std::string f;
  // Fields from the state (the third) on: utime is the 14th, stime the 15th.
  std::vector<std::string> fields;
  while (in >> f) fields.push_back(f);
  if (fields.size() > 13) s.cpu = double(std::stol(fields[11]) + std::stol(fields[12])) / double(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
  return s;
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string OpHeader(char op, uint64_t n) {
  std::string h(9, '\0');
  h[0] = op;
  for (int i = 0; i < 8; ++i) h[1 + i] = char((n >> (56 - 8 * i)) & 0xFF);
  return h;
}

net::TLSConfigPtr ClientTls() {
  auto tls = net::NewClientTLSConfig(Env("BENCH_CERT"), Env("BENCH_CERT"), Env("BENCH_CA"), "localhost");
  if (!tls) {
    std::fprintf(stderr, "tls: %s\n", tls.error().Text().c_str());
    std::exit(2);
  }
  return *tls;
}

config::ClientCommonConfig Common(int port) {
  config::ClientCommonConfig c;
  c.ServerAddr = "127.0.0.1";
  c.ServerPort = port;
  c.Transport.Protocol = "wss";
  c.Transport.TLS.CertFile = Env("BENCH_CERT");
  c.Transport.TLS.KeyFile = Env("BENCH_CERT");
  c.Transport.TLS.TrustedCaFile = Env("BENCH_CA");
  c.Transport.TLS.ServerName = "localhost";
  c.Complete();
  return c;
}

// Fails the run loudly.
[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Text().c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Writes bytes of a pattern to c; with BENCH_PACE_MIBS set, in 64 KiB
// pieces at no more than that rate.
asio::awaitable<void> WriteAll(Conn::Ptr c, uint64_t bytes) {
  const char* pace = std::getenv("BENCH_PACE_MIBS");
  double rate = pace ? std::atof(pace) * (1 << 20) : 0;  // bytes per second
  std::vector<char> buf(rate > 0 ? 64 * 1024 : 256 * 1024, 'x');
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t done = 0; done < bytes;) {
    if (rate > 0) {
      timer.expires_at(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(double(done) / rate)));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::size_t n = std::size_t(std::min<uint64_t>(buf.size(), bytes - done));
    if (auto st = co_await c->Write(asio::buffer(buf.data(), n)); !st) Die("write", st.error());
    done += n;
  }
}

// Moves BYTES over c: "up" writes them and waits for the peer's one-byte
// acknowledgement, "down" reads what the peer sends, "echo" writes them and
// reads them back at the same time.
asio::awaitable<void> Transfer(Conn::Ptr c, const std::string& dir, uint64_t bytes, const std::string& label) {
  std::string peer = Env("PEER_PID");
  bool up = dir == "up", echo = dir == "echo";
  std::string head = OpHeader(up ? 'U' : echo ? 'E' : 'D', bytes);
  if (auto st = co_await c->Write(asio::buffer(head)); !st) Die("write", st.error());
  std::vector<char> buf(256 * 1024, 'x');
  // The handshakes are behind us: measure the transfer alone.
  ProcSample me0 = Sample("self"), peer0 = Sample(peer);
  double t0 = Now();
  uint64_t done = 0;
  if (up) {
    co_await WriteAll(c, bytes);
    char ack;
    if (auto st = co_await ReadFull(*c, asio::buffer(&ack, 1)); !st) Die("ack", st.error());
  } else {
    if (echo) asio::co_spawn(c->GetExecutor(), WriteAll(c, bytes), asio::detached);
    while (done < bytes) {
      auto n = co_await c->Read(asio::buffer(buf));
      if (!n) Die("read", n.error());
      done += *n;
    }
  }
  double secs = Now() - t0;
  ProcSample me1 = Sample("self"), peer1 = Sample(peer);
  double gb = double(bytes) / double(1 << 30);
  std::printf("arm=%s dir=%s bytes=%llu seconds=%.3f MiBps=%.1f agent_cpu_s_per_GiB=%.3f peer_cpu_s_per_GiB=%.3f\n",
              label.c_str(), dir.c_str(), static_cast<unsigned long long>(bytes), secs,
              double(bytes) / secs / (1 << 20), (me1.cpu - me0.cpu) / gb, (peer1.cpu - peer0.cpu) / gb);
  c->Close();
}

asio::awaitable<void> RunTls(int port, std::string dir, uint64_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<net::DialOption> opts;
  opts.push_back(net::WithTLSConfig(ClientTls()));
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto c = co_await net::DialContext(Context::Background(), ex, addr, std::move(opts));
  if (!c) Die("dial", c.error());
  if (auto st = co_await net::TLSHandshake(**c); !st) Die("handshake", st.error());
  std::string label = "tls";
  co_await Transfer(*c, dir, bytes, label);
}

asio::awaitable<client::Connector::Ptr> OpenSession(int port) {
  auto ex = co_await asio::this_coro::executor;
  auto cfg = std::make_shared<config::ClientCommonConfig>(Common(port));
  auto conn = client::NewConnector(Context::Background(), ex, xlog::Default(), cfg);
  if (auto st = co_await conn->Open(); !st) Die("session", st.error());
  co_return conn;
}

asio::awaitable<void> RunMux(int port, std::string dir, uint64_t bytes) {
  auto session = co_await OpenSession(port);
  auto s = co_await session->Connect();
  if (!s) Die("open stream", s.error());
  std::string label = "mux";
  co_await Transfer(*s, dir, bytes, label);
  session->Close();
}

// N streams opened and left idle (each has told the peer so and been
// answered), with the resident sizes of both sides before and after.
asio::awaitable<void> RunStreams(int port, int n) {
  std::string peer = Env("PEER_PID");
  auto session = co_await OpenSession(port);
  auto probe = [&]() -> asio::awaitable<Conn::Ptr> {
    auto s = co_await session->Connect();
    if (!s) Die("open stream", s.error());
    std::string head = OpHeader('I', 0);
    if (auto st = co_await (*s)->Write(asio::buffer(head)); !st) Die("write", st.error());
    char ack;
    if (auto st = co_await ReadFull(**s, asio::buffer(&ack, 1)); !st) Die("idle ack", st.error());
    co_return *s;
  };
  // One stream first, so that the session's own buffers are in the baseline.
  std::vector<Conn::Ptr> streams;
  streams.push_back(co_await probe());
  asio::steady_timer settle(co_await asio::this_coro::executor);
  settle.expires_after(500ms);
  co_await settle.async_wait(asio::use_awaitable);
  ProcSample me0 = Sample("self"), peer0 = Sample(peer);
  double t0 = Now();
  for (int i = 0; i < n; ++i) streams.push_back(co_await probe());
  double secs = Now() - t0;
  settle.expires_after(500ms);
  co_await settle.async_wait(asio::use_awaitable);
  ProcSample me1 = Sample("self"), peer1 = Sample(peer);
  std::printf("arm=streams n=%d open_seconds=%.3f agent_rss_kib=%ld->%ld agent_kib_per_stream=%.2f "
              "peer_rss_kib=%ld->%ld peer_kib_per_stream=%.2f agent_cpu_ms_per_stream=%.3f "
              "peer_cpu_ms_per_stream=%.3f\n",
              n, secs, me0.rssKiB, me1.rssKiB, double(me1.rssKiB - me0.rssKiB) / n, peer0.rssKiB, peer1.rssKiB,
              double(peer1.rssKiB - peer0.rssKiB) / n, (me1.cpu - me0.cpu) * 1e3 / n,
              (peer1.cpu - peer0.cpu) * 1e3 / n);
  for (auto& s : streams) s->Close();
  session->Close();
}

// ---- Echo service ------------------------------------------------------------

asio::awaitable<void> EchoOne(asio::ip::tcp::socket s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

int RunEcho() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("%d\n", acc.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      asio::co_spawn(io, EchoOne(std::move(s)), asio::detached);
    }
  }, asio::detached);
  asio::signal_set sig(io, SIGTERM, SIGINT);
  sig.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}

// ---- The tunnel client -------------------------------------------------------

int RunAgent(int tunnelPort, const std::string& name, int localPort) {
  const char* n = std::getenv("TUNNEL_BENCH_LOOPS");
  Loops loops(n ? std::max(1, std::atoi(n)) : 1);
  loops.Install();
  auto& io = loops.Main();
  xlog::SetLevel(xlog::Level::Warn);
  client::ServiceOptions o;
  o.Common = Common(tunnelPort);
  config::TCPMuxProxyConfig p;
  p.Name = name;
  p.Type = "tcpmux";
  p.LocalIP = "127.0.0.1";
  p.LocalPort = localPort;
  p.CustomDomains = {name};
  p.Multiplexer = "httpconnect";
  auto src = std::make_shared<config::ConfigSource>();
  if (auto st = src->ReplaceAll({p}, {}); !st) Die("proxy", st.error());
  o.ConfigSourceAggregator = std::make_shared<config::Aggregator>(src);
  auto svc = client::NewService(std::move(o));
  if (!svc) Die("service", svc.error());
  auto ctx = Context::WithCancel(Context::Background());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Status st = co_await (*svc)->Run(ctx);
    if (!st) Die("service", st.error());
    loops.Stop();
  }, asio::detached);
  // A stop signal ends the service the way the agent does: cancel, then
  // wait (at most 5 s) for Run to return.
  asio::signal_set sig(io, SIGTERM, SIGINT);
  asio::steady_timer limit(io);
  sig.async_wait([&](auto, int) {
    ctx->Cancel();
    limit.expires_after(5s);
    limit.async_wait([&](boost::system::error_code ec) {
      if (!ec) {
        std::fprintf(stderr, "the service did not stop within 5 s\n");
        std::_Exit(1);
      }
    });
  });
  loops.Run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator settings of the agent (application Main).
  TuneHeap();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> a(argv + 1, argv + argc);
  auto usage = [] {
    std::fprintf(stderr, "usage: tunnel_bench tls|mux PORT up|down BYTES | streams PORT N | echo | "
                         "agent TUNNEL_PORT NAME LOCAL_PORT\n");
    return 2;
  };
  if (a.empty()) return usage();
  if (a[0] == "echo") return RunEcho();
  if (a[0] == "agent" && a.size() == 4) return RunAgent(std::stoi(a[1]), a[2], std::stoi(a[3]));
  asio::io_context io;
  if ((a[0] == "tls" || a[0] == "mux") && a.size() == 4) {
    std::string dir = a[2];
    uint64_t bytes = std::stoull(a[3]);
    int port = std::stoi(a[1]);
    asio::co_spawn(io, a[0] == "tls" ? RunTls(port, dir, bytes) : RunMux(port, dir, bytes), asio::detached);
  } else if (a[0] == "streams" && a.size() == 3) {
    asio::co_spawn(io, RunStreams(std::stoi(a[1]), std::stoi(a[2])), asio::detached);
  } else {
    return usage();
  }
  io.run();
  return 0;
}
