/*
 * Decides which proxy, if any, a request goes through, and reads proxy addresses given as text.
 * FromEnvironment only stores the raw values; ProxyFor picks one by the target's scheme, asks
 * Excluded about the target, and parses the value only then, so a malformed address shows up when
 * a request needs it. ReadProxySetting runs a single configured value through the same
 * ParseProxyUrl. In both, an empty optional means no proxy, which is distinct from an error.
 */
#include "net/proxy_env.hpp"
#include "net/http.hpp"

#include "base/format.hpp"
#include "base/strings.hpp"

#include <cctype>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

namespace tv::net {

namespace {

// A variable that is set but empty counts as unset, so the lower-case name is still tried; when
// both hold text, the upper-case one wins.
std::string GetEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

std::optional<boost::asio::ip::address> ParseIp(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  return a;
}

// Splits "host:port", "[v6]:port", "[v6]" or "host"; a bare IPv6 address
// has no port.
void SplitHostPort(std::string_view in, std::string_view& host, std::string_view& port) {
  // Both results are views into in, so they live only as long as its text. These defaults, all
  // host and no port, stand when no rule below applies.
  host = in;
  port = {};
  if (!in.empty() && in.front() == '[') {
    auto close = in.find(']');
    if (close == std::string_view::npos) return;
    host = in.substr(1, close - 1);
    if (close + 1 < in.size() && in[close + 1] == ':') port = in.substr(close + 2);
    return;
  }
  // The first and last colon are the same in "example.com:8080", which is split, but differ in
  // "::1", which stays whole.
  auto colon = in.rfind(':');
  if (colon == std::string_view::npos || in.find(':') != colon) return;  // none, or bare IPv6
  host = in.substr(0, colon);
  port = in.substr(colon + 1);
}

// The caller has already found a "/" in cidr. Malformed ranges match nothing rather than raise an
// error.
bool InCidr(const boost::asio::ip::address& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = ParseIp(cidr.substr(0, slash));
  if (!net) return false;
  int bits = 0;
  auto len = cidr.substr(slash + 1);
  // At most three digits keeps bits at 999 or below, so the sum cannot overflow. An empty length
  // is refused here and so is not taken for /0.
  if (len.empty() || len.size() > 3) return false;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (net->is_v4() != ip.is_v4()) return false;
  std::vector<unsigned char> a, b;
  if (ip.is_v4()) {
    if (bits > 32) return false;
    auto x = ip.to_v4().to_bytes(), y = net->to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  } else {
    if (bits > 128) return false;
    auto x = ip.to_v6().to_bytes(), y = net->to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  }
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv e;
  e.HttpProxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  e.HttpsProxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  e.NoProxy = GetEnvAny("NO_PROXY", "no_proxy");
  return e;
}

// Relative references are accepted too, so success does not promise a scheme or a host;
// ParseProxyUrl checks for those.
Result<boost::urls::url> ReadProxyUrl(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (u) return boost::urls::url(*u);
  // A colon before any slash, after something that cannot be a scheme:
  // "10.0.0.1:3128" is neither an absolute URL nor a relative one.
  auto colon = text.find(':');
  // Without a slash, find gives npos, which is greater than any position, so the test holds then
  // as well.
  if (colon != std::string_view::npos && text.find('/') > colon) {
    auto scheme = text.substr(0, colon);
    bool isScheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front()));
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') isScheme = false;
    if (!isScheme) return Fail("first path segment in URL cannot contain colon");
  }
  return Fail(u.error().message());
}

Status CheckProxyCredentials(const boost::urls::url_view& u) {
  // A password with "/", "?" or "#" in it that is not percent-encoded ends
  // the host early; what follows, up to the "@", lands in the path, the
  // query or the fragment.
  auto path = u.encoded_path();
  auto hasAt = [](std::string_view s) { return s.find('@') != std::string_view::npos; };
  if ((u.has_authority() && !path.empty() && path.front() != '/') || hasAt(path) || hasAt(u.encoded_query()) ||
      hasAt(u.encoded_fragment())) {
    return Fail("the user name and password must be percent-encoded");
  }
  return Status{};
}

