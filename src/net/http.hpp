// The one outbound HTTP client every caller shares: TLS with an optional
// client certificate, a fixed upstream proxy (CONNECT with Basic
// credentials) or the standard proxy variables, transparent gzip, redirects,
// per-request limits and keep-alive connection reuse.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/dial.hpp"
#include "net/headers.hpp"
#include "net/tls.hpp"   // DefaultTlsContext

namespace tv::net {

struct Request {
  std::string Method = "GET";
  boost::urls::url Url;  // absolute: scheme, host[:port], path, query
  Headers Header;        // sent as given (hop-by-hop removal is the caller's job)
  // The Host header to send; empty means the URL's host[:port].
  std::string Host;
  std::string Body;
  // Cancels the exchange (connect, write, read of head and body). May be null.
  Context::Ptr Ctx;
};

// A streamed response body.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf's size, returning as soon as some bytes are there (it
  // never waits to fill the buffer, so event streams flow event by event).
  // At the end it returns an EndOfStream error; a Cancelled (or Timeout)
  // error when the request's context ended; ConnReset on a reset.
  virtual boost::asio::awaitable<Result<size_t>> Read(boost::asio::mutable_buffer buf) = 0;
  // What Read would give when that is known without waiting (bytes received
  // already, the end, a failure); nullopt when only Read can tell.
  virtual std::optional<Result<size_t>> ReadNow(boost::asio::mutable_buffer) { return std::nullopt; }
  // Releases the connection (back to the pool when the body was read whole).
  virtual void Close() = 0;
  // The last bytes were read: a further Read would only report the end.
  virtual bool Ended() const { return false; }
};

// Inflates a gzip body (every member of it) as it is read.
std::unique_ptr<Body> NewGunzipBody(std::unique_ptr<Body> raw);

struct Response {
  int StatusCode = 0;
  std::string Reason;
  Headers Header;
  std::unique_ptr<net::Body> Body;
  // The client asked for gzip itself and decompressed the body; the
  // Content-Encoding and Content-Length headers were removed.
  bool Uncompressed = false;
  // ReadAll fails, and closes the body, once it has more than this many
  // bytes; zero: no bound. The client sets it for a body it inflates itself
  // (ClientOptions::MaxInflatedBody), whose size the upstream's bytes on the
  // wire say nothing about.
  size_t ReadAllLimit = 0;
  // Reads the whole body and closes it.
  boost::asio::awaitable<Result<std::string>> ReadAll();
  // ReadAll without waiting: its outcome when the rest of the body was at
  // hand; nullopt when it was not, and ReadAll goes on from there.
  std::optional<Result<std::string>> ReadAllNow();
  // The same for an answer of at most limit bytes; a longer one is closed at
  // once and reads "the <what> is larger than <limit> bytes".
  boost::asio::awaitable<Result<std::string>> ReadAtMost(size_t limit, std::string_view what = "answer");

 private:
  // What ReadAllNow read before it had to stop, and the room for more.
  boost::asio::mutable_buffer MoreRoom();
  // Past ReadAllLimit: drops what was read, closes the body, says why.
  Error TooLarge();
  std::string readSoFar_;
};

// Where requests go first. A fixed proxy carries the Proxy-Authorization
// value built once from its user information; a proxy taken from the
// environment gets its value when a request picks it.
struct ProxySetting {
  enum class Mode { None, Fixed, FromEnvironment } mode = Mode::None;
  boost::urls::url Url;       // with Fixed
  std::string Authorization;  // with Fixed: empty when the URL has no user information

  // A fixed proxy with its Proxy-Authorization value.
  static ProxySetting Fixed(boost::urls::url proxy);
};

// The configured upstream proxy ("http-proxy"), read once for everything that
// sends through it: nothing for an empty value, an error for a value the
// client could not use (see ParseProxyUrl).
Result<std::optional<ProxySetting>> ReadProxySetting(std::string_view value);

// A few hundred kilobytes of gzip can inflate to gigabytes: an answer that
// the client inflates is refused past this size rather than held whole.
constexpr size_t kMaxInflatedBody = 128 << 20;

struct ClientOptions {
  // TLS configuration for https URLs (client certificate, roots). When
  // null, a default context verifying against the system's roots is used.
  std::shared_ptr<boost::asio::ssl::context> Tls;
  ProxySetting Proxy;
  // At most this many redirects are followed; the next one fails the
  // request. Negative: redirects are not followed but returned.
  int MaxRedirects = 10;
  // Zero means no limit. Idle connections past IdleConnTimeout are closed
  // the next time the pool is used.
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds TlsHandshakeTimeout{0};
  std::chrono::nanoseconds IdleConnTimeout{0};
  std::chrono::nanoseconds Timeout{0};  // whole exchange, head and body
  int MaxIdleConnsPerHost = 64;  // per host and event loop
  // All idle connections together; when full, the one idle the longest is
  // closed. Zero means no limit.
  int MaxIdleConns = 512;
  // Skips the server's certificate check. Only for explicitly insecure
  // test set-ups.
  bool InsecureSkipVerify = false;
  // The most a body that the client inflates itself may hold when it is
  // read whole (Response::ReadAllLimit); zero: no bound. Streams read piece
  // by piece are not bounded by it.
  size_t MaxInflatedBody = kMaxInflatedBody;
};

class Client {
 public:
  static std::shared_ptr<Client> New(boost::asio::any_io_executor ex, ClientOptions opts);
  virtual ~Client() = default;
  // Sends the request, following redirects; the body must be read or closed.
  virtual boost::asio::awaitable<Result<Response>> Do(Request req) = 0;
  // Closes idle pooled connections.
  virtual void CloseIdle() = 0;
};

}  // namespace tv::net
