/*
 * Renews a certificate: a fresh key and CSR go to the renew path, and the answer passes through
 * the same SendForCertificate and FinishBundle as a registration.
 */
#include "vouch-client/pkg/renew/renew.hpp"

#include "base/format.hpp"
#include "base/json.hpp"
#include "vouch-client/logging/logging.hpp"

namespace tv::vouch::renew {

namespace asio = boost::asio;

asio::awaitable<Outcome> App::Do(const ClientArguments& args) {
  auto fail = [](const Error& e) { return Outcome{{}, Error::Wrap(e, "")}; };
  auto version = d_.helper.TokenVersion(args.Token);
  if (!version) co_return fail(version.error());
  auto bundle = d_.tls->GenerateNewKeyAndCSR();
  if (!bundle) co_return fail(bundle.error());
  // The mTLS URL is used as it stands, without BaseTLSURL, because the current certificate
  // authenticates the request. This call also refuses a fourth token field other than 1, which
  // TokenVersion lets through.
  auto base = args.GetBaseMTLSURL();
  if (!base) co_return fail(base.error());

  Json body = Json::object();
  body["csr"] = bundle->CSR;
  std::string url = *base + (*version != 0 ? "/internal" : "") + "/v1/certificate/renew";
  logging::Logger().Info(Sprintf("Sending renew request to %s", url));
  auto cert = co_await registration::SendForCertificate(*d_.httpClient, url, JsonDump(body), true);
  if (!cert) co_return fail(cert.error());
  bundle->Certificate = std::move(*cert);
  co_return co_await registration::FinishBundle(d_, args, std::move(*bundle), *base, *version);
}

}  // namespace tv::vouch::renew
