#include <gtest/gtest.h>
#include <zlib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "net/http.hpp"
#include "net/net_test_util.hpp"
#include "net/test_server.hpp"
#include "support/peer.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tvtest::Get;
using tvtest::Reply;
using tvtest::RunCo;
using tvtest::SeenRequest;
using tvtest::TestServer;
using namespace std::chrono_literals;

using Ex = asio::any_io_executor;

struct Fetched {
  int status = 0;
  std::string body;
  bool uncompressed = false;
  Headers header;
};

// One request, body read whole.
asio::awaitable<Result<Fetched>> Fetch(std::shared_ptr<Client> c, Request req) {
  auto r = co_await c->Do(std::move(req));
  if (!r) co_return Fail(r.error());
  Fetched f;
  f.status = r->StatusCode;
  f.uncompressed = r->Uncompressed;
  f.header = r->Header;
  auto b = co_await r->ReadAll();
  if (!b) co_return Fail(b.error());
  f.body = std::move(*b);
  co_return f;
}

Result<Fetched> FetchOnce(ClientOptions opts, Request req) {
  return RunCo([&](Ex ex) { return Fetch(Client::New(ex, opts), req); });
}

TEST(HttpClientTest, SendsRequestAndReadsEveryBodyFraming) {
  TestServer srv([](const SeenRequest& r) {
    Reply rep;
    rep.Pieces = {"hel", "lo ", r.Body};
    if (r.Target == "/chunked") rep.Mode = Reply::Framing::Chunked;
    if (r.Target == "/close") rep.Mode = Reply::Framing::UntilClose;
    rep.Headers = {{"X-Seen", r.Method}};
    return rep;
  });
  for (std::string path : {"/length", "/chunked", "/close"}) {
    SCOPED_TRACE(path);
    auto req = Get(srv.Url(path));
    req.Method = "POST";
    req.Body = "world";
    req.Header.set("X-Custom", "v1");
    auto f = FetchOnce({}, req);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->status, 200);
    EXPECT_EQ(f->body, "hello world");
    EXPECT_EQ(f->header["X-Seen"], "POST");
  }
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header["Host"], "127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_EQ(seen[0].Header["X-Custom"], "v1");
  EXPECT_EQ(seen[0].Header["Content-Length"], "5");
  EXPECT_EQ(seen[0].Body, "world");
}

// The requests one after the other on one client, bodies read whole.
asio::awaitable<Result<std::vector<std::string>>> FetchBodies(std::shared_ptr<Client> c, std::vector<Request> reqs) {
  std::vector<std::string> bodies;
  for (auto& req : reqs) {
    auto f = co_await Fetch(c, std::move(req));
    if (!f) co_return Fail(f.error());
    bodies.push_back(std::move(f->body));
  }
  co_return bodies;
}

