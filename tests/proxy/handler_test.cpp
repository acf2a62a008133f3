#include <random>
#include <regex>

#include <zlib.h>

#include "proxy/fixture.hpp"

namespace {

using tvtest::ProxyFixture;
using tvtest::RawConn;
using tvtest::ScriptBody;
using tvtest::Upstream;

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: client.host\r\n" + extra + "\r\n";
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Inflates a whole gzip stream; fails the test on invalid or truncated data.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  inflateEnd(&zs);
  return out;
}

TEST_F(ProxyFixture, RoutesByPseudoHost) {
  struct Case {
    std::string name, request;
    bool cloud;
    std::string url, host;  // what goes upstream ("" host: the URL's)
  };
  const std::vector<Case> cases = {
      {"vouch pseudo-host keeps the client's Host", Get("http://tolvane-vouch/v1/x?a=1"), true,
       "https://vouch.mtls.test:8443/v1/x?a=1", "tolvane-vouch"},
      {"no host goes to vouch", Get("/v1/y"), true, "https://vouch.mtls.test:8443/v1/y", "client.host"},
      {"gdc", Get("http://tolvane-gdc/api"), true, "https://gdc.mtls.test:8443/api", ""},
      {"pseudo-host with a port is an ordinary host", Get("http://tolvane-gdc:80/api"), false,
       "https://tolvane-gdc:80/api", "tolvane-gdc:80"},
      {"other hosts pass unchanged", Get("http://example.test/p"), false, "https://example.test/p", "example.test"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    state_->SupportsCloudPlatform = tc.cloud;
    caller_->script.push_back(Upstream{200, {{"X-Up", "1"}}, {{"payload", nullptr}}});
    auto [head, body] = Roundtrip(tc.request);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(body, "payload");
    auto sent = caller_->Sent_();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(std::string(sent.back().req.Url.buffer()), tc.url);
    EXPECT_EQ(sent.back().req.Host, tc.host);
  }
}

TEST_F(ProxyFixture, RefusesCloudHostsWithoutCloudPlatform) {
  state_->SupportsCloudPlatform = false;
  for (std::string dc : {"GDC", "RDC"}) {
    std::string lower = dc == "GDC" ? "gdc" : "rdc";
    auto [head, body] = Roundtrip(Get("http://tolvane-" + lower + "/x"));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 403 Forbidden\r\n")) << head;
    EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_EQ(body, "Token does not support Ostrel Cloud Platform, cannot forward traffic to " + dc + ".\n");
  }
  EXPECT_TRUE(caller_->Sent_().empty());
}

TEST_F(ProxyFixture, PingIsAnsweredLocallyAndNotCounted) {
  for (std::string req : {Get("http://anything.test/ping"), Get("/ping"),
                          std::string("POST http://tolvane-gdc/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi")}) {
    auto [head, body] = Roundtrip(req);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
    EXPECT_EQ(body, "");
  }
  EXPECT_EQ(OpenedRequests(), 0);
  EXPECT_TRUE(caller_->Sent_().empty());
}

TEST(CanonicalHeaderKey, CapitalisesEachWordOfAValidNameAndLeavesOthersAlone) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-type", "Content-Type"},
      {"X-ABC-def", "X-Abc-Def"},
      {"x-1a", "X-1a"},
      {"-x--y", "-X--Y"},
      {"Already-Canonical", "Already-Canonical"},
      {"", ""},
      {"bad name", "bad name"},        // not a token: as it is
      {"x-\xc3\xa9t\xc3\xa9", "x-\xc3\xa9t\xc3\xa9"},  // bytes above 127: as they are
      {"a:b", "a:b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(tv::proxy::CanonicalHeaderKey(in), want) << in;
}

// The quick check must say what the rewrite does, for every length around
// the 16 bytes it looks at at once and every kind of byte.
TEST(CanonicalHeaderKey, IsCanonicalKeyAgreesWithTheRewrite) {
  const std::string bytes = "aZz-A09x-Q_.!~ :\x7f\x80\xff\t";
  std::mt19937 rng(20261217);
  for (int i = 0; i < 200000; ++i) {
    std::string key(rng() % 20, 'a');
    for (auto& c : key) c = bytes[rng() % (rng() % 3 == 0 ? bytes.size() : 8)];
    EXPECT_EQ(tv::proxy::IsCanonicalKey(key), tv::proxy::CanonicalHeaderKey(key) == key) << key;
  }
}

TEST_F(ProxyFixture, RemovesHopByHopHeaders) {
  caller_->script.push_back(Upstream{204, {{"connection", "close"}, {"x-multi", "a"}, {"X-Multi", "b"}}, {}});
  auto [head, body] = Roundtrip(
      "POST http://example.test/p HTTP/1.1\r\nHost: example.test\r\nConnection: keep-alive, X-Other\r\n"
      "Keep-Alive: 5\r\nProxy-Authorization: Basic c2VjcmV0\r\nProxy-Authenticate: x\r\nTe: trailers\r\n"
      "Trailers: X\r\nUpgrade: h2c\r\nX-Keep: yes\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 204 No Content\r\n")) << head;
  // Upstream answer headers are copied under their canonical names, values in order.
  EXPECT_NE(head.find("X-Multi: a\r\nX-Multi: b\r\n"), std::string::npos) << head;
  auto sent = caller_->Sent_();
  ASSERT_EQ(sent.size(), 1u);
  const auto& h = sent[0].req.Header;
  for (auto name : tv::proxy::hopHeaders) EXPECT_EQ(h.count(name), 0u) << name;
  EXPECT_EQ(h["X-Keep"], "yes");
  EXPECT_EQ(sent[0].req.Body, "body");
}

