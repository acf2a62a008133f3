// The credential library's settings record (the `vouch` section of the
// configuration) and the registration token rules.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tv::vouch {

// Host-name labels of the cloud used by the token URL rules (documented in
// the README's configuration section).
inline constexpr std::string_view kMtlsApiLabel = "mtls-api.";  // prefixes mTLS host names
inline constexpr std::string_view kLegacyMtlsLabel = "vouch-mtls";
inline constexpr std::string_view kLegacyTlsLabel = "vouch";
inline constexpr std::string_view kGdcHostLabel = "gdc";

struct TokenFields {
  std::string baseMtlsUrl;
  std::string id;
  std::string key;
  int64_t version = 0;
};

struct ClientArguments {
  std::string CurrentCertificatePath;
  std::string NewCertificatePath;
  std::string Token;
  bool ForceRegister = false;
  bool ForceRenew = false;
  int64_t HTTPTimeout = 0;  // seconds
  int64_t RetryMs = 0;      // milliseconds
  int64_t RetryMax = 0;
  bool UsePKCS12 = false;

  Result<TokenFields> ExtractFieldsFromToken() const;
  Result<std::string> GetBaseMTLSURL() const;
  bool UsesPem() const { return !UsePKCS12; }
  std::string GoString() const;
};

struct HelperApp {
  bool isRunningInGDC = false;
  bool isRunningInRDC = false;
  // Built from DEPLOYED_ENVIRONMENT ("GDC", "RDC", exact and case-sensitive).
  static HelperApp FromEnvironment();
  Result<int64_t> TokenVersion(std::string_view token) const;
  std::string BaseTLSURL(std::string_view baseMtlsUrl, int64_t version) const;
};

// The cloud environment the token points to; empty for an unreadable token.
std::string Environment(const ClientArguments& args);

}  // namespace tv::vouch