// Over TLS a small body comes in a record right behind the head's and is
// read without waiting; a large one comes in many records, some only partly
// there when the client looks. Every framing, twice, the second time on the
// pooled connection.
TEST(HttpClientTest, TlsBodiesOfEveryFramingAndSizeArriveWhole) {
  tvtest::TestCA ca;
  auto server = ca.Server();
  std::string big(3 << 20, '\0');
  uint32_t x = 7;
  for (auto& ch : big) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  TestServer srv({.Tls = true, .Cert = &server}, [&big](const SeenRequest& r) {
    Reply rep;
    if (r.Target.starts_with("/big")) rep.Pieces = {big.substr(0, 1000), big.substr(1000)};
    else if (r.Target == "/echo") rep.Pieces = {r.Body};
    else rep.Pieces = {"hel", "lo"};
    if (r.Target.ends_with("chunked")) rep.Mode = Reply::Framing::Chunked;
    if (r.Target.ends_with("close")) rep.Mode = Reply::Framing::UntilClose;
    return rep;
  });
  ClientOptions opts;
  opts.Tls = tvtest::ClientTls(ca);
  for (std::string path : {"/length", "/chunked", "/close", "/big-length", "/big-chunked", "/big-close"}) {
    SCOPED_TRACE(path);
    auto got = RunCo([&](Ex ex) {
      return FetchBodies(Client::New(ex, opts), {Get(srv.Url(path)), Get(srv.Url(path))});
    });
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 2u);
    for (const auto& body : *got) {
      if (path.starts_with("/big")) {
        ASSERT_EQ(body.size(), big.size());
        EXPECT_TRUE(body == big);
      } else {
        EXPECT_EQ(body, "hello");
      }
    }
  }
  // A request body larger than the socket takes at once goes out whole,
  // twice over one connection.
  int before = srv.Connections();
  auto post = Get(srv.Url("/echo"));
  post.Method = "POST";
  post.Body = big;
  auto echoed = RunCo([&](Ex ex) { return FetchBodies(Client::New(ex, opts), {post, post}); });
  ASSERT_TRUE(echoed) << echoed.error().Text();
  ASSERT_EQ(echoed->size(), 2u);
  for (const auto& body : *echoed) EXPECT_TRUE(body == big);
  EXPECT_EQ(srv.Connections(), before + 1);
}

TEST(HttpClientTest, RejectsBadInputWithClearErrors) {
  struct Case {
    std::string url, method, headerName, headerValue, want;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", "GET", "", "", "unsupported protocol scheme \"ftp\""},
      {"http:///x", "GET", "", "", "no Host in request URL"},
      {"http://127.0.0.1:1/", "GE T", "", "", "invalid method"},
      {"http://127.0.0.1:1/", "GET", "X-Bad", "a\r\nInjected: 1", "invalid header field value"},
      {"http://127.0.0.1:1/", "GET", "Bad Name", "v", "invalid header field name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.method);
    auto req = Get(c.url);
    req.Method = c.method;
    if (!c.headerName.empty()) req.Header.set(c.headerName, c.headerValue);
    auto f = FetchOnce({}, req);
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().Text().find(c.want), std::string::npos) << f.error().Text();
  }
}

TEST(HttpClientTest, ConnectionRefusedNamesMethodUrlAndAddress) {
  int port = tvtest::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p";
  auto f = FetchOnce({}, Get(url));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(HttpClientTest, KeepAliveReusesOneConnectionOnlyAfterWholeBodies) {
  TestServer srv([](const SeenRequest& r) {
    Reply rep = Reply::Text(std::string(r.Target.size() * 1000, 'x'));
    if (r.Target == "/chunked") rep.Mode = Reply::Framing::Chunked;
    return rep;
  });
  auto conns = RunCo([&](Ex ex) -> asio::awaitable<std::vector<int>> {
    auto c = Client::New(ex, {});
    std::vector<int> out;
    for (std::string path : {"/a", "/chunked", "/bb", "/chunked"}) {
      auto f = co_await Fetch(c, Get(srv.Url(path)));
      EXPECT_TRUE(f) << f.error().Text();
      out.push_back(srv.Connections());
    }
    // A body dropped before its end takes its connection with it.
    {
      auto r = co_await c->Do(Get(srv.Url("/long-enough-path")));
      EXPECT_TRUE(r);
      char b[10];
      EXPECT_TRUE(co_await r->Body->Read(asio::buffer(b)));
      r->Body->Close();
    }
    auto f = co_await Fetch(c, Get(srv.Url("/after")));
    EXPECT_TRUE(f);
    out.push_back(srv.Connections());
    co_return out;
  });
  EXPECT_EQ(conns, (std::vector<int>{1, 1, 1, 1, 2}));
}

// This process's sockets connected to the port (client sides only).
int SocketsTo(int port) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      ++n;
    }
  }
  return n;
}

