/*
 * Gathers what the "/status" and "/info" documents report and turns it into JSON. Host name and
 * system come from uname, addresses from getifaddrs, and the rest from the shared State and the
 * tunnel configuration. ListInterfaces produces plain prefix texts and ReportedAddresses parses
 * and filters them, so the filter can run on any list without touching the system. GetInfo starts
 * from GetStatus and adds the State's values and the tunnel client's view of each recorded proxy.
 */
#include "status/status.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/format.hpp"

namespace tv::status {
namespace {

struct HostInfo {
  std::string Hostname;
  std::string OS;
};

Result<HostInfo> GetHostInfo() {
  struct utsname u {};
  if (::uname(&u) != 0) return Fail(Sprintf("could not read host information: %s", std::strerror(errno)));
  HostInfo h{u.nodename, u.sysname};
  // "Linux" is reported as "linux". The unsigned char parameter matters because tolower is
  // undefined for negative values other than EOF.
  std::transform(h.OS.begin(), h.OS.end(), h.OS.begin(), [](unsigned char c) { return std::tolower(c); });
  return h;
}

int PrefixLength(const sockaddr* mask) {
  if (!mask) return -1;
  const unsigned char* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// The caller must pass an entry whose ifa_addr is set and is IPv4 or IPv6, since every other
// family would be read as IPv6. An address that cannot be formatted gives an empty text, which
// ReportedAddresses logs and skips.
std::string PrefixText(const ifaddrs* ifa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src = ifa->ifa_addr->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
  if (!inet_ntop(ifa->ifa_addr->sa_family, src, buf, sizeof buf)) return "";
  int bits = PrefixLength(ifa->ifa_netmask);
  // A missing mask reads as the full length, as for a point-to-point peer.
  if (bits < 0) bits = ifa->ifa_addr->sa_family == AF_INET ? 32 : 128;
  return std::string(buf) + "/" + std::to_string(bits);
}

// Expects the address bytes in network order, as inet_pton writes them: 4 are meaningful for IPv4,
// 16 for IPv6.
bool LinkLocal(int family, const unsigned char* b) {
  if (family == AF_INET) {
    if (b[0] == 169 && b[1] == 254) return true;                // unicast
    return b[0] == 224 && b[1] == 0 && b[2] == 0;               // multicast 224.0.0.0/24
  }
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0x9a & 0xc0 is
  // 0x80, while 0xc0 & 0xc0 is not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;      // fe80::/10
  // The low four bits of the second byte hold the multicast scope and the high four hold flags, so
  // both ff02::1 and ff12::1 match.
  return b[0] == 0xff && (b[1] & 0x0f) == 0x02;                // multicast, link-local scope
}

}  // namespace

Result<std::vector<InterfaceEntry>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Sprintf("could not list network interfaces: %s", std::strerror(errno)));
  std::vector<InterfaceEntry> out;
  // Maps a name to its position in out. Positions stay valid when out grows, where pointers to its
  // elements would not.
  std::map<std::string, size_t> index;
  // getifaddrs lists every interface's link entry first, in index order,
  // then the addresses; grouping by name keeps that order.
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    std::string name = ifa->ifa_name;
    // IPv4 aliases carry a label "eth0:1"; they belong to eth0.
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    // out.size() is taken before the new element is appended, so it is that element's position.
    // For a name already present, try_emplace changes nothing and returns the old position.
    auto [it, added] = index.try_emplace(name, out.size());
    if (added) {
      out.emplace_back();
      out.back().Name = name;
    }
    InterfaceEntry& e = out[it->second];
    if (ifa->ifa_flags & IFF_LOOPBACK) e.Loopback = true;
    // An interface without an IP address keeps its entry, only with no prefixes.
    if (!ifa->ifa_addr) continue;
    int fam = ifa->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    e.Prefixes.push_back(PrefixText(ifa));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<IPAddress> ReportedAddresses(const std::vector<InterfaceEntry>& interfaces,
                                         const log::LoggerPtr& logger) {
  std::vector<IPAddress> out;
  for (const auto& itf : interfaces) {
    // Interfaces that are down still count: their addresses stay assigned.
    if (itf.Loopback) continue;
    for (const auto& prefix : itf.Prefixes) {
      auto slash = prefix.find('/');
      std::string addr = prefix.substr(0, slash);
      unsigned char b[16] = {};
      // A colon decides the family, as it occurs in IPv6 texts and not in dotted IPv4 ones.
      int family = addr.find(':') != std::string::npos ? AF_INET6 : AF_INET;
      bool ok = slash != std::string::npos && inet_pton(family, addr.c_str(), b) == 1;
      if (ok) {
        std::string len = prefix.substr(slash + 1);
        int max = family == AF_INET ? 32 : 128;
        // The length and digit checks must come before stoi, which throws on empty or oversized
        // numbers. For IPv4 "24" passes, "33" exceeds the maximum and "1234" is already too long.
        ok = !len.empty() && len.size() <= 3 && std::all_of(len.begin(), len.end(), ::isdigit) &&
             std::stoi(len) <= max;
      }
      if (!ok) {
        logger->Warn().Msgf("Failed to parse ipAddress %s, %v", prefix,
                            Sprintf("invalid CIDR address: %s", prefix));
        continue;
      }
      if (LinkLocal(family, b)) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      // Formatting the parsed bytes again drops the prefix length and normalizes the spelling:
      // "2001:DB8:0::1/64" is reported as "2001:db8::1".
      inet_ntop(family, b, buf, sizeof buf);
      out.push_back(IPAddress{.Address = buf, .InterfaceName = itf.Name});
    }
  }
  return out;
}

Json StatusResponse::ToJson() const {
  Json j = Json::object();
  j["certificateExpiry"] = CertificateExpiry;
  j["hostname"] = Hostname;
  Json addrs = Json::array();
  for (const auto& a : IpAddresses) {
    Json e = Json::object();
    e["address"] = a.Address;
    e["interfaceName"] = a.InterfaceName;
    addrs.push_back(std::move(e));
  }
  j["ipAddresses"] = std::move(addrs);
  j["osInformation"] = OsInformation;
  // An unset list becomes null, which keeps it distinct from a list that is set but has no
  // entries.
  j["managedServices"] = ManagedServices ? Json(*ManagedServices) : Json(nullptr);
  return j;
}

// The status fields and the additional ones share one flat object. A proxy's "err" key appears
// only when there is an error text, whereas "proxyStatus" is present even when unset, as null.
Json InfoResponse::ToJson() const {
  Json j = Status.ToJson();
  j["customerName"] = CustomerName;
  j["environment"] = Environment;
  j["version"] = Version;
  if (ProxyStatus) {
    Json list = Json::array();
    for (const auto& p : *ProxyStatus) {
      Json e = Json::object();
      e["name"] = p.Name;
      e["status"] = p.Status;
      if (!p.Err.empty()) e["err"] = p.Err;
      e["localPort"] = p.LocalPort;
      list.push_back(std::move(e));
    }
    j["proxyStatus"] = std::move(list);
  } else {
    j["proxyStatus"] = nullptr;
  }
  j["RegistrationStatus"] = Registered ? "REGISTERED" : "UNREGISTERED";
  return j;
}

// A null logger is replaced with the default one, since ReportedAddresses uses its logger without
// a check.
Status::Status(std::shared_ptr<state::State> st, config::ReverseTunnel rt, log::LoggerPtr logger)
    : state_(std::move(st)), reverseTunnel_(std::move(rt)), logger_(logger ? std::move(logger) : log::Default()) {}

Result<StatusResponse> Status::GetStatus() const {
  auto host = GetHostInfo();
  if (!host) return std::unexpected(host.error());
  auto interfaces = ListInterfaces();
  if (!interfaces) return std::unexpected(interfaces.error());
  StatusResponse r;
  r.CertificateExpiry = state_->Certificate().NotAfterUnixMillis();
  r.Hostname = std::move(host->Hostname);
  r.IpAddresses = ReportedAddresses(*interfaces, logger_);
  r.OsInformation = std::move(host->OS);
  r.ManagedServices = reverseTunnel_.Services;
  return r;
}

// Each State getter takes the lock for itself, so the document is not one consistent snapshot: a
// tunnel restart may fall between two reads.
Result<InfoResponse> Status::GetInfo() const {
  auto st = GetStatus();
  if (!st) return FailWrap(st.error(), "could not collect the status document");
  InfoResponse r;
  r.Status = std::move(*st);
  r.CustomerName = state_->CustomerName();
  r.Environment = state_->Environment;
  r.Version = state_->Version;
  if (auto client = state_->ZavoClient()) {
    std::vector<ProxyStatusEntry> entries;
    for (const auto& cfg : state_->ProxyConfigs()) {
      auto ps = client->GetProxyStatus(cfg.Name);
      if (!ps) continue;
      // Keeps the part before the first dot, so "ssh.dev7.acme" is shown as "ssh". Without a dot,
      // find returns npos and the whole name stays.
      std::string name = ps->Name.substr(0, ps->Name.find('.'));
      entries.push_back(ProxyStatusEntry{.Name = name, .Status = ps->Phase, .Err = ps->Err, .LocalPort = ps->LocalPort});
    }
    // With no client, or none of its proxies known, ProxyStatus stays unset and is written as
    // null, not as an empty list.
    if (!entries.empty()) r.ProxyStatus = std::move(entries);
  }
  r.Registered = state_->Registered.load();
  return r;
}

}  // namespace tv::status
