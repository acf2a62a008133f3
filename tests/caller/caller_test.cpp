#include "caller/caller.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/net_test_util.hpp"
#include "net/test_server.hpp"
#include "support/squid.hpp"

namespace tv::caller {
namespace {

namespace asio = boost::asio;
using tvtest::Get;
using tvtest::Reply;
using tvtest::RunCo;
using tvtest::SeenRequest;
using tvtest::TestServer;
using namespace std::chrono_literals;
using Ex = asio::any_io_executor;

// Stands in for the credential manager: each load issues a fresh client
// certificate for "customer-<n>", n counting the loads.
class FakeSource : public TlsSource {
 public:
  explicit FakeSource(const tvtest::TestCA& ca) : ca_(ca) {}

  std::atomic<int> announcements{0};
  std::atomic<int> loads{0};
  std::atomic<bool> fail{false};
  std::chrono::milliseconds loadDelay{0};

  bool SyncShouldReloadTlsConfig() override {
    int a = announcements.load();
    while (a > 0)
      if (announcements.compare_exchange_weak(a, a - 1)) return true;
    return false;
  }

  asio::awaitable<Result<TlsConfig>> LoadTlsConfig(Context::Ptr ctx) override {
    int n = ++loads;
    if (loadDelay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, loadDelay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (fail) co_return Fail("no certificate available (load " + std::to_string(n) + ")");
    auto cert = ca_.Client("customer-" + std::to_string(n), "urn:device:" + std::to_string(n));
    TlsConfig c;
    c.Context = tvtest::ClientTls(ca_, &cert);
    c.Certificate.Leaf = tv::Certificate(cert.Cert);
    c.Certificate.Chain = {c.Certificate.Leaf};
    c.Certificate.PrivateKey = cert.Key;
    co_return c;
  }

 private:
  const tvtest::TestCA& ca_;
};

asio::awaitable<Result<std::string>> Call(std::shared_ptr<Caller> c, net::Request req) {
  auto r = co_await c->Do(std::move(req));
  if (!r) co_return Fail(r.error());
  co_return co_await r->ReadAll();
}

std::string OrgOf(const std::string& subject) {
  auto at = subject.find("O=");
  if (at == std::string::npos) return subject;
  return subject.substr(at + 2, subject.find('/', at) - at - 2);
}

class AuthNCallerTest : public ::testing::Test {
 protected:
  tvtest::TestCA ca;
  tvtest::CertKey cert = ca.Server();
  TestServer srv{{.Tls = true, .Cert = &cert, .ClientCa = &ca},
                 [](const SeenRequest& r) { return Reply::Text(OrgOf(r.ClientSubject)); }};
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>(ca);
};

TEST_F(AuthNCallerTest, LoadsOnFirstUseAndRebuildsOncePerAnnouncement) {
  auto seen = RunCo([&](Ex ex) -> asio::awaitable<std::vector<std::string>> {
    auto c = NewAuthN(ex, source, log::Default());
    EXPECT_FALSE(c->Certificate());
    std::vector<std::string> out;
    auto call = [&]() -> asio::awaitable<void> {
      auto b = co_await Call(c, Get(srv.Url("/")));
      out.push_back(b ? *b : b.error().Text());
    };
    co_await call();
    co_await call();  // no announcement: same client, same connection
    source->announcements = 1;
    co_await call();
    co_await call();
    // An announcement made while nothing is sent waits for the next request.
    source->announcements = 1;
    asio::steady_timer t(ex, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await call();
    auto cert = c->Certificate();
    EXPECT_TRUE(cert && cert->Leaf.Organizations() == std::vector<std::string>{"customer-3"});
    co_return out;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"customer-1", "customer-1", "customer-2", "customer-2", "customer-3"}));
  EXPECT_EQ(source->loads, 3);
}

TEST_F(AuthNCallerTest, ConcurrentRequestsShareOneRebuild) {
  // Real threads: the lock, not the scheduling, must make it exactly one.
  asio::io_context ioc;
  auto c = NewAuthN(ioc.get_executor(), source, log::Default());
  source->loadDelay = 50ms;
  std::mutex mu;
  std::vector<std::string> results;
  auto batch = [&](int n) {
    for (int i = 0; i < n; ++i)
      asio::co_spawn(ioc, Call(c, Get(srv.Url("/"))), [&](std::exception_ptr, Result<std::string> r) {
        std::lock_guard lk(mu);
        results.push_back(r ? *r : r.error().Text());
      });
    std::thread other([&] { ioc.run(); });
    ioc.run();
    other.join();
    ioc.restart();
  };
  batch(8);
  source->announcements = 1;
  batch(8);
  EXPECT_EQ(source->loads, 2);
  ASSERT_EQ(results.size(), 16u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], "customer-1");
  for (int i = 8; i < 16; ++i) EXPECT_EQ(results[i], "customer-2");
}

TEST_F(AuthNCallerTest, CurrentCertificateLoadsFirstAndKeepsTheCallersContext) {
  auto kept = RunCo([&](Ex ex) -> asio::awaitable<long> {
    auto c = NewAuthN(ex, source, log::Default());
    auto ctx = Context::Background();
    auto cert = co_await c->CurrentCertificate(ctx);
    EXPECT_TRUE(cert && cert->Leaf.Organizations() == std::vector<std::string>{"customer-1"});
    // The context is the caller's again: nothing released a reference it did not take.
    co_return ctx.use_count();
  });
  EXPECT_EQ(kept, 1);
}

TEST_F(AuthNCallerTest, FailedLoadIsAnAuthErrorAndIsRetried) {
  source->fail = true;
  auto out = RunCo([&](Ex ex) -> asio::awaitable<std::vector<std::string>> {
    auto c = NewAuthN(ex, source, log::Default());
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
      if (i == 2) source->fail = false;
      auto r = co_await c->Do(Get(srv.Url("/")));
      if (r) {
        auto b = co_await r->ReadAll();
        texts.push_back(b ? *b : "read failed");
      } else {
        texts.push_back((IsAuthError(r.error()) ? "auth: " : "other: ") + r.error().Text());
      }
    }
    co_return texts;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"auth: no certificate available (load 1)",
                                           "auth: no certificate available (load 2)", "customer-3"}));
}