TEST(HttpClientTest, IdlePoolIsBoundedAndLetsGoOfWhatServersClosed) {
  TestServer a([](const SeenRequest&) { return Reply::Text("a"); });
  TestServer b([](const SeenRequest&) { return Reply::Text("b"); });
  TestServer c([](const SeenRequest&) { return Reply::Text("c"); });
  // Answers once with keep-alive, then closes its side a moment later.
  tvtest::Peer closing([](int fd) {
    tvtest::Peer::ReadUntil(fd, "\r\n\r\n");
    tvtest::Peer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nd");
    std::this_thread::sleep_for(100ms);
  });
  std::string closingUrl = "http://127.0.0.1:" + std::to_string(closing.port()) + "/";

  auto held = RunCo([&](Ex ex) -> asio::awaitable<std::vector<int>> {
    ClientOptions opts;
    opts.MaxIdleConns = 2;
    auto client = Client::New(ex, opts);
    std::vector<int> out;
    for (auto* s : {&a, &b, &c}) EXPECT_TRUE(co_await Fetch(client, Get(s->Url("/"))));
    // Two are kept; the third pushed out the one idle the longest.
    for (auto* s : {&a, &b, &c}) out.push_back(SocketsTo(s->Port()));
    client->CloseIdle();
    EXPECT_TRUE(co_await Fetch(client, Get(closingUrl)));
    asio::steady_timer t(ex, 1500ms);  // the server closes; the pool looks again after a second
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(co_await Fetch(client, Get(a.Url("/"))));
    out.push_back(SocketsTo(closing.port()));  // released, although nothing asked for it
    out.push_back(SocketsTo(a.Port()));
    co_return out;
  });
  EXPECT_EQ(held, (std::vector<int>{0, 1, 1, 0, 1}));
}