TEST_F(ProxyFixture, AnswersOnOneConnectionCarryOnlyTheirOwnBody) {
  // Each answer on a keep-alive connection carries its own header and body:
  // a shorter or empty answer shows nothing of an earlier one.
  const std::vector<std::string> bodies = {std::string(3000, 'a'), "bb", "", std::string(1500, 'c'), "d"};
  for (const auto& b : bodies)
    caller_->script.push_back(Upstream{200, {{"Content-Length", std::to_string(b.size())}}, {{b, nullptr}}});
  RawConn c(port_);
  for (const auto& b : bodies) {
    ASSERT_TRUE(c.Send(Get("http://example.test/p")));
    auto [head, body] = c.ReadResponse();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(b.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(body, b);
  }
}

TEST_F(ProxyFixture, AnswerHeaderKeepsItsOrderWithNamesMadeCanonical) {
  // Canonical names before, among and after ones that are not: each name is
  // rewritten where needed and every field stays in its place.
  const std::vector<std::vector<std::pair<std::string, std::string>>> headers = {
      {{"Server", "s"}, {"ETag", "\"1\""}, {"x-lower", "a"}, {"Accept-Ranges", "bytes"}, {"X-Multi", "1"},
       {"x-multi", "2"}},
      {{"etag", "\"2\""}, {"Server", "s"}},
      {{"Server", "s"}, {"X-Multi", "1"}},
  };
  const std::vector<std::string> want = {
      "Server: s\r\nEtag: \"1\"\r\nX-Lower: a\r\nAccept-Ranges: bytes\r\nX-Multi: 1\r\nX-Multi: 2\r\n",
      "Etag: \"2\"\r\nServer: s\r\n",
      "Server: s\r\nX-Multi: 1\r\n",
  };
  for (const auto& h : headers) caller_->script.push_back(Upstream{200, h, {{"ok", nullptr}}});
  RawConn c(port_);
  for (const auto& w : want) {
    ASSERT_TRUE(c.Send(Get("http://example.test/p")));
    auto [head, body] = c.ReadResponse();
    EXPECT_NE(head.find("\r\n" + w), std::string::npos) << head;
    EXPECT_EQ(body, "ok");
  }
}

TEST_F(ProxyFixture, RecentErrorsFollowAuthFailuresAndClearOnSuccess) {
  for (int i = 0; i < 12; ++i) {
    Upstream u;
    u.fail = tv::Error::New("no certificate " + std::to_string(i), tv::ErrorKind::Auth);
    caller_->script.push_back(u);
  }
  for (int i = 0; i < 12; ++i) {
    auto [head, body] = Roundtrip(Get("http://tolvane-vouch/x"));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << head;
    EXPECT_EQ(body, "error making the request to downstream server\n");
    EXPECT_EQ(AuthErrorCount(), std::min(i + 1, 10));
  }
  auto errs = handler_->Snapshot();
  ASSERT_EQ(errs.size(), 10u);
  EXPECT_TRUE(std::regex_match(errs.front(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: no certificate 2)")))
      << errs.front();
  EXPECT_TRUE(errs.back().ends_with(": no certificate 11"));

  // A transport failure is answered the same way but not recorded.
  Upstream down;
  down.fail = tv::Error::New("dial tcp: connection refused");
  caller_->script.push_back(down);
  EXPECT_EQ(Roundtrip(Get("http://tolvane-vouch/x")).second, "error making the request to downstream server\n");
  EXPECT_EQ(handler_->Snapshot().size(), 10u);

  caller_->script.push_back(Upstream{404, {}, {{"nope", nullptr}}});
  auto [head, body] = Roundtrip(Get("http://tolvane-vouch/x"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 404 Not Found\r\n")) << head;
  EXPECT_TRUE(handler_->Snapshot().empty());
  EXPECT_EQ(AuthErrorCount(), 0);
  EXPECT_EQ(OpenedRequests(), 14);
}

TEST_F(ProxyFixture, RdcAddressIsLookedUpOnceThenStored) {
  lookups_.push_back(std::string("mtls-api.rdc.test:9443"));
  caller_->script.push_back(Upstream{200, {}, {{"one", nullptr}}});
  caller_->script.push_back(Upstream{200, {}, {{"two", nullptr}}});
  EXPECT_EQ(Roundtrip(Get("http://tolvane-rdc/a")).second, "one");
  EXPECT_EQ(Roundtrip(Get("http://tolvane-rdc/b")).second, "two");
  ASSERT_EQ(lookupBases_.size(), 1u);
  EXPECT_EQ(lookupBases_[0], "https://vouch.mtls.test:8443");
  EXPECT_EQ(state_->RDCURL(), "mtls-api.rdc.test:9443");
  auto sent = caller_->Sent_();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::string(sent[1].req.Url.buffer()), "https://mtls-api.rdc.test:9443/b");
  EXPECT_EQ(sent[1].req.Host, "");
}

TEST_F(ProxyFixture, RdcLookupEndsWithTheRequest) {
  tvtest::LogCapture log(tv::log::Default());
  lookupDelay_ = std::chrono::seconds(60);  // a GDC that does not answer, and no HTTP timeout
  {
    RawConn c(port_);
    c.Send(Get("http://tolvane-rdc/a"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(log.WaitFor("Problem getting the RDC address from the GDC")) << log.Text();
  EXPECT_TRUE(caller_->Sent_().empty());
}

TEST_F(ProxyFixture, UnencodedTargetBytesArriveEscapedNotAltered) {
  caller_->script.push_back(Upstream{200, {}, {{"ok", nullptr}}});
  Roundtrip("GET http://example.test/p\xe4?f={\"a\":1}&x=a|b^c HTTP/1.1\r\nHost: example.test\r\n\r\n");
  auto sent = caller_->Sent_();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].req.Url.buffer()), "https://example.test/p%E4?f=%7B%22a%22:1%7D&x=a%7Cb%5Ec");
}

TEST_F(ProxyFixture, RdcLookupFailureAnswers500WithBothLines) {
  auto [head, body] = Roundtrip(Get("http://tolvane-rdc/a"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << head;
  EXPECT_EQ(body, "Problem getting the RDC address from the GDC\nCould not get RDC Domain\n");
  EXPECT_TRUE(caller_->Sent_().empty());
}

TEST_F(ProxyFixture, RdcUnauthorizedIsLookedUpAgainAndResentOnce) {
  state_->SetRDCURL("old.rdc.test");
  lookups_.push_back(std::string("new.rdc.test"));
  caller_->script.push_back(Upstream{401, {}, {{"stale", nullptr}}});
  caller_->script.push_back(Upstream{401, {}, {{"still unauthorized", nullptr}}});
  auto [head, body] = Roundtrip("PUT http://tolvane-rdc/r HTTP/1.1\r\nHost: tolvane-rdc\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << head;
  EXPECT_EQ(body, "still unauthorized");
  EXPECT_EQ(lookupBases_.size(), 1u);
  auto sent = caller_->Sent_();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::string(sent[0].req.Url.buffer()), "https://old.rdc.test/r");
  EXPECT_EQ(std::string(sent[1].req.Url.buffer()), "https://new.rdc.test/r");
  EXPECT_EQ(sent[1].req.Body, "abc");  // the body goes out again
  EXPECT_EQ(state_->RDCURL(), "new.rdc.test");
}

TEST_F(ProxyFixture, UpstreamBodyReadErrorAnswers500) {
  Upstream u{200, {{"Content-Length", "100"}}, {{"partial", nullptr}}};
  u.bodyEnd = tv::Error::New("unexpected EOF");
  caller_->script.push_back(u);
  auto [head, body] = Roundtrip(Get("http://example.test/"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 43\r\n"), std::string::npos) << head;
  EXPECT_EQ(body, "unexpected error reading the response body\n");
}

TEST_F(ProxyFixture, AnswerWithoutBodyIsNoWriteError) {
  tvtest::LogCapture log(tv::log::Default());
  caller_->script.push_back(Upstream{304, {{"ETag", "\"v1\""}}, {}});
  auto [head, body] = Roundtrip(Get("http://example.test/cached"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 304 Not Modified\r\n")) << head;
  EXPECT_EQ(body, "");
  EXPECT_EQ(log.Text().find("unexpected error"), std::string::npos) << log.Text();
}

TEST_F(ProxyFixture, ClientGoneMidAnswerIsLogged) {
  tvtest::LogCapture log(tv::log::Default());
  caller_->script.push_back(Upstream{200, {}, {{std::string(16 << 20, 'x'), nullptr}}});
  {
    RawConn c(port_);
    c.Send(Get("http://example.test/big"));
    EXPECT_TRUE(c.ReadSome().starts_with("HTTP/1.1 200 OK\r\n"));
    c.Reset();
  }
  EXPECT_TRUE(log.WaitFor("unexpected error writing the response bytes: ")) << log.Text();
}

TEST_F(ProxyFixture, EventStreamIsRelayedEventByEvent) {
  auto gate = tv::Context::Background();
  caller_->script.push_back(Upstream{200,
                                     {{"Content-Type", "text/event-stream"}},
                                     {{"data: 1\n\n", nullptr}, {"data: 2\n\ndata: 3\nincomplete", gate}},
                                     true});
  RawConn c(port_);
  c.Send(Get("http://tolvane-vouch/events"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  // The first event is here while the upstream still holds the rest.
  EXPECT_EQ(c.ReadUntil("data: 1\n\n\r\n"), "9\r\ndata: 1\n\n\r\n");
  gate->Cancel();
  // At the end, complete lines after the last blank line still go out; the
  // incomplete last line is dropped.
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "9\r\ndata: 2\n\n\r\n8\r\ndata: 3\n\r\n0\r\n\r\n");
  EXPECT_EQ(OpenedStream(), 1);
}

// An upstream that sends on and on without a line feed: the relay does not
// hold it all, it ends the stream and logs why.
TEST_F(ProxyFixture, EventStreamWithAnOverlongEventEndsWithALoggedError) {
  tvtest::LogCapture log(tv::log::Default());
  auto never = tv::Context::Background();
  std::vector<ScriptBody::Chunk> chunks = {{"data: 1\n\n", nullptr}};
  const std::string piece(64 << 10, 'x');
  for (size_t sent = 0; sent <= tv::proxy::kMaxEventBytes; sent += piece.size()) chunks.push_back({piece, nullptr});
  chunks.push_back({"\n\n", never});  // the upstream would go on
  caller_->script.push_back(Upstream{200, {{"Content-Type", "text/event-stream"}}, chunks, true});
  RawConn c(port_);
  c.Send(Get("http://tolvane-vouch/events"));
  c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "9\r\ndata: 1\n\n\r\n0\r\n\r\n");
  EXPECT_TRUE(log.WaitFor("found an error streaming sse events from the server")) << log.Text();
  EXPECT_NE(log.Text().find("an event of the stream is larger than 4194304 bytes"), std::string::npos) << log.Text();
}

TEST_F(ProxyFixture, EventStreamWithParametersIsReadWhole) {
  auto gate = tv::Context::Background();
  caller_->script.push_back(Upstream{200,
                                     {{"Content-Type", "text/event-stream; charset=utf-8"}},
                                     {{"data: 1\n\n", nullptr}, {"data: 2\n\n", gate}},
                                     true});
  RawConn c(port_);
  c.Send(Get("http://tolvane-vouch/events"));
  ::pollfd p{c.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "something was relayed before the upstream ended";
  gate->Cancel();
  auto [head, body] = c.ReadResponse();
  EXPECT_NE(head.find("Content-Length: 18\r\n"), std::string::npos) << head;
  EXPECT_EQ(body, "data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(OpenedStream(), 0);
}

TEST_F(ProxyFixture, GzipEventStreamIsRecompressedPerEvent) {
  const std::string events = "data: a\n\ndata: " + std::string(5000, 'b') + "\n\nid: 3\r\n\r\ndata: c\n\n";
  // Two gzip members, the second starting inside an event.
  std::string gz = Gzip(events.substr(0, 20)) + Gzip(events.substr(20));
  auto gate = tv::Context::Background();
  // The compressed bytes arrive in pieces; the end waits for the gate.
  std::vector<ScriptBody::Chunk> chunks;
  for (size_t i = 0; i + 1 < gz.size(); i += 7) chunks.push_back({gz.substr(i, std::min<size_t>(7, gz.size() - 1 - i)), nullptr});
  chunks.push_back({gz.substr(gz.size() - 1), gate});
  caller_->script.push_back(
      Upstream{200, {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "gzip"}}, chunks, false});
  RawConn c(port_);
  c.Send(Get("http://tolvane-vouch/events", "Accept-Encoding: gzip\r\n"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
  // Read chunks until the first event can be inflated, before the upstream ends.
  std::string so_far;
  std::string inflated;
  for (int i = 0; i < 20 && inflated.find("data: a\n\n") == std::string::npos; ++i) {
    std::string line = c.ReadUntil("\r\n");
    size_t n = std::stoul(line, nullptr, 16);
    so_far += c.ReadN(n);
    c.ReadN(2);
    z_stream zs{};
    inflateInit2(&zs, 16 + MAX_WBITS);
    std::string out(65536, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(so_far.data());
    zs.avail_in = static_cast<uInt>(so_far.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_SYNC_FLUSH);
    inflated = out.substr(0, zs.total_out);
    inflateEnd(&zs);
  }
  EXPECT_TRUE(inflated.starts_with("data: a\n\n")) << inflated.substr(0, 40);
  gate->Cancel();
  // The rest of the stream and the trailer.
  for (;;) {
    std::string line = c.ReadUntil("\r\n");
    size_t n = std::stoul(line, nullptr, 16);
    if (n == 0) break;
    so_far += c.ReadN(n);
    c.ReadN(2);
  }
  EXPECT_EQ(Gunzip(so_far), events);
}

TEST_F(ProxyFixture, ClientLeavingEndsTheStreamQuietly) {
  tvtest::LogCapture log(tv::log::Default());
  auto never = tv::Context::Background();
  caller_->script.push_back(
      Upstream{200, {{"Content-Type", "text/event-stream"}}, {{"data: 1\n\n", nullptr}, {"data: 2\n\n", never}}, true});
  {
    RawConn c(port_);
    c.Send(Get("http://tolvane-vouch/events"));
    c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(c.ReadUntil("data: 1\n\n\r\n"), "9\r\ndata: 1\n\n\r\n");
  }
  EXPECT_TRUE(log.WaitFor("the SSE stream terminated with message: \\\"context canceled\\\"")) << log.Text();
  EXPECT_EQ(log.Text().find("found an error streaming"), std::string::npos);
}

}  // namespace