TEST_F(AuthNCallerTest, RequestEndingWhileAnotherLoadsIsNotAnAuthError) {
  source->loadDelay = 200ms;
  auto out = RunCo([&](Ex ex) -> asio::awaitable<std::vector<std::string>> {
    auto c = NewAuthN(ex, source, log::Default());
    std::vector<std::string> texts;
    bool firstDone = false;
    asio::co_spawn(ex, Call(c, Get(srv.Url("/"))), [&](std::exception_ptr, Result<std::string> r) {
      texts.push_back(r ? *r : r.error().Text());
      firstDone = true;
    });
    auto ctx = Context::WithCancel(Context::Background());
    asio::steady_timer t(ex, 20ms);
    t.async_wait([ctx](boost::system::error_code) { ctx->Cancel(Error::New("client disconnected", ErrorKind::Cancelled)); });
    auto req = Get(srv.Url("/"));
    req.Ctx = ctx;
    auto r = co_await c->Do(std::move(req));
    texts.push_back(r ? "answered" : (IsAuthError(r.error()) ? "auth: " : "other: ") + r.error().Text());
    while (!firstDone) {
      asio::steady_timer w(ex, 10ms);
      co_await w.async_wait(asio::use_awaitable);
    }
    co_return texts;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"other: client disconnected", "customer-1"}));
}