// Servers close keep-alive connections while no request comes: the pool
// lets go of them by itself instead of holding them half-closed until the
// next request, plain and TLS alike.
TEST(HttpClientTest, PoolLetsGoOfWhatServersClosedWhileNoRequestComes) {
  tvtest::TestCA ca;
  auto cert = ca.Server();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    TestServer keep({.Tls = tls, .Cert = &cert}, [](const SeenRequest&) { return Reply::Text("ok"); });
    TestServer srv({.Tls = tls, .Cert = &cert}, [](const SeenRequest&) {
      Reply rep = Reply::Text("ok");
      rep.CloseAfter = true;
      return rep;
    });
    ClientOptions opts;
    if (tls) opts.Tls = tvtest::ClientTls(ca);
    auto held = RunCo([&](Ex ex) -> asio::awaitable<std::vector<int>> {
      auto client = Client::New(ex, opts);
      // The pool has just been looked over when the connection to srv
      // comes back to it: after that only the idle check can find it closed.
      EXPECT_TRUE(co_await Fetch(client, Get(keep.Url("/"))));
      EXPECT_TRUE(co_await Fetch(client, Get(srv.Url("/"))));
      std::vector<int> out = {SocketsTo(srv.Port())};
      asio::steady_timer t(ex);
      for (int i = 0; i < 50 && SocketsTo(srv.Port()) > 0; ++i) {
        t.expires_after(100ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      out.push_back(SocketsTo(srv.Port()));
      co_return out;
    });
    EXPECT_EQ(held, (std::vector<int>{1, 0}));
  }
}

TEST(HttpClientTest, RetriesOnFreshConnectionWhenPooledOneWasClosed) {
  TestServer srv([](const SeenRequest& r) {
    Reply rep = Reply::Text("ok");
    rep.Headers = {{"Connection", "close"}};
    if (r.Target == "/keep") rep.Headers.clear();
    return rep;
  });
  auto r = RunCo([&](Ex ex) -> asio::awaitable<Result<Fetched>> {
    auto c = Client::New(ex, {});
    auto a = co_await Fetch(c, Get(srv.Url("/close")));
    if (!a) co_return a;
    co_return co_await Fetch(c, Get(srv.Url("/keep")));
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(srv.Connections(), 2);
}

// A TLS server drops a keep-alive connection right after answering. The
// next request gets through on a fresh connection and reaches the server
// once: an idempotent one may go out on the dropped connection first (a
// connection idle for a moment is reused unchecked) and be sent again; any
// other is never sent on a connection the server may have closed.
TEST(HttpClientTest, PooledTlsConnectionTheServerDroppedIsNotUsed) {
  tvtest::TestCA ca;
  auto server = ca.Server();
  TestServer srv({.Tls = true, .Cert = &server}, [](const SeenRequest& r) {
    Reply rep = Reply::Text("ok " + r.Method + " " + r.Body);
    rep.CloseAfter = r.Target == "/drop";
    return rep;
  });
  ClientOptions opts;
  opts.Tls = tvtest::ClientTls(ca);
  for (std::string method : {"GET", "PUT", "POST"}) {
    SCOPED_TRACE(method);
    size_t before = srv.Requests().size();
    int conns = srv.Connections();
    auto r = RunCo([&](Ex ex) -> asio::awaitable<Result<Fetched>> {
      auto c = Client::New(ex, opts);
      // Twice on one connection: the pool's sweep of closed connections
      // (at most once a second) runs after the first, not after the drop.
      for (auto path : {"/keep", "/drop"}) {
        auto a = co_await Fetch(c, Get(srv.Url(path)));
        if (!a) co_return a;
      }
      asio::steady_timer t(ex, 100ms);  // the server's close arrives
      co_await t.async_wait(asio::use_awaitable);
      auto req = Get(srv.Url("/next"));
      req.Method = method;
      if (method != "GET") req.Body = "data";
      co_return co_await Fetch(c, std::move(req));
    });
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, method == "GET" ? "ok GET " : "ok " + method + " data");
    EXPECT_EQ(srv.Connections() - conns, 2);
    auto seen = srv.Requests();
    ASSERT_EQ(seen.size() - before, 3u);
    EXPECT_EQ(seen[before].Conn, seen[before + 1].Conn);
    EXPECT_EQ(seen.back().Method, method);
    EXPECT_NE(seen.back().Conn, seen[before + 1].Conn);
  }
}

TEST(HttpClientTest, TlsPresentsClientCertificateAndVerifiesServer) {
  tvtest::TestCA ca;
  auto server = ca.Server();
  auto client = ca.Client("customer-7", "urn:dev:1");
  TestServer srv({.Tls = true, .Cert = &server, .ClientCa = &ca},
                 [](const SeenRequest& r) { return Reply::Text(r.ClientSubject); });

  ClientOptions with;
  with.Tls = tvtest::ClientTls(ca, &client);
  auto f = FetchOnce(with, Get(srv.Url("/")));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_NE(f->body.find("O=customer-7"), std::string::npos) << f->body;

  // The server insists on a certificate.
  ClientOptions without;
  without.Tls = tvtest::ClientTls(ca);
  EXPECT_FALSE(FetchOnce(without, Get(srv.Url("/"))));

  // A server from another CA is refused.
  tvtest::TestCA other;
  ClientOptions wrongRoots;
  wrongRoots.Tls = tvtest::ClientTls(other, &client);
  auto bad = FetchOnce(wrongRoots, Get(srv.Url("/")));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("tls: failed to verify certificate"), std::string::npos) << bad.error().Text();
}

TEST(HttpClientTest, VerifiesServerNameAndAddress) {
  tvtest::TestCA ca;
  struct Case {
    std::vector<std::string> dns, ips;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {{"localhost"}, {"127.0.0.1"}, "127.0.0.1", true},
      {{"localhost"}, {"127.0.0.1"}, "localhost", true},
      {{"example.test"}, {}, "127.0.0.1", false},  // no IP name
      {{"other.test"}, {"127.0.0.2"}, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.ok ? " ok" : " refused"));
    auto cert = ca.Server(c.dns, c.ips);
    TestServer srv({.Tls = true, .Cert = &cert}, [](const SeenRequest&) { return Reply::Text("hi"); });
    ClientOptions o;
    o.Tls = tvtest::ClientTls(ca);
    auto f = FetchOnce(o, Get("https://" + c.host + ":" + std::to_string(srv.Port()) + "/"));
    EXPECT_EQ(f.has_value(), c.ok) << (f ? "" : f.error().Text());
  }
}

