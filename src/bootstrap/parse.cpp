// What the bootstrap reads from outside: the node configuration, the dot-env
// token file's text and the management endpoint's answer.
#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/json.hpp"
#include "bootstrap/bootstrap.hpp"

namespace tv::bootstrap {
namespace {

// An answer body that names the token may carry it, even truncated or
// mangled: the log does not show it.
bool MayHoldToken(const std::string& body) { return body.find("vouchToken") != std::string::npos; }

// Strips at most two "=" from the end and checks the rest against the alphabet. "ab==" passes with
// "ab" checked; "a===" fails because its third "=" lands in the checked part; "abc" fails on its
// length.
bool IsStdBase64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Returns a view into s. For "  K=v\r" the first kept index is 2 and the last is 4, giving "K=v",
// so files with CRLF line ends work too.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// The result may point into body, so body must outlive it.
std::string_view LoggableAnswer(const std::string& body) {
  return MayHoldToken(body) ? std::string_view("<redacted>") : std::string_view(body);
}

Result<NodeConf> DecodeNodeConf(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // A bare null is refused here, while TokenFromAnswer accepts one as an answer without a token.
  if (j.is_null()) return Fail("the node configuration holds no record (null)");
  if (!j.is_object()) return Fail(Sprintf("the node configuration is a JSON %s, not an object", j.type_name()));
  NodeConf nc;
  // The table points at members of nc, so the loop below fills the record directly.
  const std::pair<const char*, std::string*> fields[] = {
      {"customerID", &nc.CustomerID},
      {"fleetInstanceID", &nc.FleetInstanceID},
      {"managementHttpsEndpoint", &nc.ManagementHTTPSEndpoint},
      {"nodePrivateKeyPem", &nc.NodePrivateKeyPem},
      {"nodePublicKeyPem", &nc.NodePublicKeyPem},
  };
  for (const auto& [key, out] : fields) {
    auto it = j.find(key);
    // An absent key and a null both leave the field as empty text.
    if (it == j.end() || it->is_null()) continue;
    // The message names the type and the key but not the value, since GetNodeConfAt logs it and
    // some fields hold key material.
    if (!it->is_string()) return Fail(Sprintf("cannot decode a JSON %s into the text field %q", it->type_name(), key));
    *out = it->get<std::string>();
  }
  // Handled apart from the table because the field is optional: absent or null leaves it unset,
  // while empty text sets it and is later refused by IsValidToken.
  if (auto it = j.find("vouchToken"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      return Fail(Sprintf("cannot decode a JSON %s into the text field %q", it->type_name(), "vouchToken"));
    nc.VouchToken = it->get<std::string>();
  }
  return nc;
}

bool IsValidToken(std::string_view token) {
  size_t fields = 1 + size_t(std::count(token.begin(), token.end(), ':'));
  // Two colons make three fields, as in "abcd:x:y", where only "abcd" is checked as base64. Past
  // this line the find below is sure to hit a colon.
  if (fields != 3) return false;
  return IsStdBase64(token.substr(0, token.find(':')));
}

// Walks the lines from the end, so the newest appended entry wins. With key "T" and text
// "T=1\nT=2\n", the empty piece after the last break is skipped and "T=2" gives "2".
std::string ValueFromDotEnv(std::string_view key, std::string_view text) {
  std::string_view rest(text);
  for (;;) {
    auto nl = rest.rfind('\n');
    std::string_view line = TrimSpace(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    if (line.starts_with(key)) {
      // Cutting at the first "=" keeps base64 padding in the value: "T=ab==:x:y" gives "ab==:x:y".
      auto eq = line.find('=');
      return std::string(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    }
    // No break is left, so the line just checked was the first one.
    if (nl == std::string_view::npos) return std::string();
    rest = rest.substr(0, nl);
  }
}

Result<std::string> TokenFromAnswer(const std::string& answer, const log::LoggerPtr& logger) {
  std::string token;
  try {
    auto j = Json::parse(answer);
    // Thrown on purpose into the handler below, so that wrong shapes and broken JSON are logged in
    // one place.
    if (!j.is_object() && !j.is_null()) throw std::runtime_error("the answer is not a JSON object");
    if (j.is_object()) {
      if (auto it = j.find("vouchToken"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) throw std::runtime_error("\"vouchToken\" is not text");
        token = it->get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    logger->Error().Msgf("unable to unmarshal JSON response for generating vouch token -- %s", LoggableAnswer(answer));
    // The JSON parser's text quotes what it read last, which may be the token.
    auto* parseError = dynamic_cast<const Json::parse_error*>(&e);
    // The byte position replaces the parser's own text, because Do logs the returned error.
    if (parseError && MayHoldToken(answer)) {
      return Fail(Sprintf("invalid JSON in the answer at byte %d", parseError->byte));
    }
    return Fail(e.what());
  }
  return token;
}

}  // namespace tv::bootstrap
