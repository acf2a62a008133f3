/*
 * Plays the tunnel server against the client's service and control code over an in-process
 * FakeTunnel and checks both the bytes on the wire and the log lines. The service tests start Run
 * as a detached coroutine, accept the stream it opens, answer its login by hand and then wait for
 * the result Run leaves behind. The control tests skip the login: NewRig puts a session together
 * from its parts and returns the server's end of the control stream. Inside RunCo a scenario
 * reports a failure by returning a descriptive string, which the test compares with the expected
 * text outside.
 */
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <regex>

#include "zavo/client/control.hpp"
#include "zavo/client/service.hpp"
#include "zavo/echo_server.hpp"
#include "zavo/fake_tunnel.hpp"
#include "zavo/pkg/util/net/crypto.hpp"
#include "zavo/zavo_test_util.hpp"

namespace tv::zavo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zavotest::FakeTunnel;
using zavotest::RunCo;
using zavotest::TunnelLog;

// Waits (in short sleeps on the loop) until pred holds; false after 20 s.
asio::awaitable<bool> WaitFor(std::function<bool()> pred) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 4000; ++i) {
    if (pred()) co_return true;
    // Sleeping on the timer suspends this coroutine, so the client code sharing the executor can
    // make the progress pred is looking for.
    t.expires_after(5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  // One last look, since the condition may have become true during the final sleep.
  co_return pred();
}

// Reads one frame as raw bytes: the type byte and the body text.
asio::awaitable<std::pair<char, std::string>> ReadRaw(tv::Conn& c) {
  // One type byte, then eight bytes of body length. A header that can't be read in full yields
  // type '\0' and an empty body, which matches none of the types the tests compare with.
  unsigned char head[9];
  if (!co_await ReadFull(c, asio::buffer(head))) co_return std::pair{'\0', std::string()};
  uint64_t len = 0;
  // The length is big-endian: final bytes 01 02 after six zeros give (1 << 8) | 2 = 258.
  for (int i = 1; i < 9; ++i) len = (len << 8) | head[i];
  std::string body(len, '\0');
  co_await ReadFull(c, asio::buffer(body));
  co_return std::pair{static_cast<char>(head[0]), body};
}

// Builds an aggregator over a single source holding one tcpmux proxy per name and local port. The
// name doubles as the proxy's only custom domain.
std::shared_ptr<config::Aggregator> Proxies(std::vector<std::pair<std::string, int>> ports) {
  auto src = std::make_shared<config::ConfigSource>();
  std::vector<config::TCPMuxProxyConfig> v;
  for (auto& [name, port] : ports) {
    config::TCPMuxProxyConfig p;
    p.Name = name;
    p.Type = "tcpmux";
    p.LocalPort = port;
    p.CustomDomains = {name};
    p.Multiplexer = "httpconnect";
    v.push_back(p);
  }
  EXPECT_TRUE(src->ReplaceAll(v, {}));
  return std::make_shared<config::Aggregator>(src);
}

// Options that reach the fake tunnel instead of a network. A null agg is replaced by an aggregator
// without proxies, because NewService refuses to work with none at all. The short login timeout
// lets a silent server be noticed in 300 ms, well inside WaitFor's 20 s.
ServiceOptions Options(const std::shared_ptr<FakeTunnel>& t, std::shared_ptr<config::Aggregator> agg) {
  ServiceOptions o;
  o.Common.ServerAddr = "tunnel.test";
  o.Common.ServerPort = 443;
  o.Common.Transport.Protocol = "wss";
  o.ConfigSourceAggregator = agg ? agg : Proxies({});
  o.ConnectorCreator = t->Creator();
  o.Timing.LoginResponseTimeout = 300ms;
  o.Timing.Proxy.CheckInterval = 20ms;
  return o;
}

TEST(ZavoServiceTest, NewServiceRefusesWithoutAggregator) {
  ServiceOptions o;
  auto s = NewService(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "config source aggregator is required");
}

// Each case breaks the first login in a different way and expects the same outcome: Run returns an
// error wrapping the cause, after a single attempt and with its connectors closed.
TEST(ZavoServiceTest, AFailedFirstLoginEndsRun) {
  enum class Server { OpenFails, RefusesLogin, Silent, Garbage, ClosesStream };
  struct Case {
    Server how;
    std::string cause;
  } cases[] = {
      {Server::OpenFails, "dial tcp tunnel.test:443: connection refused"},
      {Server::RefusesLogin, "token mismatch"},
      {Server::Silent, "read login response: i/o timeout"},
      {Server::Garbage, "message type error"},
      {Server::ClosesStream, "EOF"},
  };
  for (const auto& c : cases) {
    TunnelLog log;
    auto got = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto t = std::make_shared<FakeTunnel>(ex);
      // Set before Run starts, so the very first open fails. No stream ever exists in this case,
      // which is why the server's part below is skipped for it.
      if (c.how == Server::OpenFails) t->OpenError = Error::New(c.cause);
      auto svc = *NewService(Options(t, nullptr));
      std::optional<Status> result;
      // Detached, because this coroutine has to act as the server while Run is still waiting for
      // its answer. The result stays empty until Run returns, which is what WaitFor polls.
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> { result = co_await svc->Run(Context::Background()); }, asio::detached);
      if (c.how != Server::OpenFails) {
        auto s = co_await t->Accept();
        // Takes the login frame off the stream; its content is checked in another test. For Silent
        // nothing more happens, and the 300 ms login timeout produces the error.
        co_await ReadRaw(*s);
        if (c.how == Server::RefusesLogin) {
          msg::LoginResp refused{"", "", "token mismatch"};
          co_await msg::WriteMsg(*s, refused);
        }
        // A complete frame with type 'x' and length zero, so it is the type that gets refused and
        // not a short read. The explicit size 9 is needed because the string would otherwise end
        // at the first zero byte.
        if (c.how == Server::Garbage) co_await s->Write(asio::buffer(std::string("x\0\0\0\0\0\0\0\0", 9)));
        if (c.how == Server::ClosesStream) s->Close();
      }
      co_await WaitFor([&] { return result.has_value(); });
      if (!result) co_return std::string("Run did not return");
      if (*result) co_return std::string("Run succeeded");
      if (t->ClosedConnectors() != t->Connectors) co_return std::string("a connector was left open");
      co_return result->error().Text();
    });
    EXPECT_EQ(got, "login to the server failed: " + c.cause +
                       ". With loginFailExit enabled, no additional retries will be attempted");
    // Exactly one attempt in the log shows that Run did not retry before giving up.
    EXPECT_EQ(log.Count("try to connect to server..."), 1) << log.Text();
    EXPECT_EQ(log.Count("connect to server error: " + c.cause), 1) << log.Text();
  }
}