TEST(HttpClientTest, DefaultRootsComeFromSslCertFile) {
  tvtest::TestCA ca;
  auto cert = ca.Server();
  TestServer srv({.Tls = true, .Cert = &cert}, [](const SeenRequest&) { return Reply::Text("trusted"); });
  tvtest::TempDir dir;
  dir.Write("ca.pem", ca.Ca().CertPem);
  {
    tvtest::ScopedEnv env("SSL_CERT_FILE", dir.File("ca.pem").c_str());
    auto f = FetchOnce({}, Get(srv.Url("/")));
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->body, "trusted");
  }
  tvtest::ScopedEnv env("SSL_CERT_FILE", "/nonexistent/ca.pem");
  EXPECT_FALSE(FetchOnce({}, Get(srv.Url("/"))));
}

TEST(HttpClientTest, GzipIsTransparentOnlyWhenTheClientDidNotAsk) {
  const std::string text = "data: one\n\ndata: two\n\n";
  auto gz = tvtest::GzipPieces({text});
  TestServer srv([&](const SeenRequest& r) {
    Reply rep;
    auto ae = r.Header.find(bhttp::field::accept_encoding);
    bool wantsGzip = ae != r.Header.end() && ae->value().find("gzip") != std::string::npos;
    if (wantsGzip && r.Target != "/plain") {
      rep.Pieces = gz;
      rep.Headers = {{"Content-Encoding", "gzip"}, {"X-AE", std::string(ae->value())}};
    } else {
      rep.Pieces = {text};
    }
    if (r.Target == "/chunked") rep.Mode = Reply::Framing::Chunked;
    return rep;
  });
  struct Case {
    std::string path, acceptEncoding;
    bool wantUncompressed;
    std::string wantBody, wantContentEncoding;
  };
  const Case cases[] = {
      {"/len", "", true, text, ""},
      {"/chunked", "", true, text, ""},
      {"/plain", "", false, text, ""},
      {"/len", "gzip", false, gz[0], "gzip"},
      {"/len", "identity", false, text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " AE=" + c.acceptEncoding);
    auto req = Get(srv.Url(c.path));
    if (!c.acceptEncoding.empty()) req.Header.set(bhttp::field::accept_encoding, c.acceptEncoding);
    auto f = FetchOnce({}, req);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->uncompressed, c.wantUncompressed);
    EXPECT_EQ(f->body, c.wantBody);
    EXPECT_EQ(std::string(f->header["Content-Encoding"]), c.wantContentEncoding);
    if (c.wantUncompressed) {
      EXPECT_EQ(f->header.count(bhttp::field::content_length), 0u);
    }
  }
  // Range and HEAD requests are not asked to be compressed.
  auto ranged = Get(srv.Url("/len"));
  ranged.Header.set(bhttp::field::range, "bytes=0-3");
  ASSERT_TRUE(FetchOnce({}, ranged));
  auto head = Get(srv.Url("/len"));
  head.Method = "HEAD";
  auto h = FetchOnce({}, head);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->body, "");
  auto seen = srv.Requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].Header.count(bhttp::field::accept_encoding), 0u);
  EXPECT_EQ(seen.back().Header.count(bhttp::field::accept_encoding), 0u);
}

// gzip of n zero bytes, made without holding them.
std::string GzipOfZeros(size_t n) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> zeros(1 << 20), buf(1 << 16);
  std::string out;
  for (size_t left = n;;) {
    size_t take = std::min(left, zeros.size());
    left -= take;
    zs.next_in = zeros.data();
    zs.avail_in = static_cast<uInt>(take);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&zs, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return out;
}

