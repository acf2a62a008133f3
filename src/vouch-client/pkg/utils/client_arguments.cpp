#include "vouch-client/pkg/utils/client_arguments.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/format.hpp"

namespace tv::vouch {
namespace {

// Splits at every separator; an empty text gives one empty field.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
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

// Decimal integer with an optional sign, the whole text, within int64.
// Errors read like the ones operators know from the service's other clients:
// strconv.Atoi: parsing "x": invalid syntax.
Result<int64_t> Atoi(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(Sprintf("strconv.Atoi: parsing %q: %s", s, why));
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (overflow) continue;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return fail("value out of range");
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// Standard base64 with mandatory padding. Line breaks are skipped; any other
// character outside the alphabet, missing or misplaced padding and trailing
// data are reported with the offset of the offending input byte.
Result<std::string> DecodeBase64Std(std::string_view src) {
  static constexpr auto kMap = [] {
    std::array<uint8_t, 256> m{};
    m.fill(0xff);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    return m;
  }();
  auto corrupt = [](size_t at) { return Fail(Sprintf("illegal base64 data at input byte %d", at)); };
  auto isNewline = [](char c) { return c == '\n' || c == '\r'; };

  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t q[4] = {0, 0, 0, 0};
    int len = 4;  // sextets in this quantum
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) {
          len = 0;
          end = true;
          break;
        }
        return corrupt(si - j);  // a quantum cut short without its padding
      }
      char in = src[si++];
      uint8_t v = kMap[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        q[j] = v;
        continue;
      }
      if (isNewline(in)) {
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: only after two or three sextets.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return corrupt(si);  // data after the padding
      len = j;
      end = true;
      break;
    }
    uint32_t val = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    if (len >= 2) out.push_back(static_cast<char>(val >> 16));
    if (len >= 3) out.push_back(static_cast<char>(val >> 8));
    if (len >= 4) out.push_back(static_cast<char>(val));
    if (end) break;
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

Result<TokenFields> ClientArguments::ExtractFieldsFromToken() const {
  auto fields = SplitAll(Token, ':');
  if (fields.size() > 4) return Fail(Sprintf("token has too many field: %d", fields.size()));
  if (fields.size() < 3) return Fail(Sprintf("token has too few fields: %d", fields.size()));

  TokenFields out;
  if (fields.size() == 4) {
    auto v = Atoi(fields[3]);
    if (!v) return FailWrap(v.error(), Sprintf("Problem parsing version from the Token: %s", fields[3]));
    if (*v != 1) return Fail(Sprintf("unsupported version found: %d", *v));
    out.version = *v;
  }
  auto url = DecodeBase64Std(fields[0]);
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

Result<int64_t> HelperApp::TokenVersion(std::string_view token) const {
  if (token.empty()) return Fail("Token is empty");
  auto fields = SplitAll(token, ':');
  if (fields.size() == 3) return int64_t{0};
  if (fields.size() == 4) {
    auto v = Atoi(fields[3]);
    if (!v) return FailWrap(v.error(), "Could not parse last section of Token");
    return *v;
  }
  return Fail("Token has an invalid format.");
}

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
  std::string prefix = "https://" + std::string(kGdcHostLabel) + ".";
  if (tlsUrl.starts_with(prefix)) return tlsUrl.substr(prefix.size());
  return tlsUrl;
}

}  // namespace tv::vouch
