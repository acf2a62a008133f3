// A small Kubernetes REST layer: the in-cluster configuration a pod
// receives, and typed clients for the Secrets and Leases of one namespace.
// Objects travel as JSON in the API's own shapes; an update sends the
// object as it was read, so its resourceVersion makes a concurrent change
// fail with a conflict instead of being overwritten.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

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

// Whether an error of these clients says that the object does not exist.
bool IsNotFound(const Error& e);
// Whether it says that the object changed since it was read (or already
// exists, on create).
bool IsConflict(const Error& e);

// What a call made of an answer: the object of a 2xx answer, else an error
// carrying the Status message (method and path name the call).
Result<Json> DecodeKubeAnswer(int status, const std::string& text, std::string_view method, std::string_view path);

// metadata.name of an object; empty when it has none.
std::string KubeObjectName(const Json& obj);

class KubeClient {
 public:
  // Checks that the configuration can be used: an https host and a CA
  // bundle that can be read and holds at least one certificate.
  static Result<std::shared_ptr<KubeClient>> New(const KubeConfig& cfg);
  const KubeConfig& Config() const { return cfg_; }

  // One API call: method on path (below the host) with an optional JSON
  // body. The answer's object, or an error carrying the Status message.
  // Answers are bounded in size; every call has a time limit.
  boost::asio::awaitable<Result<Json>> Call(std::string method, std::string path, std::optional<Json> body,
                                            Context::Ptr ctx);

  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);

 private:
  KubeConfig cfg_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

// Get, create and update of one kind of object in one namespace.
class KubeObjects {
 public:
  KubeObjects(std::shared_ptr<KubeClient> c, std::string ns, std::string prefix, std::string resource)
      : client_(std::move(c)), namespace_(std::move(ns)), prefix_(std::move(prefix)), resource_(std::move(resource)) {}
  const std::string& Namespace() const { return namespace_; }

  boost::asio::awaitable<Result<Json>> Get(std::string name, Context::Ptr ctx);
  boost::asio::awaitable<Result<Json>> Create(Json obj, Context::Ptr ctx);
  // obj carries the metadata (name, resourceVersion) it was read with.
  boost::asio::awaitable<Result<Json>> Update(Json obj, Context::Ptr ctx);

 private:
  std::string collection() const;
  std::shared_ptr<KubeClient> client_;
  std::string namespace_;
  std::string prefix_;    // "/api/v1" or "/apis/<group>/<version>"
  std::string resource_;  // "secrets", "leases"
};

// The Secrets (core group) of one namespace.
class SecretClient : public KubeObjects {
 public:
  SecretClient(std::shared_ptr<KubeClient> c, std::string ns)
      : KubeObjects(std::move(c), std::move(ns), "/api/v1", "secrets") {}
};

// The Leases (coordination group) of one namespace.
class LeaseClient : public KubeObjects {
 public:
  LeaseClient(std::shared_ptr<KubeClient> c, std::string ns)
      : KubeObjects(std::move(c), std::move(ns), "/apis/coordination.k8s.io/v1", "leases") {}
};

}  // namespace tv::net
