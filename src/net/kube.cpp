/*
 * Turns a pod's environment and service-account files into a KubeConfig, checks it into a client
 * with a TLS context, and sends JSON requests to the API server. InClusterConfig reads the token
 * but only records the CA path; KubeClient::New loads the CA from it. Get, Create and Update check
 * the object's name, build a path and go through Call, whose answer DecodeKubeAnswer turns into an
 * object or an error.
 */
#include "net/kube.hpp"
#include "net/tls.hpp"

#include <array>
#include <cstdlib>
#include <mutex>


#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "base/cert.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "net/http.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;

// Guards g_dir, which SetServiceAccountDir may replace while another thread reads it.
std::mutex g_dir_mu;
std::string g_dir = kServiceAccountDir;

// An unset variable gives an empty string, so callers need a single test for unset and empty; a
// std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// API answers larger than this are refused (a Secret is at most 1 MiB).
constexpr size_t kMaxAnswerBytes = 8 << 20;


}  // namespace

void SetServiceAccountDir(std::string dir) {
  std::lock_guard lock(g_dir_mu);
  g_dir = std::move(dir);
}

Result<KubeConfig> InClusterConfig() {
  std::string dir;
  {
    // The lock covers only the copy, so no file is read while it is held.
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
  if (!certs || certs->empty()) {
    return Fail(Sprintf("unable to load root certificates from %s: no certificate in it", cfg.CAFile));
  }
  TlsClientBuilder tls;
  if (tls.TrustRoots(*certs) == 0)
    return Fail(Sprintf("unable to load root certificates from %s: no certificate could be added", cfg.CAFile));
  auto c = std::make_shared<KubeClient>();
  c->cfg_ = cfg;
  c->tls_ = tls.Context();
  return c;
}

asio::awaitable<Result<Json>> KubeClient::Call(std::string method, std::string path, std::optional<Json> body,
                                               Context::Ptr ctx) {
  // The two are joined as they stand, so path must begin with "/".
  const std::string target = cfg_.Host + path;
  auto url = boost::urls::parse_uri(target);
  if (!url) co_return Fail(Sprintf("invalid Kubernetes API URL %q", target));
  // Projected service-account tokens are rotated in place: read the file
  // each time, keeping the last good value if it cannot be read.
  std::string token = cfg_.BearerToken;
  if (!cfg_.TokenFile.empty()) {
    // An empty file counts as unreadable. The value read stays local to this call; the fallback is
    // the token the configuration was made with.
    if (auto t = ReadFile(cfg_.TokenFile); t && !t->empty()) token = std::move(*t);
  }
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();

  ClientOptions opts;
  opts.Tls = tls_;
  opts.Timeout = Timeout;
  opts.MaxRedirects = -1;
  // The client is made for each call on the calling coroutine's executor, so a KubeClient is tied
  // to no event loop. Calls share the TLS context made in New.
  auto client = Client::New(co_await asio::this_coro::executor, opts);
  Request req;
  // Copied rather than moved, because DecodeKubeAnswer names the method again at the end.
  req.Method = method;
  req.Url = boost::urls::url(*url);
  req.Ctx = ctx;
  req.Header.set("Accept", "application/json");
  if (!token.empty()) req.Header.set("Authorization", "Bearer " + token);
  if (body) {
    req.Header.set("Content-Type", "application/json");
    req.Body = JsonDump(*body);
  }
  auto resp = co_await client->Do(std::move(req));
  if (!resp) co_return Fail(resp.error());
  // The limit is 8 << 20, or 8388608 bytes. The status is not looked at until the body is read, so
  // it bounds the text of failures as well.
  auto text = co_await resp->ReadAtMost(kMaxAnswerBytes, "API answer");
  if (!text) co_return Fail(text.error());
  co_return DecodeKubeAnswer(resp->StatusCode, *text, method, path);
}

// "/api/v1", "default" and "secrets" give "/api/v1/namespaces/default/secrets".
std::string KubeObjects::collection() const {
  return Sprintf("%s/namespaces/%s/%s", prefix_, namespace_, resource_);
}

// Without the check an empty name would leave a path ending in "/", which names no single object.
asio::awaitable<Result<Json>> KubeObjects::Get(std::string name, Context::Ptr ctx) {
  if (name.empty()) co_return Fail(Sprintf("resource name may not be empty"));
  co_return co_await client_->Call("GET", collection() + "/" + name, std::nullopt, std::move(ctx));
}

// The request goes to the collection, so the name travels only inside the object and is checked
// there.
asio::awaitable<Result<Json>> KubeObjects::Create(Json obj, Context::Ptr ctx) {
  if (KubeObjectName(obj).empty()) co_return Fail("resource name may not be empty");
  co_return co_await client_->Call("POST", collection(), std::move(obj), std::move(ctx));
}

asio::awaitable<Result<Json>> KubeObjects::Update(Json obj, Context::Ptr ctx) {
  // A copy of its own, so that it stays valid when obj is moved into the call below.
  std::string name = KubeObjectName(obj);
  if (name.empty()) co_return Fail("resource name may not be empty");
  co_return co_await client_->Call("PUT", collection() + "/" + name, std::move(obj), std::move(ctx));
}


}  // namespace tv::net
