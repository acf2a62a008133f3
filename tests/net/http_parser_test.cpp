#include "net/http_parser.hpp"

#include "parser_reference.hpp"

#include <cctype>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

namespace tv::net {
namespace {

using namespace tv::net::testing;

// Requests or answers that are mostly well formed, then a few bytes
// changed: the cases where two parsers are likeliest to part.
std::string MakeMessage(std::mt19937& rng, bool request) {
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  std::string body;
  for (size_t i = rng() % 40; i > 0; --i) body += static_cast<char>('a' + rng() % 26);
  std::string len = std::to_string(body.size());
  std::string version =
      chance(90) ? pick({"HTTP/1.1", "HTTP/1.0"}) : pick({"HTTP/1.2", "HTTP/2.0", "HTTP/0.9", "HTTX/1.1"});
  std::string s;
  if (request) {
    s = chance(90) ? pick({"GET", "GET", "POST", "HEAD", "CONNECT", "PUT", "M-SEARCH"}) : pick({"", "G(T", "GE\tT"});
    s += ' ';
    s += chance(90) ? pick({"/", "/k1?x=1&y=%20", "http://tolvane-vouch/k1", "example.com:443", "*", "/caf\xc3\xa9"})
                    : pick({"", "/a\x7f", "/a\x01b"});
    s += ' ' + version + (chance(95) ? "" : "x");
  } else {
    s = version + ' ';
    s += chance(90) ? pick({"200", "200", "404", "204", "304", "100", "101", "199"}) : pick({"20x", "2000"});
    s += chance(90) ? pick({" OK", " ", " Not \tFound", " caf\xc3\xa9"}) : pick({"", " bad\x01", " \x7f"});
  }
  s += "\r\n";
  std::vector<std::string> pool = {
      "Content-Length: " + len,
      "Content-Length: " + len,
      "Content-Length: " + len + ", " + len,
      "Content-Length: " + len + ",",
      "content-length:" + len + " ",
      "Content-Length: 3, 4",
      "Content-Length: ",
      "Content-Length: 1x",
      "Content-Length: 99999999999999999999999",
      "Transfer-Encoding: chunked",
      "Transfer-Encoding: chunked",
      "Transfer-Encoding: gzip, chunked",
      "Transfer-Encoding: chunked, gzip",
      "Transfer-Encoding: chunked, chunked",
      "Transfer-Encoding: gzip chunked",
      "Transfer-Encoding: chunked;q=1",
      "Transfer-Encoding: ,Chunked ,",
      "Connection: close",
      "Connection: keep-alive",
      "Connection: Keep-Alive, Upgrade",
      "Connection: a b",
      "Connection: ,close,",
      "Proxy-Connection: close",
      "Host: tolvane-vouch",
      "Expect: 100-continue",
      "User-Agent: curl/7.88.1",
      "Server: nginx/1.22.1",
      "Date: Thu, 17 Dec 2026 16:00:00 GMT",
      "ETag: \"5f3a-4b0\"",
      "Set-Cookie: a=b",
      "Vary: Accept",
      "Cache-Control: no-cache",
      "Last-Modified: Thu, 17 Dec 2026 15:00:00 GMT",
      "Accept-Ranges: bytes",
      "Content-Type: text/plain",
      "Content-Encoding: gzip",
      "Data: near Date",
      "Content-Lengtg: 1",
      "Transfer-Encodinh: chunked",
      "Content_Length: 2",
      "X-A: v",
      "X-A:   spaced   ",
      "x-a:\t tab\t",
      "X-Fold: a\r\n b\r\n\tc",
      "X-Fold:\r\n  b",
      "X-Fold: a\r\n \r\n b",
      "X-Empty:",
      "X-High: caf\xc3\xa9",
      "X-Bad\x01: x",
      "X-Del: v\x7f",
      "X-Lf: a\nb",
      ": no name",
      "X Sp: v",
  };
  bool chunked = false;
  for (size_t i = rng() % 7; i > 0; --i) {
    std::string f = pick(pool);
    if (chance(20))  // names in any case
      for (size_t k = 0; k < f.size() && f[k] != ':'; ++k)
        if (std::isalpha(static_cast<unsigned char>(f[k])) && chance(50)) f[k] ^= 0x20;
    chunked = chunked || f.find("chunked") != std::string::npos || f.find("Chunked") != std::string::npos;
    s += f + "\r\n";
  }
  s += "\r\n";
  if (chunked && chance(80)) {
    size_t i = 0;
    while (i < body.size()) {
      size_t n = 1 + rng() % (body.size() - i);
      char hex[20];
      std::snprintf(hex, sizeof hex, chance(20) ? "%zX" : "%zx", n);
      s += (chance(10) ? "00" : "") + std::string(hex);
      if (chance(20)) s += pick({";a", ";a=b", " ; a = \"q\\\"x\"", ";a=", " x", ";;", ";a=\"unterminated"});
      s += "\r\n" + body.substr(i, n) + "\r\n";
      i += n;
    }
    s += "0";
    if (chance(10)) s += ";end";
    s += "\r\n";
    for (size_t k = rng() % 3; k > 0; --k)
      s += pick({"X-Trailer: 1", "Content-Length: 5", "Connection: close", "X-T:\r\n folded"}) + "\r\n";
    s += "\r\n";
  } else {
    s += body;
  }
  if (chance(30)) s += pick({"HTTP/1.1 200 OK\r\n", "extra", "\r\n"});
  static const char kBytes[] = "\r\n :;,\"\t0aA\x7f\x80-\\";
  for (size_t m = chance(50) ? rng() % 3 : 0; m > 0 && !s.empty(); --m) {
    size_t at = rng() % s.size();
    char c = kBytes[rng() % (sizeof kBytes - 1)];
    if (chance(20)) c = '\0';
    switch (rng() % 3) {
      case 0: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      case 1: s.erase(at, 1); break;
      default: s[at] = c; break;
    }
  }
  return s;
}

template <bool IsRequest>
void CompareWithBeast(std::uint32_t seed) {
  std::mt19937 rng(seed);
  int mismatches = 0;
  for (int i = 0; i < 40000 && mismatches < 5; ++i) {
    std::string input = MakeMessage(rng, IsRequest);
    std::vector<size_t> cuts;  // none: the whole message in one read
    if (rng() % 2) {
      for (size_t k = rng() % 6; k > 0; --k) cuts.push_back(rng() % (input.size() + 1));
      std::sort(cuts.begin(), cuts.end());
    }
    bool eof = rng() % 2;
    bool skip = rng() % 10 == 0;
    size_t bodyChunk = 1 + rng() % 50;

    auto [want, got] = DriveBoth<IsRequest>(input, cuts, eof, skip, bodyChunk);
    if (!Agree(want, got, !cuts.empty())) {
      ++mismatches;
      ADD_FAILURE() << "message \"" << Escape(input) << "\" skip=" << skip << " eof=" << eof
                    << " cuts=" << cuts.size() << "\n want " << want << "\n got  " << got;
    }
  }
}

// The parser reads every message as Beast's parser does: the same start
// line, fields, body, framing and connection reuse, or the same error,
// however the bytes are cut into reads.
TEST(HttpParserTest, AgreesWithBeastOnGeneratedAnswers) { CompareWithBeast<false>(20261217); }
TEST(HttpParserTest, AgreesWithBeastOnGeneratedRequests) { CompareWithBeast<true>(20261218); }

// A request's body goes to the string it is given, in whatever pieces it
// arrives, chunked or not.
TEST(HttpParserTest, AppendsARequestBodyToItsString) {
  for (std::string input : {std::string("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world"),
                            std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")}) {
    RequestParser p;
    std::string body;
    p.body_to(&body);
    std::vector<size_t> cuts;
    for (size_t at = 7; at < input.size(); at += 7) cuts.push_back(at);
    Outcome o = Drive(p, input, cuts, false, 1);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.done);
    EXPECT_EQ(body, "hello world");
  }
}

// The server keeps a request's Host apart from its other fields.
TEST(HttpParserTest, TakesTheFirstHostAside) {
  const std::string input =
      "GET / HTTP/1.1\r\nhost: first.example:8080\r\nAccept: */*\r\nHost: second.example\r\n"
      "X-Folded: a\r\n b\r\n\r\n";
  RequestParser p;
  std::string host;
  p.host_to(&host);
  Outcome o = Drive(p, input, {9, 30, 60}, false, 1);
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.done);
  EXPECT_EQ(host, "first.example:8080");
  EXPECT_EQ(p.header().count(boost::beast::http::field::host), 0u);
  EXPECT_EQ(p.header()["Accept"], "*/*");
  EXPECT_EQ(p.header()["X-Folded"], "a b");
}

struct LimitCase {
  const char* what;
  std::string input;
  size_t piece;  // bytes per read
  std::uint32_t headerLimit;
  const char* error;  // "" for none
};

TEST(HttpParserTest, LimitsHeadsAndFields) {
  std::string manyFields = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 100; ++i) manyFields += "X-Field-" + std::to_string(i) + ": " + std::string(80, 'v') + "\r\n";
  manyFields += "Content-Length: 0\r\n\r\n";
  const std::string bigValue = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(65535, 'v') + "\r\n\r\n";
  const std::string longFold = "HTTP/1.1 200 OK\r\nX-Fold: a\r\n " + std::string(4096, 'v') + "\r\n\r\n";
  const std::vector<LimitCase> cases = {
      {"a head within the limit", manyFields, 50, 1 << 20, ""},
      // A head bigger than the limit fails whether it comes in one read or
      // in many small ones, each well below the limit.
      {"a big head at once", manyFields, manyFields.size(), 4096, "header limit exceeded"},
      {"a big head in small reads", manyFields, 50, 4096, "header limit exceeded"},
      {"a value a header map cannot hold", bigValue, 4096, 1 << 20, "header limit exceeded"},
      {"a folded value over 4 KiB", longFold, 4096, 1 << 20, "header limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseParser p;
    p.header_limit(c.headerLimit);
    std::vector<size_t> cuts;
    for (size_t at = c.piece; at < c.input.size(); at += c.piece) cuts.push_back(at);
    Outcome o = Drive(p, c.input, cuts, true, 64);
    EXPECT_EQ(o.error, c.error);
    if (!*c.error) {
      EXPECT_TRUE(o.done);
      EXPECT_EQ(o.fields.size(), 101u);
    }
  }
}

}  // namespace
}  // namespace tv::net
