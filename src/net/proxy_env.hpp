// Choosing the upstream proxy from the conventional environment variables:
// HTTPS_PROXY / https_proxy for https URLs, HTTP_PROXY / http_proxy for http
// URLs, and the exclusions of NO_PROXY / no_proxy.
#pragma once
#include <optional>
#include <string>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/error.hpp"

namespace tv::net {

struct ProxyEnv {
  std::string HttpProxy;
  std::string HttpsProxy;
  // Comma-separated exclusions: "*", host names (which also cover their
  // subdomains), ".suffix" / "*.suffix" (subdomains only), IP addresses,
  // CIDR ranges; any of them except "*" and CIDRs may end in ":port".
  std::string NoProxy;

  // Reads the variables; the upper-case name wins when both are set.
  static ProxyEnv FromEnvironment();

  // The proxy for a request URL, nothing for a direct connection, or an
  // error when the variable's value is not a usable proxy URL. A value
  // without a scheme means an http proxy.
  Result<std::optional<boost::urls::url>> ProxyFor(boost::urls::url_view target) const;

  // True when NO_PROXY excludes the host (and port) from proxying.
  bool Excluded(std::string_view host, std::string_view port) const;
};

// Parses a proxy URL as found in configuration or the environment: a value
// without a scheme means an http proxy, and only http proxies are taken.
// Errors quote the value with its password masked (RedactUrlText).
Result<boost::urls::url> ParseProxyUrl(std::string_view text);

// Every proxy URL the agent takes is read by these two (ParseProxyUrl above,
// the tunnel's proxy setting). ReadProxyUrl reads the text by the generic
// URI rules (RFC 3986), as a reference: "proxy.corp:3128" is a scheme and a
// path, "10.0.0.1:3128" no URL at all ("first path segment in URL cannot
// contain colon"). CheckProxyCredentials refuses user information that is
// not percent-encoded where that moves the host ("http://user:pa/ss@proxy"
// would otherwise name the host "user"). Both errors give the reason alone,
// for the caller to word with the value.
Result<boost::urls::url> ReadProxyUrl(std::string_view text);
Status CheckProxyCredentials(const boost::urls::url_view& u);

// A URL as it may be quoted in a log or an error, with the password of its
// user information replaced by "xxxxx" ("http://corp:xxxxx@proxy:3128").
// Works on the text, so that a URL that does not parse is masked too; the
// password is taken to run up to the last "@", which may hide more than the
// password of an odd URL but never less.
std::string RedactUrlText(std::string_view url);

}  // namespace tv::net
