/*
 * Holds proxy settings from configuration to wire message. ConfigSource stores them by name under
 * a mutex, Aggregator::Load reads a copy without the disabled ones, and MarshalToMsg turns one
 * into its announcement.
 */
#include "zavo/pkg/config/proxy.hpp"

namespace tv::zavo::config {

void TCPMuxProxyConfig::Complete() {
  if (LocalIP.empty()) LocalIP = "127.0.0.1";
  if (Transport.BandwidthLimitMode.empty()) Transport.BandwidthLimitMode = "client";
}

msg::NewProxy TCPMuxProxyConfig::MarshalToMsg() const {
  msg::NewProxy m;
  m.ProxyName = Name;
  m.ProxyType = Type;
  m.UseEncryption = Transport.UseEncryption;
  m.UseCompression = Transport.UseCompression;
  m.BandwidthLimit = Transport.BandwidthLimit;
  // "client" is left out of the message, so the field is filled only for another mode.
  if (Transport.BandwidthLimitMode != "client") m.BandwidthLimitMode = Transport.BandwidthLimitMode;
  m.Group = Group;
  m.GroupKey = GroupKey;
  m.Metas = Metadatas;
  m.Annotations = Annotations;
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
  m.Multiplexer = Multiplexer;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPassword;
  m.RouteByHTTPUser = RouteByHTTPUser;
  return m;
}

Status ConfigSource::ReplaceAll(const std::vector<TCPMuxProxyConfig>& proxies,
                                const std::vector<std::string>& visitors) {
  // Built aside and swapped in at the end, so a nameless proxy or any visitor makes the call fail
  // with the stored set unchanged.
  std::map<std::string, TCPMuxProxyConfig> next;
  for (const auto& p : proxies) {
    if (p.Name.empty()) return Fail("proxy name is empty");
    next[p.Name] = p;
  }
  if (!visitors.empty()) return Fail("visitors are not supported");
  std::lock_guard lk(mu_);
  proxies_ = std::move(next);
  return Status{};
}

std::map<std::string, TCPMuxProxyConfig> ConfigSource::Proxies() const {
  std::lock_guard lk(mu_);
  return proxies_;
}

Result<std::vector<TCPMuxProxyConfig>> Aggregator::Load() const {
  if (!source_) return Fail("no config source");
  std::vector<TCPMuxProxyConfig> out;
  for (auto& [name, p] : source_->Proxies()) {  // a map: sorted by name
    // An unset Enabled counts as enabled; only an explicit false drops the proxy.
    if (p.Enabled.has_value() && !*p.Enabled) continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace tv::zavo::config
