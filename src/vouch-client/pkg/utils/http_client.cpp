/*
 * Sends JSON requests for registration and renewal and retries those that may succeed later.
 * NewHTTPClient assembles a RetryClient and wraps it in a Client; a call then runs from Post or
 * get through request and sendRequest to RetryClient::Do, which loops over the underlying net
 * client. Do decides what is retried, sendRequest reads the body, and request refuses unwanted
 * statuses. Log lines from the retry loop go to one process-wide sink guarded by a mutex.
 */
#include "vouch-client/pkg/utils/http_client.hpp"

#include <time.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "base/format.hpp"
#include "vouch-client/logging/logging.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"

namespace tv::vouch {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Guards g_out, which stays null until the first line is written or a sink is set.
std::mutex g_out_mu;
std::shared_ptr<log::Sink> g_out;

// Returns its own shared_ptr, so the line is written outside the lock and the sink stays alive
// even if SetRetryLogOutput replaces it meanwhile.
std::shared_ptr<log::Sink> retryOut() {
  std::lock_guard lk(g_out_mu);
  if (!g_out) g_out = log::MakeFdSink(2, false);
  return g_out;
}

// A line of the standard logger: "2006/01/02 15:04:05 " and the text.
void stdLog(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix + text;
  if (!line.ends_with('\n')) line += '\n';
  retryOut()->Write(line);
}

// Only the password is masked, on a copy, so the URL used for the request keeps its credentials. A
// user name still appears in the log.
std::string redacted(const boost::urls::url& u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url copy = u;
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

// A response may come without a reason phrase; the standard one for its code then fills in, as in
// "503 Service Unavailable".
std::string statusLine(const net::Response& r) {
  std::string reason = r.Reason;
  if (reason.empty()) reason = std::string(boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(r.StatusCode)));
  return Sprintf("%d %s", r.StatusCode, reason);
}

// Transport errors that another attempt cannot mend.
bool permanent(const Error& e) {
  // The match is on the error's text, so rewording one of these messages where it is produced
  // would make that error be retried.
  const std::string text = e.Text();
  for (const char* s : {"stopped after", "unsupported protocol scheme", "invalid header", "certificate is not trusted",
                        "tls: failed to verify certificate", "tls: cannot verify host"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

// Ends at the timer or at cancellation, whichever comes first, and does not say which; the caller
// has to look at ctx->Done() afterwards. A wait of zero or less returns at once.
asio::awaitable<void> sleepFor(std::chrono::nanoseconds d, const Context::Ptr& ctx) {
  using namespace asio::experimental::awaitable_operators;
  if (d <= 0ns) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  if (ctx) {
    co_await (t.async_wait(asio::use_awaitable) || ctx->Wait());
  } else {
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// A null sink restores the default, since retryOut makes a new standard error sink when it finds
// none.
void SetRetryLogOutput(std::shared_ptr<log::Sink> sink) {
  std::lock_guard lk(g_out_mu);
  g_out = std::move(sink);
}

std::map<std::string, std::string> ParseHostSubstitutions(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view entry = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    size_t arrow = entry.find("->");
    if (arrow != std::string_view::npos) {
      std::string_view rest = entry.substr(arrow + 2);
      // Text after a second arrow is dropped, so "a->b->c" maps a to b. When a host is listed
      // twice, the later entry wins.
      out[std::string(entry.substr(0, arrow))] = std::string(rest.substr(0, rest.find("->")));
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Makes up to RetryMax + 1 attempts. Err without a Response means that no answer arrived or the
// wait was cancelled; both together mean that the last answer was a retried server error.
asio::awaitable<RetryClient::Outcome> RetryClient::Do(net::Request req) {
  // Substitution: connect to the replacement, keep the Host header.
  std::string hostPort(req.Url.encoded_host_and_port());
  // The lookup uses the host and port exactly as the URL has them, so an entry without a port does
  // not match a URL that names one. Host must be saved before the authority is overwritten, or the
  // server would see the replacement's name.
  if (auto it = interceptions.find(hostPort); it != interceptions.end()) {
    if (req.Host.empty()) req.Host = hostPort;
    auto authority = boost::urls::parse_authority(it->second);
    if (!authority) {
      co_return Outcome{std::nullopt, Error::New(Sprintf("invalid host substitution %q", it->second))};
    }
    req.Url.set_encoded_authority(authority->buffer());
  }
  const std::string shown = redacted(req.Url);
  stdLog(Sprintf("[DEBUG] %s %s", req.Method, shown));
  req.Ctx = ctx;

  Outcome last;
  for (int64_t i = 0;; ++i) {
    auto r = co_await core->Do(req);
    std::optional<Error> transportErr;
    std::optional<Error> reason;
    bool retry = false;
    last = Outcome{};
    if (!r) {
      transportErr = r.error();
      // A cancelled context also stops the retries here, and the transport error is then returned
      // as it is.
      retry = !permanent(r.error()) && !(ctx && ctx->Done());
      stdLog(Sprintf("[ERR] %s %s request failed: %v", req.Method, shown, r.error()));
    } else {
      int s = r->StatusCode;
      // No reason is recorded for a 429, so when the retries run out Err stays empty and the
      // answer goes back like an ordinary one. Client::request then refuses its status, with the
      // body still available to the caller.
      if (s == 429) {
        retry = true;
      } else if (s == 0 || (s >= 500 && s != 501)) {
        // A 501 is left out because repeating the request would not make the server support it; it
        // goes back without Err and is refused in Client::request.
        retry = true;
        reason = Error::New(Sprintf("unexpected HTTP status %s", statusLine(*r)));
      }
      last.Response = std::move(*r);
    }
    if (!retry) {
      if (transportErr) last.Err = transportErr;
      co_return std::move(last);
    }
    last.Err = reason ? reason : transportErr;
    // With RetryMax 4, i runs from 0 to 4 and the fifth failure leaves the loop; with 0 there is a
    // single attempt.
    int64_t remain = RetryMax - i;
    if (remain <= 0) break;
    const net::Response* resp = last.Response ? &*last.Response : nullptr;
    // With a RetryWaitMin of 1 s and no Retry-After, the waits are 1, 2, 4 and 8 s. resp points
    // into last, so it must not be used once the next round has reset last.
    auto wait = Backoff(RetryWaitMin, RetryWaitMax, i, resp, std::chrono::system_clock::now());
    std::string desc = Sprintf("%s %s", req.Method, shown);
    if (resp) desc = Sprintf("%s (status: %d)", desc, resp->StatusCode);
    if (last.Response && last.Response->Body) last.Response->Body->Close();
    stdLog(Sprintf("[DEBUG] %s: retrying in %s (%d left)", desc, FormatDuration(wait), remain));
    co_await sleepFor(wait, ctx);
    // Cancellation during the wait replaces the earlier failure: the old answer is dropped and the
    // context's error is returned.
    if (ctx && ctx->Done()) {
      last.Response.reset();
      last.Err = ctx->Err().value_or(Error::New("context canceled", ErrorKind::Cancelled));
      co_return std::move(last);
    }
  }
  // Retries exhausted: the last answer and the reason go back unchanged.
  co_return std::move(last);
}

// A failure to build the TLS context is not reported here: the client is still returned, and its
// requests then fail with the stored error before anything is sent.
std::shared_ptr<Client> NewHTTPClient(asio::any_io_executor ex, const std::optional<TlsCertificate>& cert,
                                      std::chrono::nanoseconds timeout, bool insecure, int64_t retryWaitMs,
                                      int64_t retryMax, Context::Ptr ctx) {
  RetryClient retry;
  std::optional<Error> setupErr;
  const char* insecureEnv = std::getenv("INSECURE_TLS_SERVER");
  bool skipVerify = insecure || (insecureEnv && std::string_view(insecureEnv) == "true");

  net::ClientOptions opts;
  if (cert) {
    auto tls = ClientTlsContext(*cert);
    if (!tls) setupErr = tls.error();
    else opts.Tls = *tls;
  } else {
    auto tls = net::DefaultTlsContext();
    if (!tls) setupErr = tls.error();
    else opts.Tls = *tls;
  }
  opts.InsecureSkipVerify = skipVerify;
  opts.Proxy.mode = net::ProxySetting::Mode::FromEnvironment;
  opts.Timeout = timeout;
  retry.core = net::Client::New(std::move(ex), opts);
  if (const char* subs = std::getenv("HOST_SUBSTITUTIONS"); subs && *subs) {
    retry.interceptions = ParseHostSubstitutions(subs);
  }
  retry.RetryMax = retryMax;
  retry.RetryWaitMin = std::chrono::milliseconds(retryWaitMs);
  retry.ctx = std::move(ctx);
  return std::make_shared<Client>(std::move(retry), std::move(setupErr));
}

asio::awaitable<HttpAnswer> Client::Post(std::string url, std::string body) {
  co_return co_await request("POST", std::move(url), std::move(body));
}

asio::awaitable<HttpAnswer> Client::get(std::string url) { co_return co_await request("GET", std::move(url), ""); }

asio::awaitable<HttpAnswer> Client::request(std::string method, std::string url, std::string body) {
  HttpAnswer a = co_await sendRequest(std::move(method), std::move(url), std::move(body));
  // Status 0 means that sendRequest stopped before accepting an answer and has already set Err, so
  // that error must not be overwritten.
  if (a.Status == 0 || a.Status == 200 || a.Status == 201 || a.Status == 204) co_return a;
  a.Err = Error::New(Sprintf("received back response code %d", a.Status));
  co_return a;
}

asio::awaitable<HttpAnswer> Client::sendRequest(std::string method, std::string url, std::string body) {
  logging::Logger().Debug(Sprintf("sending %s request to %s", method, url));
  HttpAnswer out;
  // The URL has to be absolute; one without a scheme fails here, before the stored TLS error is
  // considered.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    out.Err = Error::Wrap(Error::New(parsed.error().message()), Sprintf("could not setup %s request for %s", method, url));
    co_return out;
  }
  if (setupErr_) {
    out.Err = Error::Wrap(*setupErr_, Sprintf("failed to send %s request to %s", method, url));
    co_return out;
  }
  net::Request req;
  req.Method = method;
  req.Url = boost::urls::url(*parsed);
  req.Body = std::move(body);
  req.Header.set("Content-Type", "application/json");
  auto res = co_await retry_.Do(std::move(req));
  // Status and Body stay unset on this path, so after a final 503 the caller's message shows an
  // empty body and the status appears only in the error text.
  if (res.Err) {
    if (res.Response && res.Response->Body) res.Response->Body->Close();
    out.Err = Error::Wrap(*res.Err, Sprintf("failed to send %s request to %s", method, url));
    co_return out;
  }
  out.Status = res.Response->StatusCode;
  // Status is set before the body is read, so a failed read of a 200 answer returns Status 200
  // together with Err. Callers must check Err first.
  auto text = co_await res.Response->ReadAtMost(kMaxAnswerBytes);
  if (!text) {
    out.Err = Error::Wrap(text.error(), "failed to parse response body");
    co_return out;
  }
  out.Body = std::move(*text);
  co_return out;
}

}  // namespace tv::vouch
