// SOCKS version 5 (RFC 1928) with user name and password (RFC 1929).
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include <charconv>

#include "base/format.hpp"
#include "zavo/pkg/util/net/steps.hpp"

namespace tv::zavo::net {

namespace asio = boost::asio;

namespace {

// The views point at string literals, so they stay valid for as long as the program runs.
std::string_view ReplyText(unsigned char rep) {
  switch (rep) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code";
  }
}

}  // namespace

// Runs greeting, optional login and CONNECT in strict turn. Every answer is read at its exact
// length, so no tunnel byte is consumed and c itself can be returned without a wrapper. On failure
// c is not closed here.
asio::awaitable<Result<tv::Conn::Ptr>> Socks5Connect(tv::Conn::Ptr c, std::string target, std::optional<ProxyAuth> auth) {
  auto fail = [&](std::string_view why) { return Fail(Sprintf("socks connect tcp %s: %s", target, why)); };
  auto hp = SplitHostPort(target);
  // The target is checked before anything is written, so a malformed one costs no exchange with
  // the proxy.
  if (!hp) co_return fail(hp.error().Text());
  unsigned port = 0;
  {
    auto& ps = hp->second;
    auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    // The whole text must be a number: "80x" stops early at the x, an empty port gives an error
    // code, and "70000" parses but is out of range.
    if (ec != std::errc() || p != ps.data() + ps.size() || port > 65535) co_return fail("invalid port");
  }

  // Greeting: offer "no authentication", and user/password when we have them.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto st = co_await c->Write(asio::buffer(hello)); !st) co_return fail(st.error().Text());
  unsigned char sel[2];
  if (auto st = co_await ReadFull(*c, asio::buffer(sel)); !st) co_return fail(st.error().Text());
  if (sel[0] != 5) co_return fail(Sprintf("unexpected protocol version %d", int(sel[0])));
  // 0xFF is the proxy's way of refusing every method offered.
  if (sel[1] == 0xFF) co_return fail("no acceptable authentication methods");
  if (sel[1] == 2) {
    if (!auth) co_return fail("proxy asked for credentials that were not configured");
    // Each length travels in a single byte, hence the limit of 255. An empty password is allowed
    // and goes out as length 0.
    if (auth->Username.empty() || auth->Username.size() > 255 || auth->Passwd.size() > 255)
      co_return fail("invalid username/password");
    std::string req;
    // The login exchange has its own version number, 1, which the check of ar[0] below expects
    // back.
    req += '\x01';
    req += static_cast<char>(auth->Username.size());
    req += auth->Username;
    req += static_cast<char>(auth->Passwd.size());
    req += auth->Passwd;
    if (auto st = co_await c->Write(asio::buffer(req)); !st) co_return fail(st.error().Text());
    unsigned char ar[2];
    if (auto st = co_await ReadFull(*c, asio::buffer(ar)); !st) co_return fail(st.error().Text());
    if (ar[0] != 1) co_return fail("invalid username/password version");
    if (ar[1] != 0) co_return fail("username/password authentication failed");
  } else if (sel[1] != 0) {
    co_return fail(Sprintf("unsupported authentication method %d", int(sel[1])));
  }

  // CONNECT request.
  std::string req("\x05\x01\x00", 3);
  boost::system::error_code ec;
  // The error code overload does not throw. A host that is no address literal is sent by name,
  // which leaves resolving it to the proxy.
  auto ip = asio::ip::make_address(hp->first, ec);
  if (!ec && ip.is_v4()) {
    req += '\x01';
    auto b = ip.to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec && ip.is_v6()) {
    req += '\x04';
    auto b = ip.to_v6().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (hp->first.empty() || hp->first.size() > 255) co_return fail("invalid host name");
    req += '\x03';
    // A name goes out behind one length byte, while the two address forms have fixed sizes and
    // need none.
    req += static_cast<char>(hp->first.size());
    req += hp->first;
  }
  // The port goes high byte first: 443 is 0x01BB and is sent as 01 BB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  if (auto st = co_await c->Write(asio::buffer(req)); !st) co_return fail(st.error().Text());

  unsigned char rep[4];
  if (auto st = co_await ReadFull(*c, asio::buffer(rep)); !st) co_return fail(st.error().Text());
  if (rep[0] != 5) co_return fail(Sprintf("unexpected protocol version %d", int(rep[0])));
  if (rep[1] != 0) co_return fail(ReplyText(rep[1]));
  if (rep[2] != 0) co_return fail("non-zero reserved field");
  // Size of the bound address that ends the reply; it depends on the address type.
  std::size_t skip = 0;
  switch (rep[3]) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3: {
      unsigned char l;
      if (auto st = co_await ReadFull(*c, asio::buffer(&l, 1)); !st) co_return fail(st.error().Text());
      skip = l;
      break;
    }
    default: co_return fail(Sprintf("unknown address type %d", int(rep[3])));
  }
  // The bound address and its two port bytes are not used but must be read, or the caller would
  // take them for tunnel data. An IPv4 reply leaves 4 + 2 = 6 bytes here.
  std::string bound(skip + 2, '\0');
  if (auto st = co_await ReadFull(*c, asio::buffer(bound)); !st) co_return fail(st.error().Text());
  co_return c;
}

}  // namespace tv::zavo::net
