/*
 * Turns a list of option closures into one connection to a target, directly or through a proxy.
 * DialContext applies the options to a DialOptions, lets the before-hooks fill the dial's shared
 * Metas, opens TCP with DialTCP, then awaits the after-hooks by priority, handing each the
 * connection so far. Proxy hooks look up credentials in Metas when they run, so WithProxy and
 * WithProxyAuth may be listed in either order. Cancelling the context ends the dial at either
 * stage, while the timeout covers only lookup and connect. ParseProxyURL stands apart and splits a
 * proxy URL into its parts.
 */
#include "zavo/pkg/util/net/dial.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <variant>
#include <limits>

#include "base/deadline.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "net/proxy_env.hpp"
#include "zavo/pkg/util/net/steps.hpp"

namespace tv::zavo::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// ---- small helpers ----


Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  // Brackets are stripped: "[::1]:443" gives "::1" and "443", while a bare "::1:443" fails because
  // the part before the last colon still holds colons. Neither part is checked further, so ":80"
  // gives an empty host and "host:" an empty port.
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return Fail(Sprintf("address %s: missing ']' in address", addr));
    host = addr.substr(1, close - 1);
    auto rest = addr.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return Fail(Sprintf("address %s: missing port in address", addr));
    port = rest.substr(1);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Fail(Sprintf("address %s: missing port in address", addr));
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail(Sprintf("address %s: too many colons in address", addr));
    port = addr.substr(colon + 1);
  }
  return std::pair{std::string(host), std::string(port)};
}

// ---- options ----

DialOption WithProtocol(std::string protocol) {
  return [p = std::move(protocol)](DialOptions& o) { o.Protocol = p; };
}
DialOption WithTimeout(std::chrono::nanoseconds d) {
  return [d](DialOptions& o) { o.Timeout = d; };
}
DialOption WithKeepAlive(std::chrono::nanoseconds d) {
  return [d](DialOptions& o) { o.KeepAlive = d; };
}

DialOption WithProxy(std::string proxyType, std::string address) {
  return [type = std::move(proxyType), addr = std::move(address)](DialOptions& o) {
    // Both empty means no proxy, and leaves whatever an earlier option set.
    if (type.empty() && addr.empty()) return;
    o.ProxyType = type;
    o.ProxyAddress = addr;
    AfterHookFunc hook;
    // The entry must hold exactly std::optional<ProxyAuth>: any_cast on a pointer gives null for
    // another type, even a plain ProxyAuth, and the proxy step then gets no credentials.
    auto authOf = [](const DialCtx& c) -> std::optional<ProxyAuth> {
      if (!c.Metas) return std::nullopt;
      auto it = c.Metas->find("proxyAuth");
      if (it == c.Metas->end()) return std::nullopt;
      if (auto* a = std::any_cast<std::optional<ProxyAuth>>(&it->second)) return *a;
      return std::nullopt;
    };
    if (type == "http") {
      hook = [authOf](DialCtx c, tv::Conn::Ptr conn, std::string target) -> asio::awaitable<Result<HookResult>> {
        auto r = co_await HttpConnect(conn, target, authOf(c));
        if (!r) co_return Fail(std::move(r.error()));
        co_return HookResult{c, *r};
      };
    } else if (type == "https") {
      hook = [authOf, addr](DialCtx c, tv::Conn::Ptr conn, std::string target) -> asio::awaitable<Result<HookResult>> {
        TLSConfigPtr proxyTls;
        if (c.Metas) {
          if (auto it = c.Metas->find("proxyTLSConfig"); it != c.Metas->end())
            if (auto* t = std::any_cast<TLSConfigPtr>(&it->second)) proxyTls = *t;
        }
        auto r = co_await HttpsProxyConnect(conn, addr, target, authOf(c), proxyTls);
        if (!r) co_return Fail(std::move(r.error()));
        co_return HookResult{c, *r};
      };
    } else if (type == "ntlm") {
      hook = [authOf](DialCtx c, tv::Conn::Ptr conn, std::string target) -> asio::awaitable<Result<HookResult>> {
        auto r = co_await NtlmConnect(conn, target, authOf(c));
        if (!r) co_return Fail(std::move(r.error()));
        co_return HookResult{c, *r};
      };
    } else if (type == "socks5") {
      hook = [authOf](DialCtx c, tv::Conn::Ptr conn, std::string target) -> asio::awaitable<Result<HookResult>> {
        auto r = co_await Socks5Connect(conn, target, authOf(c));
        if (!r) co_return Fail(std::move(r.error()));
        co_return HookResult{c, *r};
      };
    }
    // An unknown type leaves hook empty and adds no step; DialContext refuses such a type when a
    // proxy address is set.
    if (hook) o.AfterHooks.push_back(AfterHook{0, std::move(hook)});
  };
}

