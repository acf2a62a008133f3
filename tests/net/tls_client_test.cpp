// The TLS client policy every outbound client shares: whichever of them
// connects, a server that speaks only TLS 1.1 and a server whose
// certificate names another host are refused. Real handshakes against an
// in-process server.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "base/log.hpp"
#include "bootstrap/bootstrap.hpp"
#include "net/http.hpp"
#include "support/certs.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/run_co.hpp"
#include "vouch-client/pkg/utils/http_client.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"
#include "vouch-client/pkg/utils/tls.hpp"
#include "zavo/pkg/util/net/dial.hpp"

namespace tv {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Answers every request on a connection whose handshake succeeded with a
// small JSON body, and counts those handshakes.
class PolicyServer {
 public:
  PolicyServer(const tvtest::CertKey& cert, bool tls11Only)
      : tls_(ssl::context::tls_server), acc_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(cert.CertPem));
    tls_.use_private_key(asio::buffer(cert.KeyPem), ssl::context::pem);
    if (tls11Only) {
      SSL_CTX* c = tls_.native_handle();
      SSL_CTX_set_min_proto_version(c, TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
      // RSA key exchange: no legacy signature the client would refuse on
      // its own, so only the version decides.
      SSL_CTX_set_cipher_list(c, "AES128-SHA:@SECLEVEL=0");
    }
    port_ = acc_.local_endpoint().port();
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~PolicyServer() {
    ioc_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  int Handshakes() const { return handshakes_; }
  // The server may finish its side a moment after the client.
  bool SawHandshake() const {
    for (int i = 0; i < 500 && handshakes_ == 0; ++i) std::this_thread::sleep_for(10ms);
    return handshakes_ == 1;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acc_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(ioc_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket s) {
    ssl::stream<tcp::socket> ts(std::move(s), tls_);
    boost::system::error_code ec;
    co_await ts.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++handshakes_;
    asio::streambuf head;
    co_await asio::async_read_until(ts, head, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string body = "{\"vouchToken\":\"t\",\"jwt\":\"t\"}";
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(ts, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::io_context ioc_;
  ssl::context tls_;
  tcp::acceptor acc_;
  int port_ = 0;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// One outbound client: connects to https://host:port as it would in the
// agent, presenting the client certificate; empty on success, else the
// error's text.
using Probe = std::function<std::string(const std::string& host, int port)>;

TEST(NetTlsClientPolicy, EveryClientRefusesOldTlsAndAWrongName) {
  tvtest::TestCA ca;
  tvtest::TempDir dir;
  dir.Write("ca.pem", ca.Ca().CertPem);
  auto client = ca.Client("customer-1", "urn:device:abc");
  dir.Write("bundle.pem", client.KeyPem + "\n" + client.CertPem + ca.Ca().CertPem);
  auto pair = vouch::LoadPemKeyPair(client.CertPem + ca.Ca().CertPem, client.KeyPem);
  ASSERT_TRUE(pair);
  // Every client trusts the system's roots (here: the test CA); none goes
  // through a proxy from the environment.
  tvtest::ScopedEnv roots("SSL_CERT_FILE", dir.File("ca.pem").c_str());
  tvtest::ScopedEnv p1("HTTPS_PROXY", nullptr), p2("https_proxy", nullptr);

  auto good = ca.Server({"localhost"}, {"127.0.0.1"});
  auto otherName = ca.Server({"other.example"}, {});
  tvtest::LeafOptions old;
  old.Dns = {"localhost"};
  old.Rsa = true;
  auto oldCert = ca.Issue(old);

  auto url = [](const std::string& host, int port) { return "https://" + host + ":" + std::to_string(port) + "/"; };
  struct User {
    std::string name;
    Probe probe;
  } users[] = {
      {"forwarding",
       [&](const std::string& host, int port) {
         return tvtest::RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
           auto tls = vouch::ClientTlsContext(*pair);
           if (!tls) co_return "context: " + tls.error().Text();
           net::ClientOptions opts;
           opts.Tls = *tls;
           auto c = net::Client::New(ex, opts);
           net::Request req;
           req.Method = "GET";
           req.Url = boost::urls::url(*boost::urls::parse_uri(url(host, port)));
           auto resp = co_await c->Do(std::move(req));
           if (!resp) co_return resp.error().Text();
           resp->Body->Close();
           co_return std::string();
         });
       }},
      {"credential service",
       [&](const std::string& host, int port) {
         return tvtest::RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
           auto c = vouch::NewHTTPClient(ex, *pair, 10s, false, 1, 0);
           auto a = co_await c->get(url(host, port));
           co_return a.Err ? a.Err->Text() : std::string();
         });
       }},
      {"bootstrap",
       [&](const std::string& host, int port) {
         return tvtest::RunCo([&](asio::any_io_executor) -> asio::awaitable<std::string> {
           bootstrap::NodeConf nc;
           nc.CustomerID = "customer-1";
           nc.ManagementHTTPSEndpoint = url(host, port);
           nc.NodePublicKeyPem = client.CertPem;
           nc.NodePrivateKeyPem = client.KeyPem;
           auto logger = std::make_shared<log::Logger>(log::MakeFdSink(2, false));
           auto b = bootstrap::NewBootstrapper(dir.File("config.env"), std::nullopt, logger, nc);
           auto t = co_await b.generateVouchToken(Context::Background());
           co_return t ? std::string() : t.error().Text();
         });
       }},
      {"tunnel",
       [&](const std::string& host, int port) {
         return tvtest::RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
           auto tls = zavo::net::NewClientTLSConfig(dir.File("bundle.pem"), dir.File("bundle.pem"), "", host);
           if (!tls) co_return "config: " + tls.error().Text();
           std::vector<zavo::net::DialOption> opts{zavo::net::WithTLSConfig(*tls)};
           auto c = co_await zavo::net::DialContext(Context::Background(), ex, "127.0.0.1:" + std::to_string(port), opts);
           if (!c) co_return c.error().Text();
           auto st = co_await zavo::net::TLSHandshake(**c);
           (*c)->Close();
           co_return st ? std::string() : st.error().Text();
         });
       }},
  };

  for (const auto& u : users) {
    SCOPED_TRACE(u.name);
    {
      PolicyServer s(good, false);
      EXPECT_EQ(u.probe("localhost", s.Port()), "");
      EXPECT_TRUE(s.SawHandshake());
    }
    {
      PolicyServer s(oldCert, true);
      auto err = u.probe("localhost", s.Port());
      EXPECT_NE(err, "");
      EXPECT_EQ(s.Handshakes(), 0) << err;
    }
    {
      PolicyServer s(otherName, false);
      auto err = u.probe("localhost", s.Port());
      EXPECT_NE(err, "");
      EXPECT_EQ(s.Handshakes(), 0) << err;
    }
  }
}

}  // namespace
}  // namespace tv