// An answer the client inflates itself is refused past a bound when it is
// read whole; one the caller asked compressed comes as it is.
TEST(HttpClientTest, InflatedAnswerPastTheBoundIsRefused) {
  TestServer srv([](const SeenRequest& r) {
    size_t n = std::stoul(r.Target.substr(r.Target.rfind('/') + 1));
    Reply rep = Reply::Text(GzipOfZeros(n));
    rep.Headers = {{"Content-Encoding", "gzip"}};
    if (r.Target.starts_with("/chunked")) rep.Mode = Reply::Framing::Chunked;
    return rep;
  });
  struct Case {
    std::string path;
    size_t bound;
    std::string acceptEncoding;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/len/1000", 1000, "", true},
      {"/len/1001", 1000, "", false},
      {"/chunked/1001", 1000, "", false},
      {"/len/100000", 1000, "gzip", true},  // the caller inflates, and bounds, itself
      {"/len/100000", 0, "", true},          // no bound
      // A bomb: a few hundred KiB that inflate past the default bound.
      {"/len/" + std::to_string(kMaxInflatedBody + 1), kMaxInflatedBody, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " bound " + std::to_string(c.bound));
    ClientOptions opts;
    opts.MaxInflatedBody = c.bound;
    auto req = Get(srv.Url(c.path));
    if (!c.acceptEncoding.empty()) req.Header.set(bhttp::field::accept_encoding, c.acceptEncoding);
    auto f = FetchOnce(opts, req);
    ASSERT_EQ(f.has_value(), c.ok) << (f ? "" : f.error().Text());
    if (!f) {
      EXPECT_EQ(f.error().Text(), "the answer is larger than " + std::to_string(c.bound) + " bytes once inflated");
    }
  }
}

TEST(HttpClientTest, CorruptGzipIsAnErrorNotACrash) {
  TestServer srv([](const SeenRequest&) {
    Reply rep = Reply::Text("\x1f\x8b this is not gzip at all");
    rep.Headers = {{"Content-Encoding", "gzip"}};
    return rep;
  });
  auto f = FetchOnce({}, Get(srv.Url("/")));
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Text().find("gzip"), std::string::npos) << f.error().Text();
}

// A header map holds values below 64 KiB. An answer with a longer field,
// in its head or in a chunked body's trailer, is a failed exchange at that
// stage, not an exception thrown out of the read.
TEST(HttpClientTest, FieldTooLongForAHeaderMapIsAnError) {
  struct Case {
    std::string name, answer;
    bool headOk;  // the head is read; the body fails
    bool bodyOk;
    bool proxy = false;  // the peer is a corporate proxy answering CONNECT
  };
  const std::string big(70000, 'a');
  const Case cases[] = {
      {"65000 in the head", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(65000, 'a') + "\r\nContent-Length: 2\r\n\r\nok",
       true, true},
      {"value in the head", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(65535, 'a') + "\r\nContent-Length: 0\r\n\r\n",
       false, false},
      {"name in the head", "HTTP/1.1 200 OK\r\n" + big + ": v\r\nContent-Length: 0\r\n\r\n", false, false},
      {"value in a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Big: " + big + "\r\n\r\n", true,
       false},
      {"value in a proxy's CONNECT answer", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n\r\n", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvtest::Peer peer([&](int fd) {
      tvtest::Peer::ReadUntil(fd, "\r\n\r\n");
      tvtest::Peer::Send(fd, c.answer);
    });
    auto got = RunCo([&](Ex ex) -> asio::awaitable<Result<std::pair<bool, bool>>> {
      std::string peerUrl = "http://127.0.0.1:" + std::to_string(peer.port());
      ClientOptions opts;
      if (c.proxy) {
        opts.Proxy = ProxySetting::Fixed(boost::urls::url(peerUrl));
      }
      // Built in a statement of its own: GCC 12 mishandles a ?: temporary in
      // an expression that also awaits.
      std::string url = c.proxy ? "https://127.0.0.1:1/" : peerUrl + "/";
      auto r = co_await Client::New(ex, opts)->Do(Get(url));
      if (!r) {
        EXPECT_NE(r.error().Text().find("header limit exceeded"), std::string::npos) << r.error().Text();
        co_return std::pair{false, false};
      }
      auto b = co_await r->ReadAll();
      if (!b) {
        EXPECT_NE(b.error().Text().find("header limit exceeded"), std::string::npos) << b.error().Text();
      }
      co_return std::pair{true, b.has_value()};
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, c.headOk);
    EXPECT_EQ(got->second, c.bodyOk);
  }
}

