#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "net/http.hpp"
#include "net/net_test_util.hpp"
#include "net/proxy_env.hpp"
#include "net/test_server.hpp"
#include "support/squid.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tvtest::Get;
using tvtest::Reply;
using tvtest::RunCo;
using tvtest::SeenRequest;
using tvtest::TestServer;

using Ex = asio::any_io_executor;

Result<std::string> Body(ClientOptions opts, Request req) {
  return RunCo([&](Ex ex) -> asio::awaitable<Result<std::string>> {
    auto c = Client::New(ex, opts);
    auto r = co_await c->Do(std::move(req));
    if (!r) co_return Fail(r.error());
    auto b = co_await r->ReadAll();
    if (!b) co_return b;
    co_return std::to_string(r->StatusCode) + " " + *b;
  });
}

ClientOptions ViaProxy(const std::string& url, std::shared_ptr<asio::ssl::context> tls = nullptr) {
  ClientOptions o;
  o.Tls = std::move(tls);
  o.Proxy = ProxySetting::Fixed(*boost::urls::parse_uri(url));
  return o;
}

TEST(NoProxyTest, Exclusions) {
  struct Case {
    std::string noProxy, host, port;
    bool excluded;
  };
  const Case cases[] = {
      {"", "example.com", "443", false},
      {"*", "anything.test", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "notexample.com", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {"*.example.com", "api.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {"EXAMPLE.com", "Api.Example.COM", "443", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {"10.1.2.3", "10.1.2.3", "80", true},
      {"10.1.2.3", "10.1.2.4", "80", false},
      {"10.1.2.3:80", "10.1.2.3", "443", false},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"10.0.0.0/8", "ten.example", "443", false},
      {"::1", "::1", "443", true},
      {"[::1]:443", "::1", "443", true},
      {"fd00::/8", "fd12::1", "443", true},
      {"fd00::/8", "10.0.0.1", "443", false},
      {" a.test , b.test ", "b.test", "443", true},
      {"a.test,,", "c.test", "443", false},
      {"bad/cidr", "10.0.0.1", "443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("NO_PROXY=" + c.noProxy + " host=" + c.host + ":" + c.port);
    ProxyEnv env;
    env.NoProxy = c.noProxy;
    EXPECT_EQ(env.Excluded(c.host, c.port), c.excluded);
  }
}

TEST(RedactUrlTextTest, MasksThePasswordOnly) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"http://corp:secret@127.0.0.1:notaport", "http://corp:xxxxx@127.0.0.1:notaport"},
      {"http://corp:s%40cret@proxy:3128/", "http://corp:xxxxx@proxy:3128/"},
      {"http://user:pa/ss@corp:3128", "http://user:xxxxx@corp:3128"},  // an unencoded "/" in the password
      {"corp:secret@proxy:3128", "corp:xxxxx@proxy:3128"},             // no scheme
      {"http://corp@proxy:3128", "http://corp@proxy:3128"},            // a user without a password
      {"http://proxy:3128/a@b", "http://proxy:xxxxx@b"},  // an "@" further on: more is hidden, never less
      {"http://proxy:3128", "http://proxy:3128"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrlText(c.in), c.want) << c.in;
}

