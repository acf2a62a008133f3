// Following redirects: which answers are redirects, and what of the request
// goes along to the next location.
#pragma once
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "net/http.hpp"

namespace tv::net {

bool IsRedirect(int status);
// The URL's host, lower case.
std::string HostOnly(boost::urls::url_view u);
// Credentials go along a redirect only to the same host or its subdomains.
bool SameDomainOrSub(const std::string& dst, const std::string& initial);

// Turns req into the request for next after an answer with the redirect
// status: 301, 302 and 303 turn other methods than HEAD into a GET without a
// body; a custom Host stays only for a relative Location; credentials and
// cookies stay only within the first request's domain (initialHost).
void RedirectRequest(Request& req, int status, boost::urls::url next, bool relativeLocation,
                     const std::string& initialHost);

// Reads what little a redirect's body holds, so that its connection can go
// back to the pool, and closes it.
boost::asio::awaitable<void> DrainRedirectBody(Body& body);

}  // namespace tv::net
