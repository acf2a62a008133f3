#include "state/state.hpp"

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <mutex>

namespace tv::state {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The last "/"-separated piece of the URI's path: the device name at the end
// of a SPIFFE ID. Empty when the path ends with "/" or the URI has no path.
std::string LastPathPiece(const std::string& uri) {
  std::string path;
  if (auto u = boost::urls::parse_uri_reference(uri)) {
    // An opaque URI ("urn:a:b") has no path to take a piece of.
    bool opaque = u->has_scheme() && !u->has_authority() && !u->is_path_absolute();
    if (!opaque) path = u->path();  // percent-decoded
  } else {
    path = uri;
  }
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::shared_ptr<State> State::NewState(boost::asio::any_io_executor ex, int64_t httpTimeout, int64_t retryMs,
                                       int64_t retryMax, bool supportsCloudPlatform, std::string version,
                                       log::LoggerPtr logger) {
  auto s = std::make_shared<State>();
  s->deployedEnvironment_ = Env("DEPLOYED_ENVIRONMENT");
  s->ResetTunnel = std::make_shared<ResetChannel>(ex, 0);
  s->HttpTimeout = httpTimeout;
  s->RetryMs = retryMs;
  s->RetryMax = retryMax;
  s->SupportsCloudPlatform = supportsCloudPlatform;
  s->Version = std::move(version);

  if (s->IsRunningInGDC() || s->IsRunningInRDC()) {
    if (!logger) logger = log::Default();
    auto cfg = net::InClusterConfig();
    if (!cfg) logger->Panic().Err(cfg.error()).Msg("Could not get InClusterConfig");
    auto client = net::KubeClient::New(*cfg);
    if (!client) logger->Panic().Err(client.error()).Msg("Could not create Kubernetes client");
    std::string ns = Env("POD_NAMESPACE");
    s->SecretClient = std::make_shared<net::SecretClient>(*client, ns);
    s->LeaseClient = std::make_shared<net::LeaseClient>(*client, ns);
  }
  return s;
}

void State::SetRDCURL(const std::string& url) {
  {
    std::unique_lock lock(mu_);
    rdcURL_ = url;
  }
  // Offered after the lock is released: a waiting reverse-tunnel loop may be
  // resumed on this thread and read the state straight away. With no
  // receiver waiting the offer is dropped; it never blocks.
  if (ResetTunnel) ResetTunnel->try_send(boost::system::error_code{}, true);
}

std::string State::RDCURL() const {
  std::shared_lock lock(mu_);
  return rdcURL_;
}

void State::SetCertificate(tv::Certificate c) {
  std::unique_lock lock(mu_);
  certificate_ = std::move(c);
}

tv::Certificate State::Certificate() const {
  std::shared_lock lock(mu_);
  return certificate_;
}

void State::SetCustomerName(const std::string& name) {
  std::unique_lock lock(mu_);
  customerName_ = name;
}

std::string State::CustomerName() const {
  std::shared_lock lock(mu_);
  return customerName_;
}

std::string State::CustomerID() const {
  std::shared_lock lock(mu_);
  return customerID_;
}

std::string State::DeviceID() const {
  std::shared_lock lock(mu_);
  return deviceID_;
}

void State::StoreValuesFromCertificate(const TlsCertificate& cert, const log::LoggerPtr& logger) {
  bool noOrganization = false;
  bool noURI = false;
  {
    std::unique_lock lock(mu_);
    // The first values found stay for the life of the process.
    if (!customerID_.empty() && !deviceID_.empty()) return;
    // Inside the cloud the certificate does not name a customer device.
    if (IsRunningInGDC() || IsRunningInRDC()) return;
    const tv::Certificate& leaf = !cert.Leaf.Empty() ? cert.Leaf : (cert.Chain.empty() ? cert.Leaf : cert.Chain.front());
    auto orgs = leaf.Organizations();
    if (!orgs.empty()) {
      customerID_ = orgs.front();
    } else {
      noOrganization = true;
    }
    auto uris = leaf.URIs();
    if (!uris.empty()) {
      deviceID_ = LastPathPiece(uris.front());
    } else {
      noURI = true;
    }
  }
  // Logged outside the lock: the lock only ever guards copies.
  const log::LoggerPtr& l = logger ? logger : log::Default();
  if (noOrganization) l->Warn().Msg("Certificate Organization is empty. Could not find the Customer ID.");
  if (noURI) l->Warn().Msg("Certificate URIs is empty. Could not find the SPIFFEID.");
}

void State::SetZavoClient(std::shared_ptr<StatusExporter> client) {
  std::unique_lock lock(mu_);
  zavoClient_ = std::move(client);
}

std::shared_ptr<StatusExporter> State::ZavoClient() const {
  std::shared_lock lock(mu_);
  return zavoClient_;
}

void State::SetProxyConfigs(std::vector<ProxyConfig> configs) {
  std::unique_lock lock(mu_);
  proxyConfigs_ = std::move(configs);
}

std::vector<ProxyConfig> State::ProxyConfigs() const {
  std::shared_lock lock(mu_);
  return proxyConfigs_;
}

}  // namespace tv::state
