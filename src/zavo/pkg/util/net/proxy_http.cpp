// CONNECT through HTTP, HTTPS and NTLM-authenticating proxies.
#include <boost/asio/buffer.hpp>

#include <openssl/rand.h>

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
  // A call serves either the prefix or the stream, not both. With a 10-byte prefix and a 4-byte
  // buffer, successive reads return 4, 4 and 2 bytes, and the next one goes to inner_.
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override {
    if (pos_ < prefix_.size()) {
      std::size_t n = std::min(b.size(), prefix_.size() - pos_);
      std::memcpy(b.data(), prefix_.data() + pos_, n);
      pos_ += n;
      // Once everything is handed out the storage is given up. With pos_ back at 0 and the string
      // empty, the test above stays false and later reads go straight to inner_.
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
  // Bytes of prefix_ already handed out; it stays below prefix_.size() while any are left.
  std::size_t pos_ = 0;
};

// The proxy's answer, read from c by net's CONNECT reader.
asio::awaitable<Result<tv::net::ConnectAnswer>> ReadAnswer(tv::Conn& c, bool dropBody) {
  // The lambda holds c by reference, so the caller has to keep the connection alive until this
  // coroutine finishes.
  tv::net::ReadSomeFunc read = [&c](asio::mutable_buffer b) { return c.Read(b); };
  co_return co_await tv::net::ReadConnectAnswer(read, dropBody);
}

// The request of both steps: Host, User-Agent, then Proxy-Authorization
// when there is one.
std::string ConnectRequest(const std::string& target, std::string_view userAgent,
                           const std::optional<std::string>& proxyAuthorization) {
  // Missing credentials are passed on as an empty value.
  return tv::net::ConnectRequest(target, {{"User-Agent", userAgent},
                                          {"Proxy-Authorization", proxyAuthorization ? *proxyAuthorization : ""}});
}

// Keeps early tunnel bytes from being lost. A server that speaks first may have its greeting
// arrive in the same read as the proxy's answer, and those bytes can no longer be read from c.
tv::Conn::Ptr WithRest(tv::Conn::Ptr c, std::string rest) {
  if (rest.empty()) return c;
  return std::make_shared<PrefixedConn>(std::move(c), std::move(rest));
}

}  // namespace

// One request and one answer. On failure c is left open, so closing it is up to the caller, as
// HttpsProxyConnect does below.
asio::awaitable<Result<tv::Conn::Ptr>> HttpConnect(tv::Conn::Ptr c, std::string target, std::optional<ProxyAuth> auth) {
  std::optional<std::string> pa;
  // User "a" with password "b" becomes "a:b" and is sent as "Basic YTpi".
  if (auth) pa = "Basic " + Base64Encode(auth->Username + ":" + auth->Passwd);
  auto req = ConnectRequest(target, "Mozilla/5.0", pa);
  if (auto st = co_await c->Write(asio::buffer(req)); !st) co_return Fail(std::move(st.error()));
  auto r = co_await ReadAnswer(*c, false);
  if (!r) co_return Fail(std::move(r.error()));
  // Only 200 opens the tunnel. A 407 ends here too, since the credentials already went out with
  // the only request.
  if (r->Status != 200) co_return Fail(Sprintf("DialTcpByHttpProxy error, StatusCode [%d]", r->Status));
  co_return WithRest(c, std::move(r->Rest));
}

// Puts TLS on c first and then runs the plain HTTP step inside it, so the request and its
// credentials travel encrypted. The returned Conn is the TLS one, or a wrapper around it, and not
// c.
asio::awaitable<Result<tv::Conn::Ptr>> HttpsProxyConnect(tv::Conn::Ptr c, std::string proxyAddr, std::string target,
                                                         std::optional<ProxyAuth> auth, TLSConfigPtr proxyTls) {
  if (!proxyTls) {
    auto host = SplitHostPort(proxyAddr);
    // Without settings from the caller, the certificate is checked against the proxy's own host
    // name, not the target's. An address that does not split into host and port is used whole.
    auto t = NewClientTLSConfig("", "", "", host ? host->first : proxyAddr);
    if (!t) co_return Fail(Sprintf("TLS handshake with HTTPS proxy: %s", t.error().Text()));
    proxyTls = *t;
  }
  auto tlsConn = NewTLSClientConn(c, proxyTls);
  if (auto st = co_await TLSHandshake(*tlsConn); !st) {
    // Closing the TLS connection closes c beneath it as well.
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

// NTLM authenticates the connection rather than a single request, so both rounds must run on the
// same c. The first round offers NTLM, a 407 brings the challenge, and the second round answers
// it.
asio::awaitable<Result<tv::Conn::Ptr>> NtlmConnect(tv::Conn::Ptr c, std::string target, std::optional<ProxyAuth> auth) {
  // The HTTP layer's own user agent, not the browser one of the plain step.
  constexpr std::string_view kUA = "tolvane/" TOLVANE_VERSION;
  std::optional<std::string> pa;
  // The opening message is built without the user name or password; those are used only once the
  // challenge has arrived.
  if (auth) pa = "Negotiate " + Base64Encode(ntlm::NegotiateMessage());
  auto req = ConnectRequest(target, kUA, pa);
  if (auto st = co_await c->Write(asio::buffer(req)); !st) co_return Fail(std::move(st.error()));
  // The body of a 407 has to be dropped here. The next answer comes over the same connection, and
  // leftover body bytes would be taken for its status line.
  auto r = co_await ReadAnswer(*c, true);
  if (!r) co_return Fail(std::move(r.error()));
  // Without credentials there is nothing to answer with, so a 407 falls through to the status
  // check below and becomes an error.
  if (auth && r->Status == 407) {
    std::string challenge(r->Header["Proxy-Authenticate"]);
    // The prefix is 10 characters with its space, which is what substr(10) cuts off. For another
    // scheme r keeps its 407 and fails below.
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
      // Replaces the first answer, so the check for 200 and the handling of Rest below serve both
      // the one-round and the two-round case.
      r = co_await ReadAnswer(*c, false);
      if (!r) co_return Fail(std::move(r.error()));
    }
  }
  if (r->Status != 200) co_return Fail(Sprintf("DialTcpByNTLMHttpProxy error, StatusCode [%d]", r->Status));
  co_return WithRest(c, std::move(r->Rest));
}

}  // namespace tv::zavo::net
