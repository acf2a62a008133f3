// Feeds arbitrary answers of the Kubernetes API (status and body) to what
// reads them: the call's decoding into an object or a Status error, then the
// Lease's holder and term and the Secret's bundle, and the object sent back
// on an update, as the credential store uses them.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "auth/kube_objects.hpp"
#include "base/json.hpp"
#include "net/kube.hpp"

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Odd first byte: a success (200 to 207); even: any status from 100 to 611.
  const int status = data[0] & 1 ? 200 + data[1] % 8 : 100 + ((data[0] >> 1) << 8 | data[1]) % 512;
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  auto j = net::DecodeKubeAnswer(status, text, "GET", "/api/v1/namespaces/ns/secrets/bundle");
  if (!j) {
    (void)net::IsNotFound(j.error());
    (void)net::IsConflict(j.error());
    (void)j.error().Text();
    return 0;
  }
  if (!j->is_object()) std::abort();
  for (auto now : {std::chrono::system_clock::now(), std::chrono::system_clock::time_point{}}) {
    (void)auth::LeaseHeld(*j, now);
  }
  if (const Json* holder = auth::JsonField(*j, "spec", "holderIdentity"); holder && holder->is_string())
    (void)holder->get<std::string>();
  if (auto bundle = auth::BundleFromSecret(*j)) (void)bundle->size();
  // The object goes back with new data (a Secret) or a new term (a Lease).
  (void)net::KubeObjectName(*j);
  Json updated = *j;
  updated["data"] = Json{{auth::kBundleKey, "YQ=="}};
  if (!updated["spec"].is_object()) updated["spec"] = Json::object();
  updated["spec"]["holderIdentity"] = "pod";
  (void)JsonDump(updated);
  return 0;
}
