// The layered dialer: TCP to the target or to a corporate proxy, then a
// chain of after-hooks run in ascending priority (stable for equal ones),
// each wrapping the connection the previous one returned: the proxy step
// (priority 0), TLS (100) and whatever the caller adds (WebSocket at 110).
//
//   auto c = co_await DialContext(ctx, "tunnel.example:443",
//       {WithProxy("http", "proxy:3128"), WithProxyAuth(auth),
//        WithTimeout(10s), WithTLSConfigAndPriority(100, tls)});
//
// A failing step closes what was built so far and returns its error.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <any>
#include <vector>

#include "base/conn.hpp"
#include "base/context.hpp"
#include "base/strings.hpp"
#include "base/error.hpp"

namespace tv::zavo::net {

struct ProxyAuth {
  std::string Username;
  std::string Passwd;
};

// TLS client settings: an OpenSSL context (certificate, key, roots) and
// the name to send as SNI and to check the peer's certificate against.
struct TLSClientSettings {
  std::shared_ptr<boost::asio::ssl::context> Ctx;
  std::string ServerName;
};
using TLSConfigPtr = std::shared_ptr<const TLSClientSettings>;

// Values the steps of one dial pass to each other by name: "proxyAuth"
// (ProxyAuth, possibly absent) and "proxyTLSConfig" (TLSConfigPtr).
using DialMetas = std::map<std::string, std::any>;

// The context of one dial: cancellation, where new connections live, and
// the dial's metas.
struct DialCtx {
  tv::Context::Ptr Ctx;
  boost::asio::any_io_executor Executor;
  std::shared_ptr<DialMetas> Metas;
};

struct HookResult {
  DialCtx Ctx;
  tv::Conn::Ptr Conn;
};
// Takes the context, the connection so far and the target address
// ("host:port", always the final target, never the proxy); returns a
// (possibly new) context and a (possibly wrapping) connection.
using AfterHookFunc = std::function<boost::asio::awaitable<Result<HookResult>>(DialCtx, tv::Conn::Ptr, std::string)>;
struct AfterHook {
  uint64_t Priority = 0;
  AfterHookFunc Hook;
};
using BeforeHook = std::function<DialCtx(DialCtx, const std::string& addr)>;

struct DialOptions {
  std::string ProxyType;     // "http", "https", "socks5", "ntlm"
  std::string ProxyAddress;  // host:port; empty: no proxy
  std::string Protocol = "tcp";
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds KeepAlive{0};  // 0: the platform's default
  std::vector<AfterHook> AfterHooks;
  std::vector<BeforeHook> BeforeHooks;
};
using DialOption = std::function<void(DialOptions&)>;

DialOption WithProtocol(std::string protocol);
DialOption WithTimeout(std::chrono::nanoseconds d);
DialOption WithKeepAlive(std::chrono::nanoseconds d);
DialOption WithProxy(std::string proxyType, std::string address);
DialOption WithProxyAuth(std::optional<ProxyAuth> auth);
DialOption WithTLSConfigAndPriority(uint64_t priority, TLSConfigPtr tls);
DialOption WithTLSConfig(TLSConfigPtr tls);  // at the largest priority
DialOption WithAfterHook(AfterHook hook);

// Dials addr ("host:port") through the steps the options describe and
// returns the outermost connection. New connections live on `ex`.
boost::asio::awaitable<Result<tv::Conn::Ptr>> DialContext(tv::Context::Ptr ctx, boost::asio::any_io_executor ex,
                                                          std::string addr, std::vector<DialOption> opts);

// scheme, host[:port], credentials. An empty URL gives empty scheme and
// host; a URL without user information gives no credentials.
struct ParsedProxyURL {
  std::string Scheme;
  std::string Host;
  std::optional<ProxyAuth> Auth;
};
Result<ParsedProxyURL> ParseProxyURL(std::string_view url);

// TLS client settings from PEM files: the presented chain and key (both
// paths non-empty; they may name the same file), the trusted roots (the
// system's when caFile is empty) and the server name to check.
Result<TLSConfigPtr> NewClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                        const std::string& caFile, const std::string& serverName);

// The TLS client over a connection; the handshake runs on first use (a
// failed handshake fails that Read or Write, and every later one).
tv::Conn::Ptr NewTLSClientConn(tv::Conn::Ptr inner, TLSConfigPtr tls);
// Runs the handshake now (it would otherwise run on first use).
boost::asio::awaitable<Status> TLSHandshake(tv::Conn& tlsConn);

using tv::JoinHostPort;  // "host:port", with an IPv6 host in square brackets

}  // namespace tv::zavo::net
