/*
 * Keeps the agent's reverse tunnel to the RDC going. StartReverseTunnels first decides whether a
 * tunnel applies here and makes sure the shared State holds an RDC address, which may mean waiting
 * for a certificate and then asking the GDC. It then loops: each pass launches a detached attempt
 * under its own cancellable context and waits on the ResetTunnel channel. A message there, such as
 * the one a failed attempt sends after its pause, cancels the current attempt and starts another
 * with the address read afresh. The end of the root context stops the waits and the loop.
 */
#include "reverse_tunnel/reverse_tunnel.hpp"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/loops.hpp"
#include "base/decode.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"
#include "vouch-client/pkg/utils/tls.hpp"

namespace tv::rt {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Used when TUNNEL_RETRY_INTERVAL gives no valid duration, both for the pause after a failed
// attempt and between RDC lookups.
constexpr std::chrono::seconds kDefaultRetryInterval{30};

struct Service {
  const char* key;
  std::vector<ForwardedPort> ports;
};
// The managed services whose ports the tunnel exposes, by configuration key.
const Service kServices[] = {
    {"tuvo", {{443, "tuvo"}}},
    {"zephel-agents", {{1337, "dns"}, {4151, "dhcp"}, {4603, "update"}}},
};

// Sleeps for d (nothing for zero or less); false when ctx ended first.
asio::awaitable<bool> SleepCtx(std::chrono::nanoseconds d, const Context::Ptr& ctx) {
  // Checked before the zero case: otherwise a retry loop with a zero interval would be told to go
  // on after ctx had ended.
  if (ctx->Done()) co_return false;
  if (d <= std::chrono::nanoseconds::zero()) co_return true;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // Whichever side finishes first cancels the other; index 0 is the timer. The redirected error
  // code keeps a cancelled wait from throwing.
  auto r = co_await (t.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || ctx->Wait());
  co_return r.index() == 0;
}

// Removes every occurrence of what from text.
std::string RemoveAll(std::string text, std::string_view what) {
  // Each search starts again from the front, so a match formed by an erasure goes too: removing
  // "ab" from "aabb" leaves nothing. The text to remove must not be empty, since an empty one is
  // found every time and the loop would not end.
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
  return text;
}

// One tunnel attempt: build the settings, run the client; after a failure
// pause and ask the loop for a restart.
asio::awaitable<void> attempt(Context::Ptr root, Context::Ptr attemptCtx, const config::Config& cfg,
                              std::shared_ptr<state::State> st, std::string host, int64_t port, int statusPort,
                              log::LoggerPtr logger, const Options& opts) {
  TaskCount::Guard task;
  auto rt = NewReverseTunnel(cfg, std::move(host), port, statusPort, st);
  auto started = co_await opts.start(std::move(rt), attemptCtx);
  // Success sends no restart request, so the loop stays on this attempt until something else
  // writes to ResetTunnel.
  if (started) co_return;
  // The phrase is cut from the message because it would contradict the restart requested below.
  logger->Error().Msgf("couldn't start the reverse tunnel: %s",
                       RemoveAll(started.error().Text(), "no additional retries will be attempted"));
  if (!co_await SleepCtx(opts.retryInterval, root)) co_return;
  // Waits until the loop takes the request; only the end of the process
  // (the root context) gives it up.
  boost::system::error_code ec;
  co_await (st->ResetTunnel->async_send(boost::system::error_code{}, true,
                                        asio::redirect_error(asio::use_awaitable, ec)) ||
            root->Wait());
}

}  // namespace

std::chrono::nanoseconds getTunnelRetryInterval() {
  const char* raw = std::getenv("TUNNEL_RETRY_INTERVAL");
  std::string text = raw ? raw : "";
  auto d = ParseDuration(text);
  if (d) return *d;
  // An unset or empty variable falls back to the default without a warning. A duration that parses
  // is returned as it is; for zero or less, SleepCtx does not pause.
  if (!text.empty()) {
    log::Default()->Warn().Msgf(
        "Could not parse TUNNEL_RETRY_INTERVAL as a Duration: %s. Continuing with the default duration. %v", text,
        d.error());
  }
  return kDefaultRetryInterval;
}

// Accepts at most one colon: "h" gives port 443, "h:8443" gives 8443, and "h:1:2" is refused, as
// is an IPv6 literal, whose own colons count too.
Result<std::pair<std::string, int64_t>> parseRemoteHostAndPort(std::string_view hostAndPort) {
  if (hostAndPort.empty()) return Fail(Error::WithLocation("Host and Port field is empty"));
  auto colon = hostAndPort.find(':');
  if (colon == std::string_view::npos) return std::pair{std::string(hostAndPort), int64_t(443)};
  if (hostAndPort.find(':', colon + 1) != std::string_view::npos)
    return Fail(Error::WithLocation(Sprintf("Invalid host and port format: %s", hostAndPort)));
  auto port = ParseInt64(hostAndPort.substr(colon + 1));
  if (!port) return FailWrap(port.error(), "couldn't parse the reverse tunnel port");
  return std::pair{std::string(hostAndPort.substr(0, colon)), *port};
}

