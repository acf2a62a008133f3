// The process-wide runtime record shared by all tasks.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/cert.hpp"
#include "base/log.hpp"
#include "net/kube.hpp"

namespace tv::state {

// What the status page asks of a running tunnel client.
struct ProxyStatus {
  std::string Name;
  std::string Phase;
  std::string Err;
  int LocalPort = 0;
};
class StatusExporter {
 public:
  virtual ~StatusExporter() = default;
  virtual std::optional<ProxyStatus> GetProxyStatus(const std::string& name) const = 0;
};
// A tunnel proxy configuration as the status page sees it.
struct ProxyConfig {
  std::string Name;
  int LocalPort = 0;
};

// A queue of booleans without buffer: an offer succeeds only when a
// receiver is waiting.
using ResetChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

class State {
 public:
  // NewState. Inside the cloud (DEPLOYED_ENVIRONMENT "GDC" or "RDC") also
  // builds the Kubernetes clients, stopping the process at panic level when
  // that fails.
  static std::shared_ptr<State> NewState(boost::asio::any_io_executor ex, int64_t httpTimeout, int64_t retryMs,
                                         int64_t retryMax, bool supportsCloudPlatform, std::string version,
                                         log::LoggerPtr logger);

  std::string GDCHost;  // set once by the proxy runner before serving
  int64_t HttpTimeout = 0;
  int64_t RetryMs = 0;
  int64_t RetryMax = 0;
  std::shared_ptr<ResetChannel> ResetTunnel;
  bool SupportsCloudPlatform = false;
  std::shared_ptr<net::SecretClient> SecretClient;
  std::shared_ptr<net::LeaseClient> LeaseClient;
  std::string Version;
  std::atomic<bool> Registered{false};
  std::string Environment;  // set by the credential manager's construction

  void SetRDCURL(const std::string& url);  // also offers a tunnel restart
  std::string RDCURL() const;
  void SetCertificate(tv::Certificate c);
  tv::Certificate Certificate() const;
  void SetCustomerName(const std::string& name);
  std::string CustomerName() const;
  std::string CustomerID() const;
  std::string DeviceID() const;
  bool IsRunningInGDC() const { return deployedEnvironment_ == "GDC"; }
  bool IsRunningInRDC() const { return deployedEnvironment_ == "RDC"; }
  void StoreValuesFromCertificate(const TlsCertificate& cert, const log::LoggerPtr& logger);
  void SetZavoClient(std::shared_ptr<StatusExporter> client);
  std::shared_ptr<StatusExporter> ZavoClient() const;
  void SetProxyConfigs(std::vector<ProxyConfig> configs);
  std::vector<ProxyConfig> ProxyConfigs() const;

 private:
  mutable std::shared_mutex mu_;
  std::string rdcURL_;
  std::string deployedEnvironment_;
  std::string customerID_;
  std::string deviceID_;
  std::string customerName_;
  tv::Certificate certificate_;
  std::shared_ptr<StatusExporter> zavoClient_;
  std::vector<ProxyConfig> proxyConfigs_;
};

}  // namespace tv::state
