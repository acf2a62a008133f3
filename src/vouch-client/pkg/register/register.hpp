// Registration with the registration token: a fresh key and CSR, the
// exchange with the credential service, the check of the new certificate,
// and the bundle written to NewCertificatePath.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "vouch-client/pkg/utils/client_arguments.hpp"
#include "vouch-client/pkg/utils/http_client.hpp"
#include "vouch-client/pkg/utils/tls.hpp"

namespace tv::vouch::registration {

// What registration and renewal return.
struct Response {
  std::string PrivateKey;   // the new key's PEM
  std::string Certificate;  // the chain as returned
  std::string BaseMTLSURL;
  std::string RDCURL;       // the RDC's mTLS host name, or empty
};
// The response next to the error: a failed write still returns the new
// credentials.
struct Outcome {
  Response Resp;
  std::optional<tv::Error> Err;
  // A new certificate was issued and checked: Resp holds it even when Err
  // is set, which can then only be the failure to write the bundle.
  bool Obtained = false;
};

class Register {
 public:
  virtual ~Register() = default;
  virtual boost::asio::awaitable<Outcome> Do(const ClientArguments& args) = 0;
};

struct Deps {
  // Presents the current certificate: renewal authenticates with it.
  std::shared_ptr<HTTPClient> httpClient;
  std::shared_ptr<TLS> tls;
  HelperApp helper;
  Context::Ptr ctx;
  // What registration sends with. Registration authenticates with the
  // token; it presents the current certificate only while that is usable
  // (not expired), since a server that checks a certificate it is given
  // refuses the handshake for an expired one. Unset: httpClient.
  std::shared_ptr<HTTPClient> registrationClient;
};

class App : public Register {
 public:
  explicit App(Deps d) : d_(std::move(d)) {}
  boost::asio::awaitable<Outcome> Do(const ClientArguments& args) override;

 private:
  Deps d_;
};

// Shared by registration and renewal: POSTs body, takes "cert" from a 200
// answer. kind is "registration"/"Registration" or "renewal"/"Renewal".
boost::asio::awaitable<tv::Result<std::string>> SendForCertificate(HTTPClient& client, const std::string& url,
                                                                   const std::string& body, bool renewal);

// Checks, verifies and writes a bundle whose certificate has arrived.
boost::asio::awaitable<Outcome> FinishBundle(const Deps& d, const ClientArguments& args, KeyBundle bundle,
                                             const std::string& baseMtlsUrl, int64_t version);

}  // namespace tv::vouch::registration
