#include "proxy/handler.hpp"

#include <cstring>
#include <ctime>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "base/format.hpp"
#include "base/scope_exit.hpp"
#include "base/strings.hpp"

namespace tv::proxy {

using namespace std::string_view_literals;

namespace asio = boost::asio;
namespace http = boost::beast::http;

const std::vector<std::string_view> hopHeaders = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailers", "Transfer-Encoding",
    "Upgrade",
};

namespace {

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A URL edit remembered: the URL it was made to, the argument, the result.
// Nearly every request is one of a few URLs sent to one of a few fixed
// hosts, and a copy of the result costs a small part of the edit.
struct UrlEdit {
  std::string in, arg;
  boost::urls::url out;

  bool Apply(boost::urls::url& u, std::string_view a) const {
    if (in.empty() || a != arg || u.buffer() != in) return false;
    u = out;
    return true;
  }
  void Keep(std::string_view before, std::string_view a, const boost::urls::url& after) {
    in = before;
    arg = a;
    out = after;
  }
};

// Points the URL at hostPort ("host", "host:port" or "[v6]:port").
Status SetHostPort(boost::urls::url& u, std::string_view hostPort) {
  thread_local UrlEdit last;
  if (!hostPort.empty() && last.Apply(u, hostPort)) return Status{};
  auto a = boost::urls::parse_authority(hostPort);
  if (!a || a->has_userinfo()) return Fail(Sprintf("invalid host %q", hostPort));
  std::string before(u.buffer());
  try {
    u.set_encoded_host(a->encoded_host());
    if (a->has_port()) u.set_port(a->port());
    else u.remove_port();
  } catch (const std::exception& e) {
    return Fail(Sprintf("invalid host %q: %s", hostPort, e.what()));
  }
  last.Keep(before, hostPort, u);
  return Status{};
}

void SetScheme(boost::urls::url& u, std::string_view scheme) {
  thread_local UrlEdit last;
  if (last.Apply(u, scheme)) return;
  std::string before(u.buffer());
  u.set_scheme(scheme);
  last.Keep(before, scheme, u);
}

// Takes the hop-by-hop fields out, in one pass over the header.
void removeHopHeaders(net::Headers& h) {
  struct Hop {
    http::field code;
    std::string_view name;
  };
  static const std::vector<Hop> hops = [] {
    std::vector<Hop> v;
    for (auto name : hopHeaders) v.push_back({http::string_to_field(name), name});
    return v;
  }();
  h.EraseIf([](const net::Headers::value_type& f) {
    for (const auto& hop : hops) {
      if (hop.code != http::field::unknown ? f.name() == hop.code : boost::beast::iequals(f.name_string(), hop.name))
        return true;
    }
    return false;
  });
}

bool IsLowerAscii(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }

// As copyHeader; src may be left empty.
void adoptHeader(net::Headers& dst, net::Headers& src) {
  if (!dst.empty()) {
    copyHeader(dst, src);
    return;
  }
  // The whole map is handed over rather than copied field by field. Names
  // not yet canonical (nginx's "ETag", say) are rewritten where they stand.
  dst = std::move(src);
  for (auto it = dst.begin(); it != dst.end(); ++it) {
    if (!IsCanonicalKey(it->name_string())) dst.RecaseName(it, CanonicalHeaderKey(it->name_string()));
  }
}

}  // namespace

// A name of up to 16 letters, digits and dashes (nearly every name) is
// looked at all at once where the machine allows.
bool IsCanonicalKey(std::string_view key) {
#if defined(__SSE2__)
  if (!key.empty() && key.size() <= 16) {
    char text[16] = {};
    std::memcpy(text, key.data(), key.size());
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    // Bytes from 0x80 up are negative here, so no range takes them.
    const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
    const __m128i upper =
        _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i dash = _mm_cmpeq_epi8(x, _mm_set1_epi8('-'));
    const unsigned all = (1u << key.size()) - 1;
    if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), dash))) & all) == all) {
      // A letter is upper case first and after a dash, lower case elsewhere.
      const __m128i first = _mm_or_si128(_mm_slli_si128(dash, 1), _mm_cvtsi32_si128(0xff));
      return (static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(letter, _mm_xor_si128(upper, first)))) & all) == 0;
    }
  }