TEST(ZavoServiceTest, CancelledDuringTheFirstLogin) {
  auto got = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto t = std::make_shared<FakeTunnel>(ex);
    auto o = Options(t, nullptr);
    // Far longer than WaitFor is willing to wait, so only the cancellation can end Run in time.
    o.Timing.LoginResponseTimeout = 1h;
    auto svc = *NewService(o);
    auto ctx = Context::WithCancel(Context::Background());
    std::optional<Status> result;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { result = co_await svc->Run(ctx); }, asio::detached);
    auto s = co_await t->Accept();
    co_await ReadRaw(*s);
    ctx->Cancel();  // the server never answers
    co_await WaitFor([&] { return result.has_value(); });
    co_return result ? (*result ? "ok" : result->error().Text()) : "Run did not return";
  });
  // A cancelled login has no error of its own to report, so the cause is printed as <nil>.
  EXPECT_EQ(got, "login to the server failed: <nil>. With loginFailExit enabled, no additional retries will be attempted");
}

// Follows one service through its whole life: login, proxy registration, a work connection, a cut,
// a second login and a stop. The steps depend on each other, as the run ID given by the first
// login must turn up in the work connection and in the second login.
TEST(ZavoServiceTest, LogsInRegistersProxiesServesWorkAndLogsInAgainAfterACut) {
  zavotest::EchoServer local;
  TunnelLog log;
  auto got = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto t = std::make_shared<FakeTunnel>(ex);
    auto svc = *NewService(Options(t, Proxies({{"health.dev-1.cust-1", local.Port()}})));
    auto status = svc->GetStatusExporter();
    // The exporter is obtained before Run and used to the end; with no session behind it, it
    // reports no status.
    if (status->GetProxyStatus("health.dev-1.cust-1")) co_return std::string("status before login");
    auto ctx = Context::WithCancel(Context::Background());
    std::optional<Status> result;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { result = co_await svc->Run(ctx); }, asio::detached);

    // Login, in the clear.
    auto ctl = co_await t->Accept();
    auto [type, body] = co_await ReadRaw(*ctl);
    if (type != 'o') co_return "first frame " + std::string(1, type);
    msg::Message login = msg::Login{};
    (void)msg::DecodeBody(body, login);
    auto& l = std::get<msg::Login>(login);
    // Host name and timestamp vary between machines and runs, so they are taken from the decoded
    // login. The comparison still fixes the order of the keys, the omission of an empty host name,
    // and a privilege key that fits the timestamp sent with it.
    std::string want = R"({"version":"0.69.1",)" + (l.Hostname.empty() ? "" : R"("hostname":")" + l.Hostname + R"(",)") +
                       R"("os":"linux","arch":"amd64","privilege_key":")" + auth::GetAuthKey("", l.Timestamp) +
                       R"(","timestamp":)" + std::to_string(l.Timestamp) + R"(,"client_spec":{},"pool_count":1})";
    if (body != want) co_return "login body " + body;
    msg::LoginResp ok1{"", "run-1", ""};
    // Must be written to the bare stream, before the encrypting wrapper takes over, since the
    // client reads the login answer in the clear.
    co_await msg::WriteMsg(*ctl, ok1);

    // From here the control stream is encrypted both ways.
    auto enc = *net::NewCryptoReadWriter(ctl, "");
    auto np = co_await msg::ReadMsg(*enc);
    if (!np || !std::holds_alternative<msg::NewProxy>(*np)) co_return std::string("no NewProxy");
    if (std::get<msg::NewProxy>(*np).ProxyName != "health.dev-1.cust-1") co_return std::string("NewProxy name");
    msg::NewProxyResp started{"health.dev-1.cust-1", "tunnel.test:443", ""};
    co_await msg::WriteMsg(*enc, started);
    // The client handles the answer in its own time and sends nothing back, so the phase is
    // polled.
    if (!co_await WaitFor([&] {
          auto s = status->GetProxyStatus("health.dev-1.cust-1");
          return s && s->Phase == "running";
        }))
      co_return std::string("proxy not running");

    // A work connection carries a user's bytes to the local service.
    const msg::ReqWorkConn reqWork;
    co_await msg::WriteMsg(*enc, reqWork);
    auto work = co_await t->Accept();
    auto [wtype, wbody] = co_await ReadRaw(*work);
    // The work stream is read directly and not through enc: its first frame is in the clear and
    // carries the run ID from the login answer.
    if (wtype != 'w' || wbody != R"({"run_id":"run-1"})") co_return "NewWorkConn " + wbody;
    msg::StartWorkConn sw;
    sw.ProxyName = "health.dev-1.cust-1";
    co_await msg::WriteMsg(*work, sw);
    co_await work->Write(asio::buffer(std::string("hello")));
    char back[5];
    // The five bytes may arrive in pieces, so ReadFull collects them all before the comparison.
    if (!co_await ReadFull(*work, asio::buffer(back)) || std::string(back, 5) != "hello") co_return std::string("no echo");

    // The physical connection is cut: a new login carries the run ID.
    t->CutAll();
    auto ctl2 = co_await t->Accept();
    auto [type2, body2] = co_await ReadRaw(*ctl2);
    if (body2.find(R"("run_id":"run-1")") == std::string::npos) co_return "re-login " + body2;
    msg::LoginResp ok2{"", "run-2", ""};
    co_await msg::WriteMsg(*ctl2, ok2);
    // The new control stream gets a wrapper of its own, again only after the login answer has gone
    // out in the clear.
    auto enc2 = *net::NewCryptoReadWriter(ctl2, "");
    auto np2 = co_await msg::ReadMsg(*enc2);
    if (!np2 || !std::holds_alternative<msg::NewProxy>(*np2)) co_return std::string("no NewProxy after re-login");

    ctx->Cancel();
    co_await WaitFor([&] { return result.has_value(); });
    // Once a login has succeeded, cancelling is a normal end and Run returns success, unlike a
    // cancellation during the first login.
    if (!result || !*result) co_return std::string("Run did not end well");
    if (status->GetProxyStatus("health.dev-1.cust-1")) co_return std::string("status after stop");
    // The second answer's run ID has replaced the first, hence the expected "run-2".
    co_return svc->RunID();
  });
  EXPECT_EQ(got, "run-2");
  EXPECT_EQ(log.Count("] [run-1] login to server success, get run id [run-1]"), 1) << log.Text();
  EXPECT_EQ(log.Count("] [run-2] login to server success, get run id [run-2]"), 1) << log.Text();
  // An assertion that ends the test here, because front() on an empty list is undefined.
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_TRUE(std::regex_match(log.Lines().front(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[I\] )"
                                                                R"(\[zavo/client/service\.cpp:\d+\] try to connect to server\.\.\.\n)")))
      << log.Lines().front();
  EXPECT_EQ(log.Count("[run-1] [health.dev-1.cust-1] start proxy success"), 1) << log.Text();
}

