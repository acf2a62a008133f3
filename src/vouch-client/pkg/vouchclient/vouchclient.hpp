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
  // kRegistered or kRenewed when the exchange issued a checked certificate
  // that Res carries: with Err set, only writing its bundle failed, and the
  // credential is still good to use.
  std::string Obtained;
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
// certificate, so that the decision rule registers anew. Registration
// presents the current certificate only while the decision rule finds it
// usable.
//
// current, when given, is the current credential held in memory in place of
// the bundle at CurrentCertificatePath (one that could not be stored there):
// the decision reads it and renewal presents it.
std::shared_ptr<Client> NewVouchClient(boost::asio::any_io_executor ex, const ClientArguments& args,
                                       Context::Ptr ctx = nullptr,
                                       std::optional<TlsCertificate> current = std::nullopt);

}  // namespace tv::vouch::vouchclient