Result<int> getPortNumber(std::string_view portStr) {
  auto port = ParseInt64(portStr);
  if (!port) return Fail(port.error());
  // The range is checked on the 64-bit value, so the narrowing below cannot change it: "65535"
  // passes, "0" and "65536" fail.
  if (*port < 1 || *port > 65535) return Fail(Sprintf("Port out of range: %d", *port));
  return int(*port);
}

// Names must match a key exactly; an unknown one adds nothing and a repeated one adds its ports
// again. The status port comes last whatever the list holds: {"tuvo"} with status port 8081 gives
// 443 "tuvo", then 8081 "status".
void addPortsForServices(ReverseTunnel& rt, const std::vector<std::string>& services, int statusPort) {
  for (const auto& name : services) {
    for (const auto& s : kServices) {
      if (name == s.key) rt.LocalPorts.insert(rt.LocalPorts.end(), s.ports.begin(), s.ports.end());
    }
  }
  rt.LocalPorts.push_back({statusPort, "status"});
}

ReverseTunnel NewReverseTunnel(const config::Config& cfg, std::string remoteHostname, int64_t remotePort,
                               int statusPort, std::shared_ptr<state::State> st) {
  ReverseTunnel rt;
  rt.Name = cfg.RevTunnel.Name;
  rt.CertificatePath = cfg.Vouch.CurrentCertificatePath;
  // Configured host and port each override the looked-up value on their own, with an empty host or
  // port 0 meaning not set. A lookup of h and 443 with only RemotePort 7000 configured gives h and
  // 7000.
  rt.RemoteHost = cfg.RevTunnel.RemoteHost.empty() ? std::move(remoteHostname) : cfg.RevTunnel.RemoteHost;
  rt.RemotePort = cfg.RevTunnel.RemotePort != 0 ? cfg.RevTunnel.RemotePort : remotePort;
  rt.HttpProxy = cfg.HttpProxy;
  rt.state = std::move(st);
  addPortsForServices(rt, cfg.RevTunnel.Services.value_or(std::vector<std::string>{}), statusPort);
  return rt;
}

// Port "dns" on device "d1" of customer "c1" becomes "dns.d1.c1".
std::string ProxyName(const ForwardedPort& port, const state::State& st) {
  return port.Name + "." + st.DeviceID() + "." + st.CustomerID();
}

asio::awaitable<std::optional<TlsCertificate>> loadTLSCertificate(Context::Ptr ctx, const config::Config& cfg,
                                                                  std::shared_ptr<state::State> st,
                                                                  log::LoggerPtr logger,
                                                                  std::chrono::nanoseconds retryEvery) {
  for (;;) {
    auto pair = [&]() -> Result<TlsCertificate> {
      auto found = vouch::GetCertificate(cfg.Vouch);
      if (!found) return Fail(found.error());
      if (!*found) return Fail(Sprintf("no certificate bundle at %q", cfg.Vouch.CurrentCertificatePath));
      // Has to come before the return, which moves the certificate out of found.
      st->StoreValuesFromCertificate(**found, logger);
      return std::move(**found);
    }();
    if (pair) co_return std::move(*pair);
    logger->Warn().Err(pair.error()).Msg("Could not find Certificate. Will keep trying...");
    // A missing bundle and a read error are retried alike, without limit, so an empty result means
    // that ctx has ended.
    if (!co_await SleepCtx(retryEvery, ctx)) co_return std::nullopt;
  }
}

// A missing base URL fails at once, while a failed lookup is retried until ctx ends. On success
// the address is left in State, where StartReverseTunnels picks it up.
asio::awaitable<Status> updateRDCURL(Context::Ptr ctx, const config::Config& cfg, std::shared_ptr<state::State> st,
                                     log::LoggerPtr logger, std::chrono::nanoseconds retryInterval) {
  vouch::HelperApp helper{.isRunningInGDC = st->IsRunningInGDC(), .isRunningInRDC = st->IsRunningInRDC()};
  auto base = cfg.Vouch.GetBaseMTLSURL();
  if (!base) co_return FailWrap(base.error(), "Couldn't get MTLS URL from the configuration");
  auto cert = co_await loadTLSCertificate(ctx, cfg, st, logger);
  if (!cert) co_return Fail("the RDC lookup was cancelled", ErrorKind::Cancelled);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto host = co_await vouch::GetRDCURL(ex, helper, *base, cert, st->HttpTimeout, st->RetryMs, st->RetryMax, ctx);
    // An empty answer counts as a failure, since an empty RDCURL in State stands for an address
    // not yet known.
    if (host && !host->empty()) {
      st->SetRDCURL(*host);
      co_return Status{};
    }
    auto err = host ? Error::New("the RDC lookup answered an empty address") : host.error();
    logger->Error().Err(err).Msg("Problem getting the RDC address from the GDC");
    if (!co_await SleepCtx(retryInterval, ctx)) co_return Fail("the RDC lookup was cancelled", ErrorKind::Cancelled);
  }
}