// A control over pipes, without encryption, for the session's edge cases.
struct ControlRig {
  std::shared_ptr<FakeTunnel> t;
  Control::Ptr ctl;
  tv::Conn::Ptr server;  // the server's end of the control stream
};

// Does by hand what a login would set up: it opens a connector, connects the control stream,
// accepts its other end and starts a control with the fixed run ID "rid". With the default empty
// proxy list nothing is registered.
asio::awaitable<ControlRig> NewRig(asio::any_io_executor ex, std::vector<config::TCPMuxProxyConfig> proxies = {}) {
  ControlRig r;
  r.t = std::make_shared<FakeTunnel>(ex);
  auto common = std::make_shared<config::ClientCommonConfig>();
  common->Complete();
  auto connector = r.t->Creator()(Context::Background(), ex, nullptr, common);
  co_await connector->Open();
  auto stream = co_await connector->Connect();
  r.server = co_await r.t->Accept();
  SessionContext s;
  s.Common = common;
  s.RunID = "rid";
  s.Conn = std::make_shared<msg::MsgConn>(*stream);
  // Bounds the wait for the rest of a frame once it has begun; the ShortFrame case relies on it to
  // end the session.
  s.Conn->SetFrameTimeout(std::chrono::milliseconds(200));
  s.Auth = *auth::BuildClientAuth(common->Auth);
  s.Connector = std::make_shared<MessageConnector>(connector, "v1");
  proxy::Timing timing;
  timing.CheckInterval = 20ms;
  r.ctl = Control::New(Context::Background(), xlog::Logger::New(), s, timing);
  r.ctl->Run(proxies);
  co_return r;
}