Result<boost::urls::url> ParseProxyUrl(std::string_view text) {
  auto parsed = ReadProxyUrl(text);
  if (!(parsed && parsed->has_scheme() && parsed->has_authority())) {
    // "host:port" is read as a scheme and a path by the URL grammar; a
    // proxy given that way means plain http.
    parsed = ReadProxyUrl("http://" + std::string(text));
  }
  // The value is quoted in errors, which end up in the log: never with its
  // password.
  if (!parsed) return Fail(Sprintf("invalid proxy address %q: %s", RedactUrlText(text), parsed.error().Text()));
  boost::urls::url u = std::move(*parsed);
  std::string scheme = Lower(u.scheme());
  if (scheme != "http") return Fail(Sprintf("proxy %q: unsupported proxy scheme %q", RedactUrlText(text), scheme));
  if (u.encoded_host().empty()) return Fail(Sprintf("invalid proxy address %q: no host", RedactUrlText(text)));
  if (auto st = CheckProxyCredentials(u); !st)
    return Fail(Sprintf("invalid proxy address %q: %s", RedactUrlText(text), st.error().Text()));
  return u;
}

std::string RedactUrlText(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

ProxySetting ProxySetting::Fixed(boost::urls::url proxy) {
  ProxySetting s;
  s.mode = Mode::Fixed;
  // Must come before the move below, which empties proxy.
  s.Authorization = BasicProxyAuthorization(proxy);
  s.Url = std::move(proxy);
  return s;
}

Result<std::optional<ProxySetting>> ReadProxySetting(std::string_view value) {
  if (value.empty()) return std::optional<ProxySetting>{};
  auto u = ParseProxyUrl(value);
  if (!u) return Fail(u.error());
  return std::optional<ProxySetting>(ProxySetting::Fixed(std::move(*u)));
}

// Tries the comma-separated entries of NoProxy in order until one matches. An entry is "*", a
// range, an address or a name, and the last two may carry a port that must then equal port. Host
// names are not resolved, so ranges and addresses match only a host written as an address.
bool ProxyEnv::Excluded(std::string_view rawHost, std::string_view port) const {
  std::string host = Lower(Trim(rawHost));
  // ParseIp would drop the brackets itself, but the name comparison below uses host directly.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = ParseIp(host);
  std::string_view rest = NoProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    // After the last entry rest becomes empty, which ends the loop.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && InCidr(*ip, entry)) return true;
      continue;
    }
    std::string_view eh, ep;
    SplitHostPort(entry, eh, ep);
    if (auto eip = ParseIp(eh)) {
      if (ip && *ip == *eip && (ep.empty() || ep == port)) return true;
      // An address entry is compared by value only and never tried as a name suffix.
      continue;
    }
    std::string suffix(eh);
    // "*.example.com" becomes ".example.com", which matches names below the domain but not the
    // domain itself.
    if (suffix.starts_with("*.")) suffix.erase(0, 1);
    bool matchBare = false;
    // An entry such as ":8080" has no host part and is skipped.
    if (suffix.empty()) continue;
    if (suffix.front() != '.') {
      matchBare = true;
      // "example.com" becomes ".example.com" with matchBare set: "api.example.com" matches by
      // suffix and "example.com" by equality, while "badexample.com" matches neither because of
      // the dot.
      suffix.insert(suffix.begin(), '.');
    }
    bool hit = host.ends_with(suffix) || (matchBare && host == std::string_view(suffix).substr(1));
    if (hit && (ep.empty() || ep == port)) return true;
  }
  return false;
}

Result<std::optional<boost::urls::url>> ProxyEnv::ProxyFor(boost::urls::url_view target) const {
  std::string scheme = Lower(target.scheme());
  const std::string& value = scheme == "https" ? HttpsProxy : HttpProxy;
  if (value.empty()) return std::optional<boost::urls::url>{};
  // The scheme's default port is filled in so that an entry such as "example.com:443" also matches
  // an https target that names no port.
  std::string port = target.has_port() ? std::string(target.port()) : (scheme == "https" ? "443" : "80");
  // Tested before the value is parsed, so a malformed proxy address does not fail requests to
  // excluded hosts.
  if (Excluded(target.host_address(), port)) return std::optional<boost::urls::url>{};
  auto u = ParseProxyUrl(value);
  if (!u) return Fail(u.error());
  return std::optional<boost::urls::url>(std::move(*u));
}

}  // namespace tv::net