TEST(NoProxyTest, ChoosesTheVariableByScheme) {
  ProxyEnv env;
  env.HttpProxy = "http-proxy:3128";
  env.HttpsProxy = "http://user:pw@https-proxy:3129";
  env.NoProxy = "direct.test";
  auto https = env.ProxyFor(*boost::urls::parse_uri("https://svc.test/x"));
  ASSERT_TRUE(https && *https);
  EXPECT_EQ((*https)->buffer(), "http://user:pw@https-proxy:3129");
  auto http = env.ProxyFor(*boost::urls::parse_uri("http://svc.test/x"));
  ASSERT_TRUE(http) << http.error().Text();
  ASSERT_TRUE(*http);
  EXPECT_EQ((*http)->buffer(), "http://http-proxy:3128");
  auto direct = env.ProxyFor(*boost::urls::parse_uri("https://direct.test/x"));
  ASSERT_TRUE(direct);
  EXPECT_FALSE(*direct);
  env.HttpsProxy = "socks5://h:1080";
  auto bad = env.ProxyFor(*boost::urls::parse_uri("https://svc.test/x"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("unsupported proxy scheme"), std::string::npos);
}

class SquidTest : public ::testing::Test {
 protected:
  tvtest::TestCA ca;
  tvtest::CertKey cert = ca.Server();
  TestServer https{{.Tls = true, .Cert = &cert},
                   [](const SeenRequest& r) {
                     return Reply::Text("pa=" + std::string(r.Header["Proxy-Authorization"]));
                   }};
  TestServer http{[](const SeenRequest& r) { return Reply::Text("plain " + r.Target); }};
};

TEST_F(SquidTest, TunnelsHttpsWithDecodedBasicCredentials) {
  tvtest::Squid squid({.User = "alice", .Password = "p@ss:w%rd"});
  ASSERT_TRUE(squid.Ok()) << squid.Log();
  auto b = Body(ViaProxy(squid.UrlWithCredentials(), tvtest::ClientTls(ca)), Get(https.Url("/secure")));
  ASSERT_TRUE(b) << b.error().Text();
  // The credentials went to the proxy only, not inside the tunnel.
  EXPECT_EQ(*b, "200 pa=");
  auto log = squid.AccessLog();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(https.Port())), std::string::npos) << log;
  EXPECT_NE(log.find(" alice "), std::string::npos) << log;

  // Plain http goes to the proxy in absolute form, with the credentials.
  auto p = Body(ViaProxy(squid.UrlWithCredentials()), Get(http.Url("/x?y=1")));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, "200 plain /x?y=1");
  EXPECT_NE(squid.AccessLog().find("GET " + http.Url("/x")), std::string::npos);  // squid drops the query
}

TEST_F(SquidTest, RefusedTunnelNamesTheProxyAnswer) {
  tvtest::Squid squid({.User = "alice", .Password = "secret"});
  ASSERT_TRUE(squid.Ok()) << squid.Log();
  struct Case {
    std::string proxy;
  };
  const Case cases[] = {{squid.Url()}, {"http://alice:wrong@127.0.0.1:" + std::to_string(squid.Port())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto b = Body(ViaProxy(c.proxy, tvtest::ClientTls(ca)), Get(https.Url("/")));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(),
              "Get \"" + https.Url("/") + "\": proxyconnect tcp: 407 Proxy Authentication Required");
  }
  // For plain http the proxy's own answer is the response.
  auto p = Body(ViaProxy(squid.Url()), Get(http.Url("/")));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->starts_with("407 ")) << *p;
}

TEST_F(SquidTest, EnvironmentProxyHonoursNoProxy) {
  tvtest::Squid squid;
  ASSERT_TRUE(squid.Ok()) << squid.Log();
  tvtest::ScopedEnv a("HTTPS_PROXY", squid.Url().c_str());
  tvtest::ScopedEnv b("https_proxy", nullptr);
  tvtest::ScopedEnv c("HTTP_PROXY", nullptr);
  tvtest::ScopedEnv d("http_proxy", nullptr);
  tvtest::ScopedEnv e("no_proxy", nullptr);
  ClientOptions o;
  o.Tls = tvtest::ClientTls(ca);
  o.Proxy.mode = ProxySetting::Mode::FromEnvironment;
  {
    tvtest::ScopedEnv n("NO_PROXY", nullptr);
    ASSERT_TRUE(Body(o, Get(https.Url("/via"))));
    ASSERT_TRUE(Body(o, Get(http.Url("/direct-no-http-proxy"))));
  }
  {
    tvtest::ScopedEnv n("NO_PROXY", "example.test,127.0.0.0/8");
    ASSERT_TRUE(Body(o, Get(https.Url("/excluded"))));
  }
  auto log = squid.AccessLog();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(https.Port())), std::string::npos) << log;
  EXPECT_EQ(log.find("CONNECT", log.find("CONNECT") + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("direct-no-http-proxy"), std::string::npos) << log;
}

}  // namespace
}  // namespace tv::net
