// What the agent reads from the Kubernetes API's objects: the Lease that
// elects the replica talking to the credential service, and the Secret that
// holds the bundle.
#pragma once
#include <chrono>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tv::auth {

// The key of the bundle in the Secret's data.
inline constexpr const char* kBundleKey = "certificate_bundle";

// obj[a][b] when obj[a] is an object that has it.
const Json* JsonField(const Json& obj, const char* a, const char* b);

// Whether a Lease is held at now, by whomever: its acquire time plus its
// duration lies ahead.
bool LeaseHeld(const Json& lease, std::chrono::system_clock::time_point now);

// The bundle a Secret holds (its data, base64-decoded); empty when it holds
// none.
Result<std::string> BundleFromSecret(const Json& secret);

}  // namespace tv::auth