// Event streams are handed over as they arrive: a read returns what is
// there and does not wait for more. Cancelling the request ends a read
// that waits.
TEST(HttpClientTest, StreamsWithoutReadingAheadAndCancelsMidBody) {
  const std::string ev1 = "data: first\n\n";
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    TestServer srv([&](const SeenRequest&) {
      Reply rep;
      rep.Mode = Reply::Framing::Chunked;
      rep.Headers = {{"Content-Type", "text/event-stream"}};
      rep.Pieces = {ev1};
      if (gzip) {
        rep.Pieces = {tvtest::GzipPieces({ev1, "never sent"})[0]};
        rep.Headers.push_back({"Content-Encoding", "gzip"});
      }
      rep.Hang = true;
      return rep;
    });
    auto out = RunCo([&](Ex ex) -> asio::awaitable<std::pair<std::string, Error>> {
      auto c = Client::New(ex, {});
      auto req = Get(srv.Url("/events"));
      req.Ctx = Context::WithCancel(Context::Background());
      auto ctx = req.Ctx;
      auto r = co_await c->Do(std::move(req));
      if (!r) co_return std::pair{std::string(), r.error()};
      char buf[4096];
      auto n = co_await r->Body->Read(asio::buffer(buf));
      std::string first = n ? std::string(buf, *n) : "error: " + n.error().Text();
      asio::steady_timer t(ex, 50ms);
      t.async_wait([ctx](boost::system::error_code) { ctx->Cancel(); });
      auto m = co_await r->Body->Read(asio::buffer(buf));
      co_return std::pair{first, m ? Error::New("read returned data") : m.error()};
    });
    EXPECT_EQ(out.first, ev1);
    EXPECT_TRUE(out.second.Is(ErrorKind::Cancelled)) << out.second.Text();
  }
}

TEST(HttpClientTest, ResetMidBodyIsAConnectionReset) {
  TestServer srv([](const SeenRequest&) {
    Reply rep;
    rep.Pieces = {std::string(1000, 'a')};
    rep.Headers = {{"Content-Length", "5000"}};
    rep.Mode = Reply::Framing::UntilClose;  // our Content-Length stands
    rep.Reset = true;
    return rep;
  });
  auto f = FetchOnce({}, Get(srv.Url("/")));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrorKind::ConnReset)) << f.error().Text();
}

TEST(HttpClientTest, FollowsRedirectsUpToTheLimit) {
  // /r/N redirects to /r/N-1 (alternating absolute and relative
  // locations and the redirect statuses); /r/0 answers with the method
  // and body it got.
  TestServer srv([](const SeenRequest& r) {
    if (r.Target.starts_with("/r/")) {
      int n = std::stoi(r.Target.substr(3));
      if (n == 0) return Reply::Text(r.Method + ":" + r.Body + ":" + std::string(r.Header["Authorization"]));
      static const int codes[] = {301, 302, 303, 307, 308};
      return Reply::Redirect(codes[n % 5], (n % 2 ? "" : "/r/") + std::to_string(n - 1));
    }
    if (r.Target.starts_with("/status/")) {
      int code = std::stoi(r.Target.substr(8));
      return Reply::Redirect(code, "/r/0");
    }
    return Reply::Text("?", 404);
  });
  auto ok = FetchOnce({}, Get(srv.Url("/r/10")));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(srv.Requests().size(), 11u);

  auto tooMany = FetchOnce({}, Get(srv.Url("/r/11")));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Text(), "Get \"" + srv.Url("/r/0") + "\": stopped after 10 redirects");

  struct Case {
    int code;
    std::string method, want;
  };
  const Case cases[] = {
      {301, "POST", "GET::secret"}, {302, "POST", "GET::secret"}, {303, "PUT", "GET::secret"},
      {303, "HEAD", ""},            {307, "POST", "POST:body:secret"}, {308, "PUT", "PUT:body:secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.method);
    auto req = Get(srv.Url("/status/" + std::to_string(c.code)));
    req.Method = c.method;
    req.Body = c.method == "HEAD" ? "" : "body";
    req.Header.set(bhttp::field::authorization, "secret");
    auto f = FetchOnce({}, req);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->body, c.want);
  }
}

