// The outbound HTTP/1.1 client. One request at a time per connection;
// connections are kept per destination (and proxy) and handed back to the
// pool only after their response body was read to the end. Dialing, TLS,
// the pool, bodies and redirects each have a file of their own.
#include <array>

#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "base/format.hpp"
#include "base/loops.hpp"
#include "base/strings.hpp"
#include "net/client_internal.hpp"
#include "net/redirect.hpp"

namespace tv::net {

using namespace std::string_view_literals;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* kUserAgent = "tolvane/" TOLVANE_VERSION;

// "Get", "Post": how an operation is named in error texts.
std::string MethodOp(std::string_view m) {
  std::string out(m);
  for (size_t i = 1; i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// The URL as shown in error texts, with any password masked.
std::string RedactedUrl(const boost::urls::url& u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url c = u;
  c.set_password("xxxxx");
  return std::string(c.buffer());
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsHttpTokenChar(c)) return false;
  return true;
}

bool IsValidHeaderValue(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool IsIdempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

Status Validate(const Request& req) {
  if (!IsToken(req.Method)) return Fail(Sprintf("invalid method %q", req.Method));
  for (const auto& f : req.Header) {
    if (!IsToken(f.name_string())) return Fail(Sprintf("invalid header field name %q", std::string(f.name_string())));
    if (!IsValidHeaderValue(f.value()))
      return Fail(Sprintf("invalid header field value for %q", std::string(f.name_string())));
  }
  if (!IsValidHeaderValue(req.Host) || req.Host.find(' ') != std::string::npos)
    return Fail(Sprintf("invalid Host header %q", req.Host));
  return {};
}

}  // namespace

ClientImpl::ClientImpl(asio::any_io_executor ex, ClientOptions opts) : ex_(std::move(ex)), opts_(std::move(opts)) {
  if (opts_.Tls) tls_ = opts_.Tls;
  if (opts_.Proxy.mode == ProxySetting::Mode::FromEnvironment) env_ = ProxyEnv::FromEnvironment();
}

Result<ClientImpl::Route> ClientImpl::RouteFor(const boost::urls::url& u) {
  Route r;
  auto t = EndpointOf(u);
  if (!t) return Fail(t.error());
  r.target = std::move(*t);
  switch (opts_.Proxy.mode) {
    case ProxySetting::Mode::None:
      break;
    case ProxySetting::Mode::Fixed:
      r.proxy = opts_.Proxy.Url;
      r.proxyAuth = opts_.Proxy.Authorization;
      break;
    case ProxySetting::Mode::FromEnvironment: {
      auto p = env_.ProxyFor(u);
      if (!p) return Fail(p.error());
      r.proxy = std::move(*p);
      if (r.proxy) r.proxyAuth = BasicProxyAuthorization(*r.proxy);
      break;
    }
  }
  r.key.reserve(64);
  r.key += r.target.https ? "s|" : "h|";
  if (r.proxy) {
    auto pe = EndpointOf(*r.proxy);
    if (!pe) return Fail(Sprintf("proxy %q: %s", RedactedUrl(*r.proxy), pe.error().Text()));
    if (pe->https) return Fail(Sprintf("proxy %q: unsupported proxy scheme \"https\"", RedactedUrl(*r.proxy)));
    r.proxyEp = std::move(*pe);
    r.key += r.proxyEp.authority;
    r.key += '|';
    r.key += r.proxyAuth;
    r.key += '|';
    // Plain requests through a proxy share its connections whatever the
    // destination; tunnels are per destination.
    if (r.target.https) r.key += r.target.authority;
  } else {
    r.key += r.target.authority;
  }
  return r;
}

Result<std::shared_ptr<const ClientImpl::Routed>> ClientImpl::RoutedFor(const boost::urls::url& u,
                                                                       const asio::any_io_executor& loop) {
  const void* tag = &asio::query(loop, asio::execution::context);
  std::string_view scheme = u.scheme();
  std::string_view authority = u.encoded_host_and_port();
  {
    std::lock_guard lk(routeMu_);
    for (const auto& e : routeCache_) {
      if (e.routed && e.loop == tag && e.scheme == scheme && e.authority == authority) return e.routed;
    }
  }
  auto r = RouteFor(u);
  if (!r) return Fail(r.error());
  auto routed = std::make_shared<Routed>();
  routed->poolKey = PoolKey(loop, r->key);
  routed->route = std::move(*r);
  std::lock_guard lk(routeMu_);
  auto& e = routeCache_[routeNext_++ % routeCache_.size()];
  e.loop = tag;
  e.scheme = scheme;
  e.authority = authority;
  e.routed = routed;
  return std::shared_ptr<const Routed>(std::move(routed));
}

asio::awaitable<Status> ClientImpl::Setup(const std::shared_ptr<ClientConn>& conn, const Route& r,
                                          const Context::Ptr& ctx) {
  ClientConn& c = *conn;
  if (!r.target.https) co_return Status{};
  if (r.proxy) {
    // A tunnel through the proxy to the destination.
    auto st = co_await ProxyConnect(c.sock, c.buf, r.target.authority, r.proxyAuth, ctx);
    if (!st) co_return st;
  }
  auto s = co_await HandshakeTls(conn, r.target, ctx);
  if (!s) co_return s;
  co_return Status{};
}

void ClientImpl::WriteHead(ClientConn& c, const Request& req, const Route& r, bool askGzip) {
  std::string& w = c.wbuf;
  w.clear();
  w += req.Method;
  w += ' ';
  bool viaProxyPlain = r.proxy && !r.target.https;
  if (viaProxyPlain) {
    // Absolute form, without user information or fragment.
    w += req.Url.scheme();
    w += "://"sv;
    w += req.Url.encoded_host_and_port();
  }
  auto path = req.Url.encoded_path();
  if (path.empty()) w += '/';
  else w += path;
  if (req.Url.has_query()) {
    w += '?';
    w += req.Url.encoded_query();
  }
  w += " HTTP/1.1\r\nHost: "sv;
  if (!req.Host.empty()) w += req.Host;
  else w += req.Url.encoded_host_and_port();
  w += "\r\n"sv;
  bool hasUserAgent = false, hasProxyAuth = false;
  for (const auto& f : req.Header) {
    auto name = f.name();
    if (name == bhttp::field::host || name == bhttp::field::content_length ||
        name == bhttp::field::transfer_encoding)
      continue;
    if (name == bhttp::field::user_agent) hasUserAgent = true;
    if (name == bhttp::field::proxy_authorization) hasProxyAuth = true;
    w += f.name_string();
    w += ": "sv;
    w += f.value();
    w += "\r\n"sv;
  }
  if (!hasUserAgent) {
    w += "User-Agent: "sv;
    w += kUserAgent;
    w += "\r\n"sv;
  }
  if (!req.Body.empty() || req.Method == "POST"sv || req.Method == "PUT"sv || req.Method == "PATCH"sv) {
    w += "Content-Length: "sv;
    w += std::to_string(req.Body.size());
    w += "\r\n"sv;
  }
  if (askGzip) w += "Accept-Encoding: gzip\r\n"sv;
  if (viaProxyPlain && !hasProxyAuth && !r.proxyAuth.empty()) {
    w += "Proxy-Authorization: "sv;
    w += r.proxyAuth;
    w += "\r\n"sv;
  }
  w += "\r\n"sv;
}

namespace {

// Where a redirect leads: the next URL, and whether the Location was relative.
struct RedirectHop {
  boost::urls::url next;
  bool relative = false;
};

// The hop a redirect answer asks for: none when it has no Location to
// follow; an error, its body closed, when the Location cannot be followed
// or the redirects are used up. Kept out of the request's coroutine, whose
// frame would otherwise hold all of this for every request.
Result<std::unique_ptr<RedirectHop>> NextHop(const Request& req, Response& resp, int redirects, int maxRedirects) {
  auto locIt = resp.Header.find(bhttp::field::location);
  if (locIt == resp.Header.end() || locIt->value().empty()) return nullptr;
  std::string loc(locIt->value());
  auto ref = boost::urls::parse_uri_reference(loc);
  if (!ref) {
    resp.Body->Close();
    return Fail(Sprintf("%s %q: failed to parse Location header %q: %s", MethodOp(req.Method), RedactedUrl(req.Url),
                        loc, ref.error().message()));
  }
  auto hop = std::make_unique<RedirectHop>();
  auto rr = boost::urls::resolve(req.Url, *ref, hop->next);
  if (!rr) {
    resp.Body->Close();
    return Fail(Sprintf("%s %q: failed to resolve Location header %q", MethodOp(req.Method), RedactedUrl(req.Url),
                        loc));
  }
  hop->next.remove_fragment();
  if (redirects >= maxRedirects) {
    resp.Body->Close();
    return Fail(Sprintf("%s %q: stopped after %d redirects", MethodOp(req.Method), RedactedUrl(hop->next),
                        maxRedirects));
  }
  hop->relative = !(ref->has_authority() || ref->has_scheme());
  return hop;
}

asio::awaitable<Result<Response>> Failed(Error e) { co_return Fail(std::move(e)); }

// A plain connection's request: head and body in one write.
asio::awaitable<void> WritePlain(ClientConn& c, const Request& req, error_code& ec) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(c.wbuf), asio::buffer(req.Body)};
  co_await asio::async_write(c.sock, bufs, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<Result<Response>> ClientImpl::Do(Request req) {
  // What needs no waiting is done here rather than in the request's
  // coroutine, whose frame is kept small enough to be recycled.
  if (auto v = Validate(req); !v)
    return Failed(Error::New(Sprintf("%s %q: %s", MethodOp(req.Method), RedactedUrl(req.Url), v.error().Text())));
  std::shared_ptr<OwnedContext> owned;
  if (opts_.Timeout.count() > 0) {
    owned = std::make_shared<OwnedContext>();
    owned->ctx = Context::WithTimeout(req.Ctx ? req.Ctx : Context::Background(), ThisThreadLoop(ex_), opts_.Timeout);
  }
  // The coroutine holds the client from here on, so a caller may hand the
  // call on and let its own reference go.
  return DoFor(shared_from_this(), std::make_unique<Exchange>(std::move(req)), std::move(owned));
}

asio::awaitable<Result<std::shared_ptr<ClientConn>>> ClientImpl::Connect(const Route& route, const std::string& poolKey,
                                                                          const Context::Ptr& ctx, CancelHook& hook) {
  auto d = co_await Dial(route, ctx);
  if (!d) co_return Fail(d.error());
  std::shared_ptr<ClientConn> conn = std::move(*d);
  conn->poolKey = poolKey;
  hook.Arm(ctx, conn);
  if (auto s = co_await Setup(conn, route, ctx); !s) {
    hook.Disarm();
    conn->Close();
    co_return Fail(s.error());
  }
  co_return conn;
}

asio::awaitable<Result<Response>> ClientImpl::DoFor(std::shared_ptr<ClientImpl> self, std::unique_ptr<Exchange> x,
                                                    std::shared_ptr<OwnedContext> owned) {
  Request& req = x->req;
  Context::Ptr ctx = owned ? owned->ctx : req.Ctx;
  // A failure of the exchange, with the request it was for.
  auto failed = [&req](const Error& e) -> Result<Response> {
    return Fail(Error::New(Sprintf("%s %q: %s", MethodOp(req.Method), RedactedUrl(req.Url), e.Text()), e.Kind()));
  };
  auto loop = self->LoopOf(co_await asio::this_coro::executor);
  // One exchange per hop, in this frame rather than in one of its own.
  for (int redirects = 0;;) {
    auto routed = self->RoutedFor(req.Url, loop);
    if (!routed) co_return failed(routed.error());
    const Route& route = (*routed)->route;
    const std::string& poolKey = (*routed)->poolKey;
    bool askGzip = req.Header.find(bhttp::field::accept_encoding) == req.Header.end() && req.Method != "HEAD"sv &&
                   req.Header.find(bhttp::field::range) == req.Header.end();
    bool closeAfter = false;
    if (auto it = req.Header.find(bhttp::field::connection); it != req.Header.end())
      closeAfter = beast::iequals(it->value(), "close");

    std::optional<Response>& got = x->answer;
    got.reset();
    for (int attempt = 0;; ++attempt) {
      if (ctx && ctx->Done()) co_return failed(ContextError(ctx));
      std::shared_ptr<ClientConn> conn = attempt == 0 ? self->Get(poolKey, IsIdempotent(req.Method)) : nullptr;
      bool reused = conn != nullptr;
      CancelHook hook;
      if (reused) {
        hook.Arm(ctx, conn);
      } else {
        auto c = co_await self->Connect(route, poolKey, ctx, hook);
        if (!c) co_return failed(c.error());
        conn = std::move(*c);
      }
      self->WriteHead(*conn, req, route, askGzip);
      error_code ec;
      if (!conn->tls) {
        co_await WritePlain(*conn, req, ec);
      } else if (req.Body.size() > kWriteNowMax) {
        co_await conn->tls->Write(asio::buffer(conn->wbuf), asio::buffer(req.Body), ec);
      } else if (!conn->tls->WriteNow(asio::buffer(conn->wbuf), asio::buffer(req.Body), ec)) {
        co_await conn->tls->Flush(ec);
      }
      if (ec) {
        hook.Disarm();
        conn->Close();
        // A pooled connection the server closed meanwhile: try a fresh one.
        if (reused && !(ctx && ctx->Done())) continue;
        co_return failed(StreamError(*conn, "write", ec, ctx));
      }
      bool gotSome = false;
      for (;;) {
        conn->parser.emplace();
        conn->parser->header_limit(kMaxResponseHeaderBytes);
        conn->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (req.Method == "HEAD"sv) conn->parser->skip(true);
        co_await ReadParsed(*conn, *conn->parser, ec, true);
        gotSome = gotSome || conn->parser->got_some();
        if (ec) break;
        int st = conn->parser->result_int();
        if (st >= 100 && st < 200 && st != 101) continue;  // interim answers
        break;
      }
      if (ec) {
        hook.Disarm();
        conn->Close();
        if (reused && !gotSome && IsIdempotent(req.Method) && !(ctx && ctx->Done())) continue;
        if (!gotSome && ec == bhttp::error::end_of_stream && !(ctx && ctx->Done()))
          co_return failed(Error::New("server closed the connection before answering"));
        co_return failed(StreamError(*conn, "read", ec, ctx));
      }
      // Made where it is kept: the frame holds one answer, not two.
      Response& resp = got.emplace();
      resp.StatusCode = conn->parser->result_int();
      resp.Reason = std::string(conn->parser->reason());
      resp.Header = std::move(conn->parser->header());
      bool gz = false;
      if (askGzip) {
        auto it = resp.Header.find(bhttp::field::content_encoding);
        gz = it != resp.Header.end() && beast::iequals(it->value(), "gzip");
      }
      // The body takes the hook over: the connection stays cancellable.
      auto raw = NewConnBody(self, conn, ctx, owned, !closeAfter, std::move(hook));
      if (gz) {
        resp.Header.erase(bhttp::field::content_encoding);
        resp.Header.erase(bhttp::field::content_length);
        resp.Uncompressed = true;
        resp.ReadAllLimit = self->opts_.MaxInflatedBody;
        resp.Body = NewGunzipBody(std::move(raw));
      } else {
        resp.Body = std::move(raw);
      }
      break;
    }

    Response& resp = *got;
    if (!IsRedirect(resp.StatusCode) || self->opts_.MaxRedirects < 0) co_return std::move(resp);
    auto hop = NextHop(req, resp, redirects, self->opts_.MaxRedirects);
    if (!hop) co_return Fail(hop.error());
    if (!*hop) co_return std::move(resp);
    if (redirects == 0) x->initialHost = HostOnly(req.Url);
    ++redirects;
    // Let the connection go back to the pool when the redirect's body is small.
    co_await DrainRedirectBody(*resp.Body);
    RedirectRequest(req, resp.StatusCode, std::move((*hop)->next), (*hop)->relative, x->initialHost);
  }
}

std::shared_ptr<Client> Client::New(asio::any_io_executor ex, ClientOptions opts) {
  return std::make_shared<ClientImpl>(std::move(ex), std::move(opts));
}

}  // namespace tv::net