asio::awaitable<void> StartReverseTunnels(Context::Ptr ctx, std::shared_ptr<state::State> st,
                                          std::string statusPortString, config::Config cfg, log::LoggerPtr logger) {
  // Read once per process: the starter runs once.
  static const auto retryInterval = getTunnelRetryInterval();
  Options opts;
  opts.retryInterval = retryInterval;
  opts.start = [](ReverseTunnel rt, Context::Ptr c) { return Start(std::move(rt), std::move(c)); };
  co_await StartReverseTunnels(std::move(ctx), std::move(st), std::move(statusPortString), std::move(cfg),
                               std::move(logger), std::move(opts));
}

asio::awaitable<void> StartReverseTunnels(Context::Ptr ctx, std::shared_ptr<state::State> st,
                                          std::string statusPortString, config::Config cfgValue,
                                          log::LoggerPtr logger, Options opts) {
  TaskCount::Guard task;
  // Shared read-only by every attempt, which may outlive this frame's
  // suspension points but not the process.
  auto cfg = std::make_shared<const config::Config>(std::move(cfgValue));
  if (!opts.start) opts.start = [](ReverseTunnel rt, Context::Ptr c) { return Start(std::move(rt), std::move(c)); };
  if (!opts.updateRDCURL) {
    // The interval is copied now because opts is moved away further down. The closure holds cfg,
    // as updateRDCURL takes it by reference.
    opts.updateRDCURL = [cfg, st, logger, interval = opts.retryInterval](Context::Ptr c) {
      return updateRDCURL(std::move(c), *cfg, st, logger, interval);
    };
  }

  if (!st->SupportsCloudPlatform) {
    logger->Info().Msg("Token version does not support Ostrel Cloud Platform, skipping reverse tunnel creation.");
    co_return;
  }
  if (st->IsRunningInGDC()) {
    logger->Info().Msg("Running in GDC, skipping reverse tunnel creation.");
    co_return;
  }
  if (st->IsRunningInRDC()) {
    logger->Info().Msg("Running in RDC, skipping reverse tunnel creation.");
    co_return;
  }
  if (st->RDCURL().empty()) {
    logger->Info().Msg("Updating RDC Host.");
    if (auto s = co_await opts.updateRDCURL(ctx); !s) {
      // A lookup cut short by the end of the process is not logged as an error.
      if (ctx->Done()) co_return;
      logger->Error().Err(s.error()).Msg("couldn't get the RDC URL from the configuration.");
      co_return;
    }
  }
  auto statusPort = getPortNumber(statusPortString);
  if (!statusPort) {
    logger->Error().Err(statusPort.error()).Msg("invalid status port number.");
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<const Options>(std::move(opts));
  for (;;) {
    // A child context for each pass lets a restart stop one attempt without ending the root
    // context.
    auto attemptCtx = Context::WithCancel(ctx);
    std::string addr = st->RDCURL();
    // An address that does not parse starts no attempt, but the loop still waits, so a later reset
    // can try a corrected one.
    if (auto hp = parseRemoteHostAndPort(addr); !hp) {
      logger->Warn().Msgf("Failed to parse remote URL %s: %v", addr, hp.error());
    } else {
      logger->Debug().Msgf("Starting reverse tunnel to %s", addr);
      // attempt takes the configuration and options by reference; co_spawn keeps the closure, with
      // its shared pointers to both, until the attempt is over.
      asio::co_spawn(
          ex,
          [=]() -> asio::awaitable<void> {
            co_await attempt(ctx, attemptCtx, *cfg, st, hp->first, hp->second, *statusPort, logger, *shared);
          },
          asio::detached);
    }
    // Waits for a restart request; the end of the process ends the loop too.
    boost::system::error_code ec;
    auto woke = co_await (st->ResetTunnel->async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                          ctx->Wait());
    // Done before the exit test so that the attempt is told to stop on either path. It is not
    // awaited, so it may still be winding down when the next one starts.
    attemptCtx->Cancel();
    if (woke.index() == 1) co_return;
  }
}

}  // namespace tv::rt
