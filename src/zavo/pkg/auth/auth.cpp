/*
 * Proves knowledge of the token by stamping messages with a key computed from the token and a
 * time. BuildClientAuth creates the setter and keeps the same token as the cipher key. Logins are
 * always stamped, pings and work connections only if their scope is configured.
 */
#include "zavo/pkg/auth/auth.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include "base/format.hpp"

namespace tv::zavo::auth {

namespace {
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::string GetAuthKey(const std::string& token, int64_t timestamp) {
  // Token "abc" at timestamp 100 hashes the text "abc100", with no separator.
  std::string in = token + std::to_string(timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: byte 0x3f gives "3f", so the 16 bytes of an MD5 become 32 characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool TokenAuthSetterVerifier::hasScope(const std::string& s) const {
  return std::find(scopes_.begin(), scopes_.end(), s) != scopes_.end();
}

Status TokenAuthSetterVerifier::SetLogin(msg::Login& m) {
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return {};
}

Status TokenAuthSetterVerifier::SetPing(msg::Ping& m) {
  if (!hasScope("HeartBeats")) return {};
  // Set first, because the key must match the timestamp sent with it.
  m.Timestamp = NowUnix();
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return {};
}

Status TokenAuthSetterVerifier::SetNewWorkConn(msg::NewWorkConn& m) {
  if (!hasScope("NewWorkConns")) return {};
  m.Timestamp = NowUnix();
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return {};
}

Result<std::shared_ptr<ClientAuth>> BuildClientAuth(const config::AuthClientConfig& cfg) {
  if (cfg.Method != "token") return Fail(Sprintf("invalid auth method: %q", cfg.Method));
  auto a = std::make_shared<ClientAuth>();
  a->Setter = std::make_shared<TokenAuthSetterVerifier>(cfg.AdditionalScopes, cfg.Token);
  a->Key = cfg.Token;
  return a;
}

}  // namespace tv::zavo::auth
