// A small Kubernetes REST layer: the in-cluster configuration a pod
// receives, and typed clients for the Secrets and Leases of one namespace.
#pragma once
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tv::net {

struct KubeConfig {
  std::string Host;         // "https://" + KUBERNETES_SERVICE_HOST ":" KUBERNETES_SERVICE_PORT
  std::string BearerToken;  // the service-account token
  std::string CAFile;       // the service-account CA bundle
  std::string TokenFile;
};

inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// Reads KUBERNETES_SERVICE_HOST/PORT and the service-account files ("token",
// "ca.crt") under root_dir.
Result<KubeConfig> InClusterConfig(const std::string& root_dir);
// The same under the process-wide service-account directory:
// kServiceAccountDir unless SetServiceAccountDir changed it (tests do).
Result<KubeConfig> InClusterConfig();
void SetServiceAccountDir(std::string dir);

class KubeClient {
 public:
  // Checks that the configuration can be used: an https host and a CA
  // bundle that can be read and holds at least one certificate.
  static Result<std::shared_ptr<KubeClient>> New(const KubeConfig& cfg);
  const KubeConfig& Config() const { return cfg_; }

 private:
  KubeConfig cfg_;
};

// Operations on the Secrets (core group) of one namespace.
class SecretClient {
 public:
  SecretClient(std::shared_ptr<KubeClient> c, std::string ns) : client_(std::move(c)), namespace_(std::move(ns)) {}
  const std::string& Namespace() const { return namespace_; }

 private:
  std::shared_ptr<KubeClient> client_;
  std::string namespace_;
};

// Operations on the Leases (coordination group) of one namespace.
class LeaseClient {
 public:
  LeaseClient(std::shared_ptr<KubeClient> c, std::string ns) : client_(std::move(c)), namespace_(std::move(ns)) {}
  const std::string& Namespace() const { return namespace_; }

 private:
  std::shared_ptr<KubeClient> client_;
  std::string namespace_;
};

}  // namespace tv::net