TEST(ZavoControlTest, WorkConnectionRequestsAndBadAnswers) {
  TunnelLog log;
  auto got = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto r = co_await NewRig(ex);
    std::string out;
    const msg::ReqWorkConn reqWork;
    // Two requests in a row: two streams, each opened with the run ID alone.
    co_await msg::WriteMsg(*r.server, reqWork);
    co_await msg::WriteMsg(*r.server, reqWork);
    auto w1 = co_await r.t->Accept();
    auto w2 = co_await r.t->Accept();
    // Both bodies are the same text, so the order in which the two reads are evaluated doesn't
    // affect the result.
    out += (co_await ReadRaw(*w1)).second + (co_await ReadRaw(*w2)).second + ";";
    // One closes before StartWorkConn, the other names an unknown proxy.
    w1->Close();
    msg::StartWorkConn sw;
    sw.ProxyName = "nobody";
    co_await msg::WriteMsg(*w2, sw);
    char c;
    // The client never writes to this stream again, so the read can only finish when the client
    // closes it.
    auto rd = co_await w2->Read(asio::buffer(&c, 1));
    out += rd ? "w2 open;" : "w2 closed;";
    // A refused work connection.
    co_await msg::WriteMsg(*r.server, reqWork);
    auto w3 = co_await r.t->Accept();
    co_await ReadRaw(*w3);
    msg::StartWorkConn refused;
    refused.Error = "no capacity";
    co_await msg::WriteMsg(*w3, refused);
    rd = co_await w3->Read(asio::buffer(&c, 1));
    out += rd ? "w3 open;" : "w3 closed;";
    // An answer for a proxy never sent.
    msg::NewProxyResp ghost{"ghost", "", ""};
    co_await msg::WriteMsg(*r.server, ghost);
    // The refusal of this answer shows only in the log, so the log is what the test waits for.
    co_await WaitFor([&] { return log.Count("start error") > 0; });
    // Checked before Close, so "alive" means that none of the bad answers above ended the session.
    out += r.ctl->Done()->Done() ? "done" : "alive";
    r.ctl->Close();
    co_await r.ctl->Done()->Wait();
    co_return out;
  });
  EXPECT_EQ(got, R"({"run_id":"rid"}{"run_id":"rid"};w2 closed;w3 closed;alive)");
  EXPECT_EQ(log.Count("StartWorkConn contains error: no capacity"), 1) << log.Text();
  EXPECT_EQ(log.Count("[ghost] start error: proxy [ghost] not found"), 1) << log.Text();
}