#endif
  for (char c : key) {
    if (!IsHttpTokenChar(c)) return true;  // not a valid name: left as it is
  }
  bool upper = true;
  for (char c : key) {
    if (upper ? IsLowerAscii(c) : IsUpperAscii(c)) return false;
    upper = c == '-';
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!IsHttpTokenChar(c)) return std::string(key);  // not a valid name: left as it is
  }
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    if (upper && IsLowerAscii(c)) c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && IsUpperAscii(c)) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void copyHeader(net::Headers& dst, const net::Headers& src) {
  // The field's code is known from the source: passing it on saves looking the name up again.
  // Names already in canonical form (nearly all) go in without a copy.
  for (const auto& f : src) {
    auto name = f.name_string();
    if (IsCanonicalKey(name)) dst.insert(f.name(), name, f.value());
    else dst.insert(f.name(), CanonicalHeaderKey(name), f.value());
  }
}

proxy::proxy(std::shared_ptr<caller::Caller> c, std::string addr, log::LoggerPtr logger,
             std::shared_ptr<metrics::Metrics> m, std::shared_ptr<state::State> st, RDCLookup lookup)
    : caller_(std::move(c)),
      addr_(std::move(addr)),
      logger_(std::move(logger)),
      metrics_(std::move(m)),
      state_(std::move(st)),
      lookup_(std::move(lookup)) {}

std::vector<std::string> proxy::Snapshot() const {
  std::lock_guard lk(mu_);
  return Errs;
}

void proxy::setRecentErrors(const Error& err) {
  std::lock_guard lk(mu_);
  Errs.push_back(Sprintf("%s: %s", LocalTimestamp(), err.Text()));
  if (Errs.size() > 10) Errs.erase(Errs.begin(), Errs.end() - 10);
  metrics_->AuthErrorCount.Set(static_cast<double>(Errs.size()));
}

void proxy::clearRecentErrors() {
  std::lock_guard lk(mu_);
  Errs.clear();
  metrics_->AuthErrorCount.Set(0);
}

asio::awaitable<void> proxy::setHttpError(net::ResponseWriter& w, const Error& err, std::string_view description,
                                          int status) {
  co_await net::WriteError(w, description, status);
  logger_->Error().Msgf("%s: %s", description, err.Text());
}

asio::awaitable<Status> proxy::updateRDCURL(net::ResponseWriter& w, Context::Ptr ctx) {
  auto cert = co_await caller_->CurrentCertificate(ctx);
  Result<std::string> url = Fail("no RDC lookup configured");
  if (lookup_) {
    // Bounded by the request: with no HTTP timeout configured, a lookup
    // that never answers would otherwise hold the client for ever.
    using namespace asio::experimental::awaitable_operators;
    std::string base = "https://" + vouchMtlsHost;
    auto lookup = lookup_(state_->IsRunningInGDC(), state_->IsRunningInRDC(), base, cert, state_->HttpTimeout,
                          state_->RetryMs, state_->RetryMax);
    auto which = co_await (std::move(lookup) || ctx->Wait());
    if (which.index() == 0) url = std::move(std::get<0>(which));
    else url = Fail(ctx->Err() ? *ctx->Err() : Error::New("context canceled", ErrorKind::Cancelled));
  }
  if (!url) {
    static constexpr std::string_view kDesc = "Problem getting the RDC address from the GDC";
    co_await setHttpError(w, url.error(), kDesc, 500);
    co_return FailWrap(url.error(), std::string(kDesc));
  }
  state_->SetRDCURL(*url);
  co_return Status{};
}

asio::awaitable<void> proxy::ServeHTTP(net::ResponseWriter& w, net::ServerRequest& r) {
  // The decoded path only when it may differ from the encoded one: decoding
  // makes a string.
  std::string_view path = r.Url.encoded_path();
  if (path == "/ping" || (path.find('%') != std::string_view::npos && r.Url.path() == "/ping")) {
    w.WriteHeader(200);
    co_return;
  }
  metrics_->OpenedRequests.Increment();
  if (r.Method == "CONNECT"sv) {
    co_await serveConnect(w, r);
    co_return;
  }
  std::optional<bool> toRdc;
  // Nearly always routed at once, without the frame of routeByHost.
  if (auto routing = routeNow(r, false); routing.next == Routing::Next::Routed) toRdc = routing.toRdc;
  else toRdc = co_await routeByHost(w, r, std::move(routing));
  if (!toRdc) co_return;  // answered
  removeHopHeaders(r.Header);
  // An RDC that answers 401 may have moved: its address is looked up again
  // and the request sent once more, to the new address.
  for (bool resend = *toRdc;;) {
    // The request goes straight to the caller, without a frame of its own.
    auto resp = co_await caller_->Do(outbound(r, resend));
    if (!resp) {
      co_await forwardFailed(w, resp.error());
      co_return;
    }
    forwarded();
    ScopeExit closeBody{[&resp] {
      if (resp->Body) resp->Body->Close();
    }};
    if (resend && resp->StatusCode == 401) {
      if (!co_await rerouteToNewRdc(w, r, *resp)) co_return;
      resend = false;
      metrics_->OpenedRequests.Increment();  // the second send counts as a request of its own
      continue;
    }
    co_await relayAnswer(w, r, *resp);
    co_return;
  }
}