DialOption WithProxyAuth(std::optional<ProxyAuth> auth) {
  return [auth = std::move(auth)](DialOptions& o) {
    // Metas is a shared map, so later steps see this write although c is passed by value. A second
    // WithProxyAuth overwrites the first, even with an absent value.
    o.BeforeHooks.push_back([auth](DialCtx c, const std::string&) {
      (*c.Metas)["proxyAuth"] = auth;
      return c;
    });
  };
}

DialOption WithTLSConfigAndPriority(uint64_t priority, TLSConfigPtr tls) {
  return [priority, tls = std::move(tls)](DialOptions& o) {
    // A null config adds no step, so this option then puts no TLS on the connection.
    if (!tls) return;
    o.AfterHooks.push_back(AfterHook{
        priority, [tls](DialCtx c, tv::Conn::Ptr conn, std::string) -> asio::awaitable<Result<HookResult>> {
          co_return HookResult{c, NewTLSClientConn(std::move(conn), tls)};
        }});
  };
}

DialOption WithTLSConfig(TLSConfigPtr tls) {
  return WithTLSConfigAndPriority(std::numeric_limits<uint64_t>::max(), std::move(tls));
}

DialOption WithAfterHook(AfterHook hook) {
  // Copied, not moved: the closure's captures are const, and one option may be applied to several
  // dials.
  return [hook = std::move(hook)](DialOptions& o) { o.AfterHooks.push_back(hook); };
}

// ---- TCP ----

