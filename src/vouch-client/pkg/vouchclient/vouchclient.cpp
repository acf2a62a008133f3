/*
 * Runs registration or renewal of the device's credentials as a decision or a force flag demands,
 * and flattens the outcome into one result that can be written as JSON. NewVouchClient wires the
 * parts: it settles which certificate is current, builds the HTTP clients, and gives one shared
 * key and bundle object to the decision, the registration and the renewal. RefreshCredentials then
 * asks the decider and runs registration ahead of renewal. A renewal that obtained no certificate
 * falls back to registration.
 */
#include "vouch-client/pkg/vouchclient/vouchclient.hpp"

#include "base/format.hpp"
#include "vouch-client/logging/logging.hpp"

namespace tv::vouch::vouchclient {

namespace asio = boost::asio;

tv::Json Result::ToJson() const {
  tv::Json j = tv::Json::object();
  j["result"] = Result;
  j["error"] = Error;
  j["key"] = PrivateKey;
  j["certificate"] = Certificate;
  j["vouchMtlsUrl"] = VouchMTLSURL;
  // rdcUrl is left out when empty, while the other keys are written even with empty values, so
  // readers must treat this one as optional.
  if (!RDCURL.empty()) j["rdcUrl"] = RDCURL;
  return j;
}

namespace {

vouchclient::Result fromResponse(const char* what, const registration::Response& r) {
  vouchclient::Result res;
  res.Result = what;
  res.PrivateKey = r.PrivateKey;
  res.Certificate = r.Certificate;
  res.VouchMTLSURL = r.BaseMTLSURL;
  res.RDCURL = r.RDCURL;
  return res;
}

}  // namespace

asio::awaitable<Refresh> Client::registerAction(const ClientArguments& args) {
  auto o = co_await register_->Do(args);
  // The response is copied on failure too, so whatever it holds stays in the result and only the
  // label and error text change. The last value follows Obtained and not Err, so both can be set
  // at once.
  Refresh r{fromResponse(kRegistered, o.Resp), o.Err, o.Obtained ? kRegistered : ""};
  if (o.Err) {
    r.Res.Result = kRegistrationFailed;
    r.Res.Error = o.Err->Text();
  }
  co_return r;
}

asio::awaitable<Refresh> Client::renewAction(const ClientArguments& args) {
  auto o = co_await renew_->Do(args);
  Refresh r{fromResponse(kRenewed, o.Resp), o.Err, o.Obtained ? kRenewed : ""};
  if (!o.Err) co_return r;
  // A renewal whose certificate was issued but could not be written is not
  // helped by registering: that would only issue a second certificate to
  // the same place.
  if (o.Obtained) {
    r.Res.Result = kRenewalFailed;
    r.Res.Error = o.Err->Text();
    co_return r;
  }
  auto reg = co_await registerAction(args);
  // A successful fallback is returned as it is and so reports a registration. If it fails too, the
  // renewal's response and error are returned instead.
  if (!reg.Err) co_return reg;
  r.Res.Result = kRenewalFailed;
  r.Res.Error = o.Err->Text();
  co_return r;
}

asio::awaitable<Refresh> Client::RefreshCredentials(const ClientArguments& args) {
  logging::Logger().Debug(Sprintf("Running with arguments: %#v", args));
  auto d = decider->ActionToTake(args);
  Refresh last;
  if (d.registerNow || args.ForceRegister) {
    logging::Logger().Info("Attempting to register");
    last = co_await registerAction(args);
  }
  // Not an else branch: with both force flags set, both actions run and the renewal's outcome
  // replaces the registration's. When neither runs, last is returned as default-constructed.
  if (d.renewNow || args.ForceRenew) {
    logging::Logger().Info("Attempting to renew");
    last = co_await renewAction(args);
  }
  co_return last;
}

namespace {

// The key and bundle operations with the current certificate held in memory:
// the decision reads that one instead of the file.
class HeldTLS final : public TLSApp {
 public:
  explicit HeldTLS(TlsCertificate current) : current_(std::move(current)) {}
  // Only reading is replaced; writing is inherited and still goes to the path in the arguments.
  tv::Result<Certificate> GetLeafCertificate(const ClientArguments&) override { return LeafOf(current_); }

 private:
  TlsCertificate current_;
};

}  // namespace

std::shared_ptr<Client> NewVouchClient(asio::any_io_executor ex, const ClientArguments& args, Context::Ptr ctx,
                                       std::optional<TlsCertificate> current) {
  std::optional<TlsCertificate> pair = std::move(current);
  std::shared_ptr<TLSApp> tls;
  if (pair) {
    // Copied, not moved, because pair is still needed for the HTTP client and the leaf check
    // below.
    tls = std::make_shared<HeldTLS>(*pair);
  } else {
    tls = std::make_shared<TLSApp>();
    auto loaded = GetCertificate(args);
    if (!loaded) {
      // A bundle that cannot be loaded is logged and does not stop the setup; pair stays empty and
      // the client is built without a certificate.
      logging::Logger().Error(Sprintf("failed to parse key pair: %s", loaded.error().Text()));
    } else {
      pair = std::move(*loaded);
    }
  }
  const auto timeout = std::chrono::seconds(args.HTTPTimeout);
  auto http = NewHTTPClient(ex, pair, timeout, false, args.RetryMs, args.RetryMax, ctx);
  registration::Deps deps{http, tls, HelperApp::FromEnvironment(), ctx, http};
  // Registration goes without a certificate that the decision would not
  // keep: one without a leaf, or one that has expired.
  if (pair) {
    auto leaf = LeafOf(*pair);
    // A failed LeafOf has to be ruled out before the leaf is read. Only registrationClient is
    // replaced, so the other use of http in deps keeps the certificate.
    if (!leaf || leaf->Empty() || actiondecider::Decide(*leaf).registerNow) {
      deps.registrationClient = NewHTTPClient(ex, std::nullopt, timeout, false, args.RetryMs, args.RetryMax, ctx);
    }
  }
  return std::make_shared<Client>(std::make_shared<actiondecider::App>(tls),
                                  std::make_shared<registration::App>(deps), std::make_shared<renew::App>(deps));
}

}  // namespace tv::vouch::vouchclient
