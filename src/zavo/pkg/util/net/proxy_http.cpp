// CONNECT through HTTP, HTTPS and NTLM-authenticating proxies.
#include <boost/asio/buffer.hpp>

#include <openssl/rand.h>

#include <charconv>
#include <cstring>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "net/dial.hpp"
#include "zavo/pkg/util/net/steps.hpp"

namespace tv::zavo::net {

namespace asio = boost::asio;

namespace {

// Bytes the proxy sent after its answer, handed out before the stream's own.
class PrefixedConn : public tv::Conn {
 public:
  PrefixedConn(tv::Conn::Ptr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override {
    if (pos_ < prefix_.size()) {
      std::size_t n = std::min(b.size(), prefix_.size() - pos_);
      std::memcpy(b.data(), prefix_.data() + pos_, n);
      pos_ += n;
      if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
      co_return n;
    }
    co_return co_await inner_->Read(b);
  }
  asio::awaitable<Status> Write(asio::const_buffer b) override { return inner_->Write(b); }
  void Close() override { inner_->Close(); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  tv::Conn::Ptr inner_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

struct ProxyResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Rest;  // bytes after the head (and the body, when one was read)

  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : Headers)
      if (Lower(k) == Lower(name)) return v;
    return {};
  }
};

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxHead = 64 * 1024;

// Reads one response head; with readBody, also a Content-Length body (so
// that the connection can carry a second request).
asio::awaitable<Result<ProxyResponse>> ReadResponse(tv::Conn& c, bool readBody) {
  std::string buf;
  std::size_t end = std::string::npos;
  char chunk[kReadChunk];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) co_return Fail("proxy response head too large");
    auto n = co_await c.Read(asio::buffer(chunk));
    if (!n) {
      if (n.error().Is(ErrorKind::EndOfStream)) co_return Fail("proxy closed the connection before answering: unexpected EOF", ErrorKind::EndOfStream);
      co_return Fail(std::move(n.error()));
    }
    buf.append(chunk, *n);
  }
  ProxyResponse r;
  std::string_view head(buf.data(), end);
  auto lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  // "HTTP/1.1 200 Connection established"
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ')
    co_return Fail(Sprintf("malformed HTTP response %q", status));
  auto code = status.substr(9, 3);
  int sc = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), sc);
  if (ec != std::errc() || p != code.data() + 3 || sc < 100 || (status.size() > 12 && status[12] != ' '))
    co_return Fail(Sprintf("malformed HTTP status code %q", code));
  r.Status = sc;
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) co_return Fail(Sprintf("malformed MIME header line: %s", line));
    r.Headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  r.Rest = buf.substr(end + 4);
  if (readBody && r.Status != 200) {
    // Content-Length body only; a proxy that answers without one ends the
    // connection anyway.
    auto cl = r.Get("Content-Length");
    std::size_t want = 0;
    if (!cl.empty()) {
      auto [q, e2] = std::from_chars(cl.data(), cl.data() + cl.size(), want);
      if (e2 != std::errc() || q != cl.data() + cl.size() || want > (1u << 20)) co_return Fail(Sprintf("bad Content-Length %q", cl));
    }
    while (r.Rest.size() < want) {
      auto n = co_await c.Read(asio::buffer(chunk));
      if (!n) co_return Fail(std::move(n.error()));
      r.Rest.append(chunk, *n);
    }
    r.Rest.erase(0, want);
  }
  co_return r;
}

std::string ConnectRequest(const std::string& target, std::string_view userAgent,
                           const std::optional<std::string>& proxyAuthorization) {
  std::string req = tv::net::StartConnectHead(target);
  req += "User-Agent: ";
  req += userAgent;
  req += "\r\n";
  if (proxyAuthorization) req += "Proxy-Authorization: " + *proxyAuthorization + "\r\n";
  req += "\r\n";
  return req;
}

tv::Conn::Ptr WithRest(tv::Conn::Ptr c, std::string rest) {
  if (rest.empty()) return c;
  return std::make_shared<PrefixedConn>(std::move(c), std::move(rest));
}

}  // namespace