asio::awaitable<Result<tv::Conn::Ptr>> DialTCP(tv::Context::Ptr ctx, asio::any_io_executor ex, std::string addr,
                                               std::chrono::nanoseconds timeout, std::chrono::nanoseconds keepAlive) {
  auto hp = SplitHostPort(addr);
  if (!hp) co_return Fail(Sprintf("dial tcp %s: %s", addr, hp.error().Text()));
  auto [host, port] = *hp;
  if (host.empty()) host = "127.0.0.1";

  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  // Capturing locals by reference works because this frame stays suspended at the co_await below
  // until the work has ended.
  auto work = [&]() -> asio::awaitable<Status> {
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(Sprintf("dial tcp %s: lookup %s: %s", addr, host, ec.message()));
    co_await asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(Sprintf("dial tcp %s: %s", addr, IoError(ec).Text()));
    co_return Status{};
  };
  auto cancelled = ctx ? ctx : tv::Context::Background();
  // Index 0 holds the work's own status; index 1 means the wait for cancellation ended first.
  std::variant<Status, std::monostate> r;
  bool timedOut = false;
  auto here = co_await asio::this_coro::executor;
  {
    // When the time is up, cancelling the lookup and closing the socket
    // ends whichever of them is waiting.
    Deadline limit(here, timeout, [&resolver, &sock] {
      resolver.cancel();
      boost::system::error_code ignored;
      sock.close(ignored);
    });
    r = co_await (work() || cancelled->Wait());
    timedOut = limit.Expired();
  }
  // Tested before the work's status: expiry closes the socket, so the work ends with an error that
  // would hide the timeout.
  if (timedOut) co_return Fail(Sprintf("dial tcp %s: i/o timeout", addr), ErrorKind::Timeout);
  if (r.index() == 1) co_return Fail(Sprintf("dial tcp %s: operation was canceled", addr), ErrorKind::Cancelled);
  auto& st = std::get<0>(r);
  if (!st) co_return Fail(std::move(st.error()));

  boost::system::error_code ec;
  // Errors from these settings are dropped, so a failure to set them does not fail the dial.
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  if (keepAlive > std::chrono::nanoseconds::zero()) {
    // The socket options take whole seconds, at least 1: 500ms truncates to 0 and is raised to 1,
    // and 1500ms also gives 1.
    int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  co_return tv::NewTcpConn(std::move(sock));
}

// ---- the dial ----

asio::awaitable<Result<tv::Conn::Ptr>> DialContext(tv::Context::Ptr ctx, asio::any_io_executor ex, std::string addr,
                                                   std::vector<DialOption> opts) {
  DialOptions o;
  // Applied in list order: a later WithTimeout replaces an earlier one, while hooks add up.
  for (auto& opt : opts)
    if (opt) opt(o);

  DialCtx dc{ctx ? ctx : tv::Context::Background(), ex, std::make_shared<DialMetas>()};
  // Each before-hook receives the context the previous one returned. Ctx must stay non-null, since
  // OnCancel is called through it below.
  for (auto& h : o.BeforeHooks) dc = h(std::move(dc), addr);

  // Checked before connecting: an unknown type has no proxy step, so the caller would get a raw
  // connection to the proxy as if it were the target.
  if (!o.ProxyAddress.empty() && o.ProxyType != "socks5" && o.ProxyType != "http" && o.ProxyType != "https" &&
      o.ProxyType != "ntlm")
    co_return Fail(Sprintf("ProxyType must be http, https, socks5 or ntlm, not [%s]", o.ProxyType));
  if (o.Protocol != "tcp") co_return Fail(Sprintf("unsupport protocol: %s", o.Protocol));

  auto first = o.ProxyAddress.empty() ? addr : o.ProxyAddress;
  auto c = co_await DialTCP(dc.Ctx, ex, first, o.Timeout, o.KeepAlive);
  if (!c) co_return Fail(std::move(c.error()));
  tv::Conn::Ptr conn = *c;

  std::stable_sort(o.AfterHooks.begin(), o.AfterHooks.end(),
                   [](const AfterHook& a, const AfterHook& b) { return a.Priority < b.Priority; });

  // While the steps run, cancelling the dial closes what stands so far
  // (which ends any exchange waiting on the peer).
  auto current = std::make_shared<std::pair<std::mutex, tv::Conn::Ptr>>();
  current->second = conn;
  // Steps may replace dc.Ctx, but the callback has to be removed from the context it was
  // registered on.
  auto cbCtx = dc.Ctx;
  uint64_t cb = cbCtx->OnCancel([current] {
    std::lock_guard lk(current->first);
    if (current->second) current->second->Close();
  });
  for (auto& h : o.AfterHooks) {
    Result<HookResult> r = Fail("dial step failed");
    // An exception becomes an ordinary error, so that the cleanup below still removes the callback
    // and closes the connection.
    try {
      r = co_await h.Hook(dc, conn, addr);
    } catch (const std::exception& e) {
      r = Fail(Sprintf("dial step failed: %s", e.what()));
    }
    if (!r) {
      cbCtx->RemoveOnCancel(cb);
      conn->Close();
      // Cancelling closes the connection under the running step; without this test the resulting
      // I/O error would be reported as the cause.
      if (cbCtx->Done()) co_return Fail(Sprintf("dial %s: operation was canceled", addr), ErrorKind::Cancelled);
      co_return Fail(std::move(r.error()));
    }
    dc = r->Ctx;
    conn = r->Conn;
    // Held to the end of the iteration, with no co_await under it. A cancel arriving before this
    // swap closes the previous connection; the new one is then closed by the check after the loop
    // or when a later step fails.
    std::lock_guard lk(current->first);
    current->second = conn;
  }
  cbCtx->RemoveOnCancel(cb);
  if (cbCtx->Done()) {
    conn->Close();
    co_return Fail(Sprintf("dial %s: operation was canceled", addr), ErrorKind::Cancelled);
  }
  co_return conn;
}

// ---- proxy URL ----

Result<ParsedProxyURL> ParseProxyURL(std::string_view text) {
  ParsedProxyURL out;
  if (text.empty()) return out;
  auto u = tv::net::ReadProxyUrl(text);
  if (!u) return Fail(Sprintf("parse %q: %s", tv::net::RedactUrlText(text), u.error().Text()));
  if (auto st = tv::net::CheckProxyCredentials(*u); !st)
    return Fail(Sprintf("parse %q: %s", tv::net::RedactUrlText(text), st.error().Text()));
  // Lower case matters because WithProxy compares types exactly: "HTTP" would match no proxy step.
  out.Scheme = Lower(u->scheme());
  if (u->has_authority()) {
    std::string host = u->host();
    // host_address() comes without brackets. They are put back so that SplitHostPort can tell the
    // address from the port, as in "[::1]:3128".
    if (u->host_type() == boost::urls::host_type::ipv6) host = "[" + std::string(u->host_address()) + "]";
    // No default port is filled in; dialling a Host without one fails in SplitHostPort.
    out.Host = u->has_port() ? host + ":" + std::string(u->port()) : host;
    if (u->has_userinfo()) {
      ProxyAuth a;
      // Both values come percent-decoded: "a%40b" gives "a@b". A user name alone leaves Passwd
      // empty.
      a.Username = u->user();
      a.Passwd = u->password();
      out.Auth = std::move(a);
    }
  }
  return out;
}

}  // namespace tv::zavo::net
