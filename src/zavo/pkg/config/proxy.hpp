// Proxy configurations (one "tcpmux" proxy per exposed local port) and the
// configuration sources the tunnel client loads them from.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "zavo/pkg/msg/msg.hpp"

namespace tv::zavo::config {

struct ProxyTransport {
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string BandwidthLimit;      // text quantity; empty: no limit
  std::string BandwidthLimitMode;  // "client" after completion
  bool operator==(const ProxyTransport&) const = default;
};

struct ProxyBaseConfig {
  std::string Name;
  std::string Type;
  std::optional<bool> Enabled;  // unset means enabled
  ProxyTransport Transport;
  std::string LocalIP;          // "127.0.0.1" after completion
  int64_t LocalPort = 0;
  std::string Group, GroupKey;
  std::map<std::string, std::string> Metadatas, Annotations;
  bool operator==(const ProxyBaseConfig&) const = default;
};

struct TCPMuxProxyConfig : ProxyBaseConfig {
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
  std::string Multiplexer;  // "httpconnect"
  std::string HTTPUser, HTTPPassword, RouteByHTTPUser;
  bool operator==(const TCPMuxProxyConfig&) const = default;

  // LocalIP "127.0.0.1" and BandwidthLimitMode "client" when empty.
  void Complete();
  // The NewProxy message announcing this proxy (its name is then replaced
  // by the name on the wire).
  msg::NewProxy MarshalToMsg() const;
};

// Proxies (and visitors, which this system never has) keyed by name.
class ConfigSource {
 public:
  // Replaces everything; a later proxy of the same name replaces an earlier
  // one. Fails on a proxy without a name.
  Status ReplaceAll(const std::vector<TCPMuxProxyConfig>& proxies, const std::vector<std::string>& visitors);
  std::map<std::string, TCPMuxProxyConfig> Proxies() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, TCPMuxProxyConfig> proxies_;
};

// The view the service loads: the source's proxies, disabled ones dropped,
// sorted by name.
class Aggregator {
 public:
  explicit Aggregator(std::shared_ptr<ConfigSource> source) : source_(std::move(source)) {}
  Result<std::vector<TCPMuxProxyConfig>> Load() const;

 private:
  std::shared_ptr<ConfigSource> source_;
};

}  // namespace tv::zavo::config