asio::awaitable<Result<tv::Conn::Ptr>> HttpConnect(tv::Conn::Ptr c, std::string target, std::optional<ProxyAuth> auth) {
  std::optional<std::string> pa;
  if (auth) pa = "Basic " + Base64Encode(auth->Username + ":" + auth->Passwd);
  auto req = ConnectRequest(target, "Mozilla/5.0", pa);
  if (auto st = co_await c->Write(asio::buffer(req)); !st) co_return Fail(std::move(st.error()));
  auto r = co_await ReadResponse(*c, false);
  if (!r) co_return Fail(std::move(r.error()));
  if (r->Status != 200) co_return Fail(Sprintf("DialTcpByHttpProxy error, StatusCode [%d]", r->Status));
  co_return WithRest(c, std::move(r->Rest));
}

asio::awaitable<Result<tv::Conn::Ptr>> HttpsProxyConnect(tv::Conn::Ptr c, std::string proxyAddr, std::string target,
                                                         std::optional<ProxyAuth> auth, TLSConfigPtr proxyTls) {
  if (!proxyTls) {
    auto host = SplitHostPort(proxyAddr);
    auto t = NewClientTLSConfig("", "", "", host ? host->first : proxyAddr);
    if (!t) co_return Fail(Sprintf("TLS handshake with HTTPS proxy: %s", t.error().Text()));
    proxyTls = *t;
  }
  auto tlsConn = NewTLSClientConn(c, proxyTls);
  if (auto st = co_await TLSHandshake(*tlsConn); !st) {
    tlsConn->Close();
    co_return Fail(Sprintf("TLS handshake with HTTPS proxy: %s", st.error().Text()));
  }
  auto r = co_await HttpConnect(tlsConn, std::move(target), std::move(auth));
  if (!r) {
    tlsConn->Close();
    co_return Fail(std::move(r.error()));
  }
  co_return *r;
}

asio::awaitable<Result<tv::Conn::Ptr>> NtlmConnect(tv::Conn::Ptr c, std::string target, std::optional<ProxyAuth> auth) {
  // The HTTP layer's own user agent, not the browser one of the plain step.
  constexpr std::string_view kUA = "tolvane/" TOLVANE_VERSION;
  std::optional<std::string> pa;
  if (auth) pa = "Negotiate " + Base64Encode(ntlm::NegotiateMessage());
  auto req = ConnectRequest(target, kUA, pa);
  if (auto st = co_await c->Write(asio::buffer(req)); !st) co_return Fail(std::move(st.error()));
  auto r = co_await ReadResponse(*c, true);
  if (!r) co_return Fail(std::move(r.error()));
  if (auth && r->Status == 407) {
    auto challenge = r->Get("Proxy-Authenticate");
    if (challenge.starts_with("Negotiate ")) {
      auto raw = Base64Decode(Trim(std::string_view(challenge).substr(10)));
      if (!raw) co_return Fail(Sprintf("DialTcpByNTLMHttpProxy: bad challenge: %s", raw.error().Text()));
      auto ch = ntlm::ParseChallenge(*raw);
      if (!ch) co_return Fail(Sprintf("DialTcpByNTLMHttpProxy: bad challenge: %s", ch.error().Text()));
      std::array<unsigned char, 8> cc{};
      if (RAND_bytes(cc.data(), static_cast<int>(cc.size())) != 1) co_return Fail("DialTcpByNTLMHttpProxy: no random bytes");
      auto msg = ntlm::AuthenticateMessage(*ch, auth->Username, auth->Passwd, cc, ntlm::FileTimeNow());
      auto req2 = ConnectRequest(target, kUA, "Negotiate " + Base64Encode(msg));
      if (auto st = co_await c->Write(asio::buffer(req2)); !st) co_return Fail(std::move(st.error()));
      r = co_await ReadResponse(*c, false);
      if (!r) co_return Fail(std::move(r.error()));
    }
  }
  if (r->Status != 200) co_return Fail(Sprintf("DialTcpByNTLMHttpProxy error, StatusCode [%d]", r->Status));
  co_return WithRest(c, std::move(r->Rest));
}

}  // namespace tv::zavo::net