TEST_F(AuthNCallerTest, TransportFailureIsNotAnAuthError) {
  int port = tvtest::FreePort();
  auto r = RunCo([&](Ex ex) {
    return Call(NewAuthN(ex, source, log::Default()), Get("https://127.0.0.1:" + std::to_string(port) + "/"));
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsAuthError(r.error()));
  EXPECT_NE(r.error().Text().find("connection refused"), std::string::npos) << r.error().Text();
}

TEST_F(AuthNCallerTest, IgnoresEnvironmentProxyButUsesTheGivenOne) {
  tvtest::ScopedEnv env("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(tvtest::FreePort())).c_str());
  tvtest::Squid squid({.User = "alice", .Password = "p@ss"});
  ASSERT_TRUE(squid.Ok()) << squid.Log();
  auto direct = RunCo([&](Ex ex) { return Call(NewAuthN(ex, source, log::Default()), Get(srv.Url("/"))); });
  ASSERT_TRUE(direct) << direct.error().Text();

  auto proxyUrl = boost::urls::url(*boost::urls::parse_uri(squid.UrlWithCredentials()));
  auto via = RunCo([&](Ex ex) {
    return Call(NewAuthN(ex, source, log::Default(), net::ProxySetting::Fixed(proxyUrl)), Get(srv.Url("/")));
  });
  ASSERT_TRUE(via) << via.error().Text();
  EXPECT_NE(squid.AccessLog().find("CONNECT 127.0.0.1:" + std::to_string(srv.Port())), std::string::npos);
}

// The proxy authorization value goes on a request only when that request
// itself is sent to the proxy (plain http); a tunnelled https request never
// carries it.
TEST(PlainCallerTest, ProxyAuthorizationOnlyOnPlainRequestsToTheProxy) {
  tvtest::TestCA ca;
  auto cert = ca.Server();
  TestServer fakeProxy([](const SeenRequest& r) {
    return Reply::Text(r.Target + " pa=" + std::string(r.Header["Proxy-Authorization"]));
  });
  TestServer https({.Tls = true, .Cert = &cert}, [](const SeenRequest& r) {
    return Reply::Text("pa=" + std::string(r.Header["Proxy-Authorization"]));
  });
  tvtest::Squid squid({.User = "alice", .Password = "p@ss"});
  ASSERT_TRUE(squid.Ok()) << squid.Log();
  tvtest::TempDir dir;
  dir.Write("ca.pem", ca.Ca().CertPem);
  tvtest::ScopedEnv roots("SSL_CERT_FILE", dir.File("ca.pem").c_str());

  // "u:p" in the fake proxy's URL.
  std::string fakeUrl = fakeProxy.Url("");
  fakeUrl.insert(fakeUrl.find("//") + 2, "u:p@");
  auto viaFake = net::ReadProxySetting(fakeUrl);
  ASSERT_TRUE(viaFake && *viaFake);
  auto plain = RunCo([&](Ex ex) { return Call(NewPlain(ex, *viaFake), Get("http://upstream.test/p")); });
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, "http://upstream.test/p pa=Basic dTpw");

  auto viaSquid = net::ReadProxySetting(squid.UrlWithCredentials());
  ASSERT_TRUE(viaSquid && *viaSquid);
  auto tunnelled = RunCo([&](Ex ex) { return Call(NewPlain(ex, *viaSquid), Get(https.Url("/"))); });
  ASSERT_TRUE(tunnelled) << tunnelled.error().Text();
  EXPECT_EQ(*tunnelled, "pa=");
}

TEST(PlainCallerTest, EnvironmentProxyOnlyWithoutConfiguredOne) {
  tvtest::TestCA ca;
  auto cert = ca.Server();
  TestServer https({.Tls = true, .Cert = &cert}, [](const SeenRequest&) { return Reply::Text("ok"); });
  tvtest::Squid squid;
  ASSERT_TRUE(squid.Ok()) << squid.Log();
  tvtest::TempDir dir;
  dir.Write("ca.pem", ca.Ca().CertPem);
  tvtest::ScopedEnv roots("SSL_CERT_FILE", dir.File("ca.pem").c_str());
  tvtest::ScopedEnv p("HTTPS_PROXY", squid.Url().c_str());
  tvtest::ScopedEnv n("NO_PROXY", nullptr);
  tvtest::ScopedEnv n2("no_proxy", nullptr);

  auto viaEnv = RunCo([&](Ex ex) { return Call(NewPlain(ex, std::nullopt), Get(https.Url("/env"))); });
  ASSERT_TRUE(viaEnv) << viaEnv.error().Text();
  EXPECT_NE(squid.AccessLog().find("CONNECT 127.0.0.1:" + std::to_string(https.Port())), std::string::npos);
}

}  // namespace
}  // namespace tv::caller
