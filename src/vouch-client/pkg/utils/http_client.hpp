// The credential library's HTTP client: JSON over TLS with an optional
// client certificate, retried with exponential back-off, accepting only the
// statuses 200, 201 and 204. A thin layer over the agent's outbound client.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cert.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "net/http.hpp"

namespace tv::vouch {

// What one call gives back: the answer's body and status next to the error
// (callers use the body in their messages even when the status is refused).
struct HttpAnswer {
  std::string Body;
  int Status = 0;
  std::optional<tv::Error> Err;
};

// The form in which registration and renewal hold the client.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual boost::asio::awaitable<HttpAnswer> Post(std::string url, std::string body) = 0;
};

// Answers larger than this are refused instead of being read into memory.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;

// The retrying layer. Every attempt gets the per-attempt time limit of the
// underlying client; waits between attempts end early when ctx is cancelled.
struct RetryClient {
  std::shared_ptr<net::Client> core;
  // Host substitutions: "host[:port]" as written in a URL -> replacement.
  std::map<std::string, std::string> interceptions;
  std::chrono::nanoseconds RetryWaitMin{0};
  std::chrono::nanoseconds RetryWaitMax = std::chrono::seconds(30);
  int64_t RetryMax = 4;
  Context::Ptr ctx;

  // The last response and the reason it failed, when retries ran out.
  struct Outcome {
    std::optional<net::Response> Response;
    std::optional<tv::Error> Err;
  };
  boost::asio::awaitable<Outcome> Do(net::Request req);
};

class Client : public HTTPClient {
 public:
  Client(RetryClient retry, std::optional<tv::Error> setupErr)
      : retry_(std::move(retry)), setupErr_(std::move(setupErr)) {}
  boost::asio::awaitable<HttpAnswer> Post(std::string url, std::string body) override;
  boost::asio::awaitable<HttpAnswer> get(std::string url);

  RetryClient& retryClient() { return retry_; }

 private:
  boost::asio::awaitable<HttpAnswer> request(std::string method, std::string url, std::string body);
  boost::asio::awaitable<HttpAnswer> sendRequest(std::string method, std::string url, std::string body);

  RetryClient retry_;
  std::optional<tv::Error> setupErr_;  // the TLS configuration could not be built
};

// Builds a client presenting cert (if any). Server verification uses the
// system's roots unless insecure is set or INSECURE_TLS_SERVER is exactly
// "true". The standard proxy variables apply; HOST_SUBSTITUTIONS
// ("host->replacement,...") redirects connections for testing.
std::shared_ptr<Client> NewHTTPClient(boost::asio::any_io_executor ex, const std::optional<TlsCertificate>& cert,
                                      std::chrono::nanoseconds timeout, bool insecure, int64_t retryWaitMs,
                                      int64_t retryMax, Context::Ptr ctx = nullptr);

// Reads HOST_SUBSTITUTIONS' syntax; entries without "->" are ignored.
std::map<std::string, std::string> ParseHostSubstitutions(std::string_view text);

// The wait before retry number i+1: Retry-After on a 429 or 503, else
// min * 2^i capped at max.
std::chrono::nanoseconds Backoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max, int64_t attempt,
                                 const net::Response* resp, std::chrono::system_clock::time_point now);

// Where the retrying layer's lines go (standard error by default).
void SetRetryLogOutput(std::shared_ptr<log::Sink> sink);

}  // namespace tv::vouch