asio::awaitable<void> proxy::serveConnect(net::ResponseWriter& w, net::ServerRequest& r) {
  auto st = co_await handleConnectReq(w, r);
  if (!st) {
    log::Default()->Error().Msgf("encountered an error handling a connect request, %q", st.error().Text());
    // Without an answer the server would complete the exchange with an
    // empty 200, which a client takes for an open tunnel.
    if (!w.HeaderWritten()) co_await net::WriteError(w, "Bad Gateway", 502);
  }
}

proxy::Routing proxy::routeNow(net::ServerRequest& r, bool rdcLookedUp) {
  using Next = Routing::Next;
  boost::urls::url& u = r.Url;
  // Most requests name the vouch pseudo-host: the outcome of both of its
  // edits (scheme and host) is kept together, one copy instead of two.
  thread_local UrlEdit lastVouch;
  std::string host;
  if (!vouchMtlsHost.empty() && lastVouch.Apply(u, vouchMtlsHost)) {
    host = u.encoded_host_and_port();
  } else {
    // The scheme does not change the host: the URL is kept as it came only
    // for a request that will take the vouch edits.
    std::string_view given = u.encoded_host_and_port();
    std::string before;
    if (given.empty() || given == kVouchPseudoHost) before = u.buffer();
    SetScheme(u, "https");
    host = u.encoded_host_and_port();
    if (host.empty() || host == kVouchPseudoHost) {
      if (auto st = SetHostPort(u, vouchMtlsHost); !st) return {.next = Next::Fail, .failure = st.error()};
      host = u.encoded_host_and_port();
      lastVouch.Keep(before, vouchMtlsHost, u);
    }
  }
  bool toRdc = false;
  std::string target;
  if (host == kGdcPseudoHost) {
    if (!state_->SupportsCloudPlatform) {
      return {.next = Next::Refuse,
              .refusal = "Token does not support Ostrel Cloud Platform, cannot forward traffic to GDC."};
    }
    target = state_->GDCHost;
    r.Host.clear();
  } else if (host == kRdcPseudoHost) {
    if (!state_->SupportsCloudPlatform) {
      return {.next = Next::Refuse,
              .refusal = "Token does not support Ostrel Cloud Platform, cannot forward traffic to RDC."};
    }
    // Nothing but the scheme has changed yet: after the lookup the routing
    // starts over.
    if (state_->RDCURL().empty() && !rdcLookedUp) return {.next = Next::LookUpRdc};
    target = state_->RDCURL();
    r.Host.clear();
    toRdc = true;
  }
  if (!target.empty() || host == kGdcPseudoHost) {
    if (auto st = SetHostPort(u, target); !st) return {.next = Next::Fail, .failure = st.error()};
  }
  return {.toRdc = toRdc};
}

asio::awaitable<std::optional<bool>> proxy::routeByHost(net::ResponseWriter& w, net::ServerRequest& r,
                                                        Routing routing) {
  using Next = Routing::Next;
  for (;;) {
    switch (routing.next) {
      case Next::Routed:
        co_return routing.toRdc;
      case Next::Refuse:
        co_await net::WriteError(w, routing.refusal, 403);
        co_return std::nullopt;
      case Next::Fail:
        co_await setHttpError(w, *routing.failure, "error making the request to downstream server", 500);
        co_return std::nullopt;
      case Next::LookUpRdc:
        if (auto st = co_await updateRDCURL(w, r.Ctx); !st) {
          co_await net::WriteError(w, "Could not get RDC Domain", 500);
          co_return std::nullopt;
        }
        routing = routeNow(r, true);
        break;
    }
  }
}

