// The reverse-tunnel starter: decides whether the agent opens reverse
// tunnels, finds the tunnel server, chooses the local ports to expose and
// keeps one tunnel client running, restarting it after a failure and
// whenever the RDC address is stored anew.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cert.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "state/state.hpp"

namespace tv::rt {

// A local port the cloud reaches through the tunnel, with its short name.
struct ForwardedPort {
  int LocalPort = 0;
  std::string Name;
};

// One tunnel attempt's settings, built afresh for every attempt.
struct ReverseTunnel {
  std::string Name;
  std::string CertificatePath;  // the PEM bundle: client certificate and key
  std::string RemoteHost;
  int64_t RemotePort = 0;
  std::string HttpProxy;  // may be empty
  std::vector<ForwardedPort> LocalPorts;
  std::shared_ptr<state::State> state;
};

// TUNNEL_RETRY_INTERVAL as a duration; 30 s when unset, empty or
// unparsable (the last with a warning on the default logger).
std::chrono::nanoseconds getTunnelRetryInterval();
// "host" (port 443) or "host:port".
Result<std::pair<std::string, int64_t>> parseRemoteHostAndPort(std::string_view hostAndPort);
// A decimal port from 1 to 65535.
Result<int> getPortNumber(std::string_view portStr);

ReverseTunnel NewReverseTunnel(const config::Config& cfg, std::string remoteHostname, int64_t remotePort,
                               int statusPort, std::shared_ptr<state::State> st);
// Appends the ports of the known services in list order, then the status
// port.
void addPortsForServices(ReverseTunnel& rt, const std::vector<std::string>& services, int statusPort);
// The tunnel proxy name of a forwarded port: its name, the device ID and
// the customer ID joined with ".".
std::string ProxyName(const ForwardedPort& port, const state::State& st);

// Builds the tunnel client for rt, records it in the State and runs it until
// ctx ends (success) or its first login fails (an error).
boost::asio::awaitable<Status> Start(ReverseTunnel rt, Context::Ptr ctx);

// Waits until the current client certificate can be loaded, retrying every
// retryEvery; gives up only when ctx ends (then an empty result).
boost::asio::awaitable<std::optional<TlsCertificate>> loadTLSCertificate(
    Context::Ptr ctx, const config::Config& cfg, std::shared_ptr<state::State> st, log::LoggerPtr logger,
    std::chrono::nanoseconds retryEvery = std::chrono::seconds(10));

// What the starter needs from outside, replaceable in tests.
struct Options {
  // One attempt; Start in the agent.
  std::function<boost::asio::awaitable<Status>(ReverseTunnel, Context::Ptr)> start;
  // The RDC address lookup; updateRDCURL in the agent.
  std::function<boost::asio::awaitable<Status>(Context::Ptr)> updateRDCURL;
  std::chrono::nanoseconds retryInterval{std::chrono::seconds(30)};
};

// Finds the RDC address (waiting for a certificate, retrying the lookup
// every retryInterval) and stores it in the State.
boost::asio::awaitable<Status> updateRDCURL(Context::Ptr ctx, const config::Config& cfg,
                                            std::shared_ptr<state::State> st, log::LoggerPtr logger,
                                            std::chrono::nanoseconds retryInterval);

// The starter as the application runs it. Returns when it decides not to
// open tunnels, cannot start, or when ctx ends.
boost::asio::awaitable<void> StartReverseTunnels(Context::Ptr ctx, std::shared_ptr<state::State> st,
                                                 std::string statusPortString, config::Config cfg,
                                                 log::LoggerPtr logger);
boost::asio::awaitable<void> StartReverseTunnels(Context::Ptr ctx, std::shared_ptr<state::State> st,
                                                 std::string statusPortString, config::Config cfg,
                                                 log::LoggerPtr logger, Options opts);

}  // namespace tv::rt