// In each case the server's side alone ends the session; the test never calls Close on the
// control. Waiting for Done first makes sure the cleanup has run before the closed connectors are
// counted.
TEST(ZavoControlTest, SessionEndsOnBadFramePongErrorOrBrokenStream) {
  enum class End { BadType, PongError, ServerCloses, ShortFrame };
  for (End how : {End::BadType, End::PongError, End::ServerCloses, End::ShortFrame}) {
    TunnelLog log;
    auto closed = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<int> {
      auto r = co_await NewRig(ex);
      // Type 'z', eight length bytes giving 2, and the body {}: 1 + 8 + 2 = 11 bytes. The frame is
      // whole, so only its type is at fault.
      const std::string badType("z\0\0\0\0\0\0\0\x02{}", 11);
      if (how == End::BadType) co_await r.server->Write(asio::buffer(badType));
      msg::Pong refusal{"bad key"};
      if (how == End::PongError) co_await msg::WriteMsg(*r.server, refusal);
      if (how == End::ServerCloses) r.server->Close();
      // Declares 200 bytes, sends 2 and keeps the stream open.
      const std::string shortFrame("4\0\0\0\0\0\0\0\xc8{}", 11);
      if (how == End::ShortFrame) co_await r.server->Write(asio::buffer(shortFrame));
      co_await r.ctl->Done()->Wait();  // worker cleaned up
      co_return r.t->ClosedConnectors();
    });
    // NewRig creates a single connector, and ending the session must close it.
    EXPECT_EQ(closed, 1);
    if (how == End::PongError) {
      EXPECT_EQ(log.Count("pong message contains error: bad key"), 1) << log.Text();
    }
  }
}

}  // namespace
}  // namespace tv::zavo::client
