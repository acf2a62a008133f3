// Status collection for "/status" and "/info".
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "state/state.hpp"

namespace tv::status {

struct IPAddress {
  std::string Address;
  std::string InterfaceName;
};

struct StatusResponse {
  int64_t CertificateExpiry = 0;  // Unix milliseconds
  std::string Hostname;
  std::vector<IPAddress> IpAddresses;
  std::string OsInformation;
  std::optional<std::vector<std::string>> ManagedServices;
  Json ToJson() const;
};

struct ProxyStatusEntry {
  std::string Name, Status, Err;
  int LocalPort = 0;
};

struct InfoResponse {
  StatusResponse Status;
  std::string CustomerName;
  std::string Environment;
  std::string Version;
  std::optional<std::vector<ProxyStatusEntry>> ProxyStatus;
  bool Registered = false;
  Json ToJson() const;
};

// One network interface as the operating system lists it, with its
// addresses in prefix form ("192.0.2.7/24", "2001:db8::1/64").
struct InterfaceEntry {
  std::string Name;
  bool Loopback = false;
  std::vector<std::string> Prefixes;
};

// The host's interfaces in the system's order.
Result<std::vector<InterfaceEntry>> ListInterfaces();
// The addresses worth reporting: loopback interfaces and link-local
// addresses are left out; unparsable entries are logged at warn and skipped.
std::vector<IPAddress> ReportedAddresses(const std::vector<InterfaceEntry>& interfaces,
                                         const log::LoggerPtr& logger);

class Status {
 public:
  Status(std::shared_ptr<state::State> st, config::ReverseTunnel rt, log::LoggerPtr logger);
  Result<StatusResponse> GetStatus() const;
  Result<InfoResponse> GetInfo() const;

 private:
  std::shared_ptr<state::State> state_;
  config::ReverseTunnel reverseTunnel_;
  log::LoggerPtr logger_;
};

}  // namespace tv::status
