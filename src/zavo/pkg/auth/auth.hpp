// Login authentication of the tunnel client: the token method. The proof
// sent in "privilege_key" is the hex MD5 of the token followed by the
// message's timestamp in decimal; the token itself never goes on the wire.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "zavo/pkg/config/client_common.hpp"
#include "zavo/pkg/msg/msg.hpp"

namespace tv::zavo::auth {

// Lower-case hex MD5 of token + decimal(timestamp).
std::string GetAuthKey(const std::string& token, int64_t timestamp);

class Setter {
 public:
  virtual ~Setter() = default;
  virtual Status SetLogin(msg::Login& m) = 0;
  virtual Status SetPing(msg::Ping& m) = 0;
  virtual Status SetNewWorkConn(msg::NewWorkConn& m) = 0;
};

class TokenAuthSetterVerifier : public Setter {
 public:
  TokenAuthSetterVerifier(std::vector<std::string> additionalScopes, std::string token)
      : scopes_(std::move(additionalScopes)), token_(std::move(token)) {}
  // "privilege_key" from the login's own timestamp.
  Status SetLogin(msg::Login& m) override;
  // Only with the "HeartBeats" scope: timestamp now and its key.
  Status SetPing(msg::Ping& m) override;
  // Only with the "NewWorkConns" scope: timestamp now and its key.
  Status SetNewWorkConn(msg::NewWorkConn& m) override;

 private:
  bool hasScope(const std::string& s) const;
  std::vector<std::string> scopes_;
  std::string token_;
};

struct ClientAuth {
  std::shared_ptr<auth::Setter> Setter;
  std::string Key;  // the token's bytes: the control stream's cipher key
  const std::string& EncryptionKey() const { return Key; }
};

// Fails for a method other than "token".
Result<std::shared_ptr<ClientAuth>> BuildClientAuth(const config::AuthClientConfig& cfg);

}  // namespace tv::zavo::auth