net::Request proxy::outbound(net::ServerRequest& r, bool keepForResend) {
  net::Request out;
  out.Method = r.Method;
  if (keepForResend) {
    out.Url = r.Url;
    out.Header = r.Header;
    out.Body = r.Body;
  } else {
    out.Url = std::move(r.Url);
    out.Header = std::move(r.Header);
    out.Body = std::move(r.Body);
  }
  out.Host = r.Host;
  out.Ctx = r.Ctx;
  return out;
}

asio::awaitable<void> proxy::forwardFailed(net::ResponseWriter& w, const Error& err) {
  if (caller::IsAuthError(err)) setRecentErrors(err);
  co_await setHttpError(w, err, "error making the request to downstream server", 500);
}

void proxy::forwarded() {
  std::unique_lock lk(mu_);
  bool any = !Errs.empty();
  lk.unlock();
  if (any) clearRecentErrors();
}

asio::awaitable<bool> proxy::rerouteToNewRdc(net::ResponseWriter& w, net::ServerRequest& r,
                                             net::Response& unauthorized) {
  if (unauthorized.Body) {
    unauthorized.Body->Close();
    unauthorized.Body.reset();
  }
  if (auto st = co_await updateRDCURL(w, r.Ctx); !st) co_return false;
  if (auto st = SetHostPort(r.Url, state_->RDCURL()); !st) {
    co_await setHttpError(w, st.error(), "error making the request to downstream server", 500);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> proxy::relayAnswer(net::ResponseWriter& w, net::ServerRequest& r, net::Response& resp) {
  if (auto it = resp.Header.find(http::field::content_type);
      it != resp.Header.end() && it->value() == "text/event-stream") {
    copyHeader(w.Header(), resp.Header);
    co_await relayEventStream(w, r, resp);
    co_return;
  }
  // Read first: the body's length comes from the upstream's header.
  // Nearly always at hand with the head: read without ReadAll's frame.
  std::optional<Result<std::string>> read = resp.ReadAllNow();
  if (!read) read = co_await resp.ReadAll();
  Result<std::string>& body = *read;
  adoptHeader(w.Header(), resp.Header);
  if (!body) {
    co_await setHttpError(w, body.error(), "unexpected error reading the response body", 500);
    co_return;
  }
  w.WriteHeader(resp.StatusCode);
  if (body->empty()) co_return;
  // Sent now, with its length, rather than after the handler returns: a
  // client that went away must show here.
  // Most often the upstream's own field says so already.
  if (std::string size = std::to_string(body->size()); w.Header()[http::field::content_length] != size)
    w.Header().set(http::field::content_length, size);
  auto st = co_await w.WriteOwnedAndFlush(std::move(*body));
  if (!st) co_await setHttpError(w, st.error(), "unexpected error writing the response bytes", 500);
}

asio::awaitable<void> proxy::relayEventStream(net::ResponseWriter& w, net::ServerRequest& r, net::Response& resp) {
  metrics_->OpenedStream.Increment();
  w.WriteHeader(resp.StatusCode);
  FlushFn flush = [&w]() { return w.Flush(); };
  Status st;
  std::string encoding;
  if (auto it = resp.Header.find(http::field::content_encoding); it != resp.Header.end()) encoding = it->value();
  if (resp.Uncompressed || (!boost::beast::iequals(encoding, "gzip") && !boost::beast::iequals(encoding, "x-gzip"))) {
    // Decompressed by the outbound client, or sent as it is: relayed as it
    // arrives, event by event.
    st = co_await receiveSSEs(
        *resp.Body, [&w](std::string_view d) { return w.Write(d); }, flush, logger_);
  } else {
    st = co_await receiveCompressedSSE(*resp.Body, w, flush, logger_);
  }
  if (!st) {
    if (st.error().Is(ErrorKind::Cancelled)) {
      logger_->Debug().Msgf("the SSE stream terminated with message: %q", st.error().Text());
    } else {
      logger_->Error().Msgf("found an error streaming sse events from the server %q", st.error().Text());
    }
  }
}

Result<std::optional<net::ProxySetting>> httpProxySettings(const config::Config& cfg) {
  // The client's own reading: a value it could not use must stop the agent
  // here rather than let traffic bypass the proxy.
  return net::ReadProxySetting(cfg.HttpProxy);
}

void proxy::useUpstreamProxy(const std::optional<net::ProxySetting>& upstream) {
  if (!upstream) {
    httpProxy.reset();
    proxyAuthZHeader.clear();
    return;
  }
  httpProxy = upstream->Url;
  proxyAuthZHeader = upstream->Authorization;
}

}  // namespace tv::proxy