TEST(HttpClientTest, RedirectToAnotherHostDropsCredentials) {
  TestServer target([](const SeenRequest& r) {
    return Reply::Text("auth=" + std::string(r.Header["Authorization"]) + " cookie=" + std::string(r.Header["Cookie"]) +
                       " x=" + std::string(r.Header["X-Keep"]));
  });
  // 127.0.0.1 and localhost are different hosts to the client.
  std::string elsewhere = "http://localhost:" + std::to_string(target.Port()) + "/";
  TestServer origin([&](const SeenRequest&) { return Reply::Redirect(302, elsewhere); });
  auto req = Get(origin.Url("/"));
  req.Header.set(bhttp::field::authorization, "Bearer t");
  req.Header.set(bhttp::field::cookie, "c=1");
  req.Header.set("X-Keep", "yes");
  auto f = FetchOnce({}, req);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->body, "auth= cookie= x=yes");
}

TEST(HttpClientTest, WholeExchangeTimeout) {
  TestServer srv([](const SeenRequest&) {
    Reply rep;
    rep.Mode = Reply::Framing::Chunked;
    rep.Pieces = {"partial"};
    rep.Hang = true;
    return rep;
  });
  ClientOptions o;
  o.Timeout = 200ms;
  auto f = FetchOnce(o, Get(srv.Url("/")));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrorKind::Timeout)) << f.error().Text();
}

TEST(HttpClientTest, BasicProxyAuthorizationDecodesUserInfo) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://alice:p%40ss%3Aw0rd@proxy:3128", "Basic YWxpY2U6cEBzczp3MHJk"},  // alice:p@ss:w0rd
      {"http://bob@proxy:3128", "Basic Ym9iOg=="},                             // bob:
      {"http://proxy:3128", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(BasicProxyAuthorization(*boost::urls::parse_uri(c.url)), c.want);
  }
}

}  // namespace
}  // namespace tv::net

namespace tv::net {
namespace {

// A listener that accepts at the kernel level and never says a word: the
// TLS handshake waits until its time limit or the request's context ends.
TEST(HttpClientTest, SilentServerEndsByHandshakeTimeoutOrCancellation) {
  asio::io_context lioc;
  asio::ip::tcp::acceptor silent(lioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";

  ClientOptions timed;
  timed.TlsHandshakeTimeout = std::chrono::milliseconds(100);
  auto t = FetchOnce(timed, Get(url));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrorKind::Timeout)) << t.error().Text();
  EXPECT_NE(t.error().Text().find("TLS handshake timeout"), std::string::npos) << t.error().Text();

  auto c = RunCo([&](Ex ex) -> asio::awaitable<Result<Fetched>> {
    auto req = Get(url);
    req.Ctx = Context::WithTimeout(Context::Background(), ex, std::chrono::milliseconds(100));
    auto client = Client::New(ex, {});
    co_return co_await Fetch(client, req);
  });
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrorKind::Timeout)) << c.error().Text();
  EXPECT_NE(c.error().Text().find("context deadline exceeded"), std::string::npos) << c.error().Text();
}

}  // namespace
}  // namespace tv::net
