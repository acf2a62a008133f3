// The pieces of a CONNECT request to a proxy, shared by the proxy dialers
// (the tunnel's too).
#include "base/strings.hpp"
#include "net/dial.hpp"

namespace tv::net {

std::string BasicProxyAuthorization(const boost::urls::url_view& proxy) {
  if (!proxy.has_userinfo()) return {};
  return "Basic " + Base64Encode(proxy.user() + ":" + proxy.password());
}

std::string StartConnectHead(std::string_view authority) {
  std::string head;
  head.reserve(2 * authority.size() + 64);
  head += "CONNECT ";
  head += authority;
  head += " HTTP/1.1\r\nHost: ";
  head += authority;
  head += "\r\n";
  return head;
}

}  // namespace tv::net
