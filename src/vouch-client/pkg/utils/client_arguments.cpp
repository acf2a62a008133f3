/*
 * Takes the registration token apart and derives service URLs from it. The token is
 * colon-separated: a Base64 mTLS URL, an id, a key and an optional version. ExtractFieldsFromToken
 * does the full parse, on which GetBaseMTLSURL and Environment build, while TokenVersion looks
 * only at the field count and the version. BaseTLSURL then rewrites the mTLS host name into the
 * one used without a client certificate.
 */
#include "vouch-client/pkg/utils/client_arguments.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/decode.hpp"
#include "base/format.hpp"

namespace tv::vouch {
namespace {

// Splits at every separator; an empty text gives one empty field.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  // The views point into s, so its text must outlive the result. Empty fields are kept: "a::b"
  // gives three, which lets the callers judge a token by its field count.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}


// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. An empty pattern would match at every position and the loop would never end,
// hence the early return.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

// Three fields mean version 0; a fourth must parse to exactly 1, so an explicit "0" is refused.
// The id and key are copied without checks and may be empty.
Result<TokenFields> ClientArguments::ExtractFieldsFromToken() const {
  auto fields = SplitAll(Token, ':');
  if (fields.size() > 4) return Fail(Sprintf("token has too many field: %d", fields.size()));
  if (fields.size() < 3) return Fail(Sprintf("token has too few fields: %d", fields.size()));

  TokenFields out;
  if (fields.size() == 4) {
    auto v = ParseInt64(fields[3]);
    if (!v) return FailWrap(v.error(), Sprintf("Problem parsing version from the Token: %s", fields[3]));
    if (*v != 1) return Fail(Sprintf("unsupported version found: %d", *v));
    out.version = *v;
  }
  auto url = Base64Decode(fields[0]);
  if (!url) {
    // The decoding failure reaches callers wrapped once more, with no text
    // of its own (only its location).
    Error decoding = FailWrap(url.error(), Sprintf("Problem decoding hostname from the Token: %s", fields[0])).error();
    return FailWrap(std::move(decoding), "");
  }
  out.baseMtlsUrl = std::move(*url);
  out.id = std::string(fields[1]);
  out.key = std::string(fields[2]);
  return out;
}

Result<std::string> ClientArguments::GetBaseMTLSURL() const {
  auto f = ExtractFieldsFromToken();
  if (!f) return FailWrap(f.error(), "");
  return std::move(f->baseMtlsUrl);
}

std::string ClientArguments::GoString() const {
  std::string s = Sprintf("CurrentCertificatePath: %s, NewCertificatePath: %s, Token: <redacted>, HTTPTimeout: %d, RetryMs: %d",
                          CurrentCertificatePath, NewCertificatePath, HTTPTimeout, RetryMs);
  if (ForceRegister) s += ", ForceRegister";
  if (ForceRenew) s += ", ForceRenew";
  if (UsePKCS12) s += ", UsePKCS12";
  return s;
}

HelperApp HelperApp::FromEnvironment() {
  const char* env = std::getenv("DEPLOYED_ENVIRONMENT");
  std::string_view v = env ? env : "";
  return HelperApp{.isRunningInGDC = v == "GDC", .isRunningInRDC = v == "RDC"};
}

// Looser than ExtractFieldsFromToken: "a:b:c:7" gives 7 here but is refused there, and the other
// fields are not examined.
Result<int64_t> HelperApp::TokenVersion(std::string_view token) const {
  if (token.empty()) return Fail("Token is empty");
  auto fields = SplitAll(token, ':');
  if (fields.size() == 3) return int64_t{0};
  if (fields.size() == 4) {
    auto v = ParseInt64(fields[3]);
    if (!v) return FailWrap(v.error(), "Could not parse last section of Token");
    return *v;
  }
  return Fail("Token has an invalid format.");
}

// A nonzero version drops the label, so "mtls-api.gdc" becomes "gdc"; version 0 turns "vouch-mtls"
// into "vouch". Every occurrence in the URL is replaced, and a URL without the label comes back
// unchanged.
std::string HelperApp::BaseTLSURL(std::string_view baseMtlsUrl, int64_t version) const {
  std::string url(baseMtlsUrl);
  if (version != 0) {
    ReplaceAll(url, kMtlsApiLabel, "");
  } else {
    ReplaceAll(url, kLegacyMtlsLabel, kLegacyTlsLabel);
  }
  return url;
}

std::string Environment(const ClientArguments& args) {
  auto f = args.ExtractFieldsFromToken();
  if (!f) return "";
  std::string tlsUrl = HelperApp::FromEnvironment().BaseTLSURL(f->baseMtlsUrl, f->version);
  // Only a URL that starts with exactly this scheme and label is shortened, to what follows the
  // dot, including any port or path. Any other URL is returned whole.
  std::string prefix = "https://" + std::string(kGdcHostLabel) + ".";
  if (tlsUrl.starts_with(prefix)) return tlsUrl.substr(prefix.size());
  return tlsUrl;
}

}  // namespace tv::vouch
