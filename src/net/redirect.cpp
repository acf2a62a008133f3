#include "net/redirect.hpp"

#include <array>

#include <boost/beast/http/field.hpp>

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr size_t kRedirectDrainBytes = 4 << 10;
}  // namespace

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string HostOnly(boost::urls::url_view u) {
  std::string h = u.host_address();
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// Credentials go along a redirect only to the same host or its subdomains.
bool SameDomainOrSub(const std::string& dst, const std::string& initial) {
  if (dst == initial) return true;
  return dst.size() > initial.size() && dst.ends_with(initial) && dst[dst.size() - initial.size() - 1] == '.';
}

void RedirectRequest(Request& req, int status, boost::urls::url next, bool relativeLocation,
                     const std::string& initialHost) {
  if (status == 301 || status == 302 || status == 303) {
    if (req.Method != "GET" && req.Method != "HEAD") req.Method = "GET";
    req.Body.clear();
    req.Header.erase(bhttp::field::content_type);
    req.Header.erase(bhttp::field::content_length);
  }
  // A custom Host survives only a redirect within the same site.
  if (!relativeLocation) req.Host.clear();
  if (!SameDomainOrSub(HostOnly(next), initialHost)) {
    req.Header.erase(bhttp::field::authorization);
    req.Header.erase(bhttp::field::www_authenticate);
    req.Header.erase(bhttp::field::cookie);
    req.Header.erase("Cookie2");
  }
  req.Url = std::move(next);
}

asio::awaitable<void> DrainRedirectBody(Body& body) {
  std::array<char, 1024> sink;
  size_t drained = 0;
  for (;;) {
    auto n = co_await body.Read(asio::buffer(sink));
    if (!n) break;
    drained += *n;
    if (drained > kRedirectDrainBytes) break;
  }
  body.Close();
}

}  // namespace tv::net
