// The proxy runner: builds the metrics, the status collector, the caller and
// the handlers, serves the forward proxy and the health listener, and shuts
// both down when the root context ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/vouch_auth.hpp"
#include "base/format.hpp"
#include "metrics/metrics.hpp"
#include "proxy/handler.hpp"
#include "proxy/obs.hpp"
#include "status/status.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"

namespace tv::proxy {

namespace asio = boost::asio;

namespace {

// The health listener sits on the proxy's host with its own port.
std::string healthAddress(const std::string& addr, const std::string& healthPort) {
  // The last colon parts host from port: with health port 9090, "localhost:8080" gives
  // "localhost:9090" and ":8080" gives ":9090". An address without a colon is all host. A bare
  // IPv6 host gets brackets, so "::1:8080" becomes "[::1]:9090"; one that already has them is
  // kept.
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host + ":" + healthPort;
}

// The returned lambda is a coroutine, and its capture ex lives in the closure object rather than
// in the coroutine frame, so the RDCLookup must outlive the call it starts.
RDCLookup lookupWith(asio::any_io_executor ex) {
  return [ex](bool isGDC, bool isRDC, std::string base, std::optional<TlsCertificate> cert, int64_t timeout,
              int64_t retryMs, int64_t retryMax) -> asio::awaitable<Result<std::string>> {
    vouch::HelperApp app;
    app.isRunningInGDC = isGDC;
    app.isRunningInRDC = isRDC;
    co_return co_await vouch::GetRDCURL(ex, app, std::move(base), std::move(cert), timeout, retryMs, retryMax);
  };
}

}  // namespace

// Builds the handler in one of two ways. With proxyOnly the caller is a plain one and the Vouch
// settings are not read here, so vouchMtlsHost and GDCHost are left alone. Otherwise requests go
// through an authenticating caller, and a missing base mTLS URL fails the set-up.
asio::awaitable<Result<std::shared_ptr<proxy>>> newProxyHandler(Context::Ptr ctx, std::string addr,
                                                                std::shared_ptr<const config::Config> cfg,
                                                                std::optional<net::ProxySetting> upstream,
                                                                std::shared_ptr<metrics::Metrics> m, bool proxyOnly,
                                                                std::shared_ptr<state::State> st,
                                                                log::LoggerPtr logger, RDCLookup lookup) {
  auto ex = co_await asio::this_coro::executor;
  if (!lookup) lookup = lookupWith(ex);
  if (proxyOnly) {
    auto p = std::make_shared<proxy>(caller::NewPlain(ex, upstream), addr, logger, m, st, std::move(lookup));
    p->useUpstreamProxy(upstream);
    co_return p;
  }
  auto vouchAuth = auth::VouchAuth::New(ex, ctx, cfg, logger, m, st);
  auto authn = caller::NewAuthN(ex, vouchAuth, logger, upstream);
  auto base = cfg->Vouch.GetBaseMTLSURL();
  if (!base) {
    logger->Error().Msgf("found an error starting Vouch proxyHandler, %s", base.error().Text());
    co_return Fail(base.error());
  }
  std::string host = *base;
  if (host.starts_with("https://")) host = host.substr(8);
  else if (host.starts_with("http://")) host = host.substr(7);
  logger->Info().Msgf("vouchUrl is: %s", *base);
  logger->Info().Msgf("vouchHost is: %s", host);
  if (st->SupportsCloudPlatform) st->GDCHost = host;
  auto p = std::make_shared<proxy>(authn, addr, logger, m, st, std::move(lookup));
  // A rotation that leaves the agent without a usable certificate shows in
  // the recent-error list like a request that could not load one.
  std::weak_ptr<proxy> weak = p;
  // The handler holds a caller built on vouchAuth, so a shared_ptr captured here could close an
  // ownership cycle. With the weak one, a report that arrives after the handler is gone does
  // nothing.
  vouchAuth->ReportCredentialFailures(
      [weak](const Error& e) {
        if (auto q = weak.lock()) q->setRecentErrors(e);
      },
      [weak] {
        if (auto q = weak.lock()) q->clearRecentErrors();
      });
  p->vouchMtlsHost = host;
  p->useUpstreamProxy(upstream);
  co_return p;
}

asio::awaitable<void> Run(Context::Ptr ctx, std::string addr, std::shared_ptr<const config::Config> cfg,
                          bool proxyOnly, log::LoggerPtr logger, std::string healthPort,
                          std::shared_ptr<state::State> st) {
  TaskCount::Guard task;
  auto ex = co_await asio::this_coro::executor;
  auto m = metrics::NewMetrics(logger);
  auto collector = std::make_shared<status::Status>(st, cfg->RevTunnel, logger);

  // Read before anything is built on it: the caller and the CONNECT
  // tunnels send through the same upstream proxy.
  auto upstream = httpProxySettings(*cfg);
  if (!upstream) {
    logger->Fatal().Msgf("error parsing the proxy url settings, %s", upstream.error().Text());
    co_return;
  }
  auto handler = co_await newProxyHandler(ctx, addr, cfg, *upstream, m, proxyOnly, st, logger);
  if (!handler) {
    logger->Fatal().Msgf("couldn't initialized the proxy handler, %s", handler.error().Text());
    co_return;
  }
  auto p = *handler;
  // The forward proxy's handler p is also passed as the RecentErrors source, so the health
  // listener reads the same list that requests and certificate rotations write to.
  auto obs = std::make_shared<Obs>(ex, addr, m, collector, st, logger, p);

  std::string healthAddr = healthAddress(addr, healthPort);
  auto health = net::Server::New(
      ex, [obs](net::ResponseWriter& w, net::ServerRequest& r) { return obs->ServeHTTP(w, r); }, logger);
  auto fwd = net::Server::New(
      ex, [p](net::ResponseWriter& w, net::ServerRequest& r) { return p->ServeHTTP(w, r); }, logger);

  // Runs detached from Run, so it captures nothing and takes its arguments by value, which puts
  // them in its own coroutine frame; the two format strings are literals and outlive it. A failed
  // Listen skips Serve, and either failure ends in the same fatal message.
  auto serve = [](std::shared_ptr<net::Server> srv, std::string where, log::LoggerPtr logger, const char* starting,
                  const char* fatal) -> asio::awaitable<void> {
    TaskCount::Guard task;
    logger->Info().Msgf(starting, where);
    auto st = srv->Listen(where);
    if (st) st = co_await srv->Serve();
    if (!st) logger->Fatal().Msgf(fatal, st.error().Text());
  };
  asio::co_spawn(ex, serve(health, healthAddr, logger, "Starting health listener on %s",
                           "couldn't start the health listener: %s"),
                 asio::detached);
  asio::co_spawn(ex, serve(fwd, addr, logger, "Starting proxy server on %s", "Proxy ListenAndServe: %s"),
                 asio::detached);

  co_await ctx->Wait();
  logger->Info().Msg("Shutting down servers...");
  // One deadline covers both shutdowns, one after the other: if the health listener takes 12 s,
  // the forward proxy has 18 s left. An error from the first is logged and does not keep the
  // second from being shut down.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (auto s = co_await health->Shutdown(deadline); !s) {
    logger->Error().Msgf("Health server shutdown error: %s", s.error().Text());
  }
  if (auto s = co_await fwd->Shutdown(deadline); !s) {
    logger->Error().Msgf("Proxy server shutdown error: %s", s.error().Text());
  }
}

}  // namespace tv::proxy
