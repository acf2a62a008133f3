// The credential client the credential manager calls: decides between
// registering, renewing and doing nothing, runs the exchange and reports the
// outcome as a Result.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "vouch-client/pkg/actiondecider/actiondecider.hpp"
#include "vouch-client/pkg/register/register.hpp"
#include "vouch-client/pkg/renew/renew.hpp"

namespace tv::vouch::vouchclient {

inline constexpr const char* kRegistered = "Registered";
inline constexpr const char* kRenewed = "Renewed";
inline constexpr const char* kRegistrationFailed = "Registration Failed";
inline constexpr const char* kRenewalFailed = "Renewal Failed";

// The outcome of one refresh; empty when nothing was done.
struct Result {
  std::string Result;
  std::string Error;
  std::string PrivateKey;
  std::string Certificate;
  std::string VouchMTLSURL;
  std::string RDCURL;

  tv::Json ToJson() const;  // "result", "error", "key", "certificate", "vouchMtlsUrl", "rdcUrl" (when set)
};

struct Refresh {
  vouchclient::Result Res;
  std::optional<tv::Error> Err;
};

class Client {
 public:
  Client(std::shared_ptr<actiondecider::ActionDecider> decider, std::shared_ptr<registration::Register> reg,
         std::shared_ptr<renew::Renew> ren)
      : decider(std::move(decider)), register_(std::move(reg)), renew_(std::move(ren)) {}

  boost::asio::awaitable<Refresh> RefreshCredentials(const ClientArguments& args);
  actiondecider::ActionDecider& Decider() { return *decider; }

 private:
  boost::asio::awaitable<Refresh> registerAction(const ClientArguments& args);
  boost::asio::awaitable<Refresh> renewAction(const ClientArguments& args);

  std::shared_ptr<actiondecider::ActionDecider> decider;
  std::shared_ptr<registration::Register> register_;
  std::shared_ptr<renew::Renew> renew_;
};

// Builds the client presenting the current bundle. An unreadable bundle is
// logged ("failed to parse key pair: %s") and the client goes on without a
// certificate, so that the decision rule registers anew.
std::shared_ptr<Client> NewVouchClient(boost::asio::any_io_executor ex, const ClientArguments& args,
                                       Context::Ptr ctx = nullptr);

}  // namespace tv::vouch::vouchclient
