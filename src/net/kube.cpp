#include "net/kube.hpp"

#include <cstdlib>
#include <mutex>

#include "base/cert.hpp"
#include "base/files.hpp"
#include "base/format.hpp"

namespace tv::net {
namespace {

std::mutex g_dir_mu;
std::string g_dir = kServiceAccountDir;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void SetServiceAccountDir(std::string dir) {
  std::lock_guard lock(g_dir_mu);
  g_dir = std::move(dir);
}

Result<KubeConfig> InClusterConfig() {
  std::string dir;
  {
    std::lock_guard lock(g_dir_mu);
    dir = g_dir;
  }
  return InClusterConfig(dir);
}

Result<KubeConfig> InClusterConfig(const std::string& root_dir) {
  std::string host = Env("KUBERNETES_SERVICE_HOST");
  std::string port = Env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
        "defined");
  }
  KubeConfig cfg;
  cfg.TokenFile = root_dir + "/token";
  cfg.CAFile = root_dir + "/ca.crt";
  auto token = ReadFile(cfg.TokenFile);
  if (!token) return std::unexpected(token.error());
  cfg.BearerToken = std::move(*token);
  // An IPv6 address needs brackets to be told from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  cfg.Host = "https://" + host + ":" + port;
  return cfg;
}

Result<std::shared_ptr<KubeClient>> KubeClient::New(const KubeConfig& cfg) {
  if (!cfg.Host.starts_with("https://") || cfg.Host.size() == 8)
    return Fail(Sprintf("invalid Kubernetes API address %q", cfg.Host));
  if (cfg.CAFile.empty()) return Fail("no CA file for the Kubernetes API server");
  auto ca = ReadFile(cfg.CAFile);
  if (!ca) return Fail(Sprintf("unable to load root certificates: %s", ca.error()));
  auto certs = Certificate::AllFromPem(*ca);
  if (!certs) return Fail(Sprintf("unable to load root certificates from %s: %s", cfg.CAFile, certs.error()));
  auto c = std::make_shared<KubeClient>();
  c->cfg_ = cfg;
  return c;
}

}  // namespace tv::net
