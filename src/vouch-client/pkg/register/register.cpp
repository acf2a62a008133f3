/*
 * Registers a client: takes the token apart, makes a key and CSR, posts them to the register path
 * and turns the returned certificate into a stored bundle. App::Do prepares the request and
 * FinishBundle completes it, in the order key match, CheckNewBundle, write. Renewal ends in the
 * same FinishBundle, so a change there affects both flows.
 */
#include "vouch-client/pkg/register/register.hpp"

#include "base/format.hpp"
#include "base/json.hpp"
#include "vouch-client/logging/logging.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"

namespace tv::vouch::registration {

namespace asio = boost::asio;

asio::awaitable<Outcome> FinishBundle(const Deps& d, const ClientArguments& args, KeyBundle bundle,
                                      const std::string& baseMtlsUrl, int64_t version) {
  Outcome out;
  // A certificate that is not for our key would be useless: refuse it
  // before anything is written.
  if (auto pair = CertificateFromValues(bundle); !pair) {
    out.Err = Error::Wrap(pair.error(), "");
    co_return out;
  }
  auto rdc = co_await CheckNewBundle(d.helper, args.Token, baseMtlsUrl, bundle, args.HTTPTimeout, args.RetryMs,
                                     args.RetryMax, d.ctx);
  if (!rdc) {
    out.Err = Error::Wrap(rdc.error(), "");
    co_return out;
  }
  // Resp and Obtained are filled whatever the write gave, because the certificate has already been
  // issued and the caller would otherwise lose it together with its key. The lookup's result goes
  // into RDCURL only for a nonzero token version.
  auto written = d.tls->WriteKeyAndCertificate(bundle, args);
  out.Resp = Response{bundle.PrivateKeyPEM, bundle.Certificate, baseMtlsUrl, version != 0 ? *rdc : ""};
  out.Obtained = true;
  if (!written) out.Err = written.error();
  co_return out;
}

asio::awaitable<Outcome> App::Do(const ClientArguments& args) {
  auto fail = [](const Error& e) { return Outcome{{}, Error::Wrap(e, "")}; };
  // This runs first so that an empty token, or one with the wrong number of fields, fails before a
  // key is generated.
  auto version = d_.helper.TokenVersion(args.Token);
  if (!version) co_return fail(version.error());
  auto bundle = d_.tls->GenerateNewKeyAndCSR();
  if (!bundle) co_return fail(bundle.error());
  auto fields = args.ExtractFieldsFromToken();
  if (!fields) co_return fail(fields.error());
  std::string baseTls = d_.helper.BaseTLSURL(fields->baseMtlsUrl, fields->version);

  Json body = Json::object();
  body["id"] = fields->id;
  body["key"] = fields->key;
  body["csr"] = bundle->CSR;
  logging::Logger().Info(Sprintf("Trying to register %s", fields->id));
  std::string url = baseTls + (fields->version != 0 ? "/internal" : "") + "/v1/register";
  auto& client = d_.registrationClient ? *d_.registrationClient : *d_.httpClient;
  auto cert = co_await SendForCertificate(client, url, JsonDump(body), false);
  if (!cert) co_return fail(cert.error());
  bundle->Certificate = std::move(*cert);
  co_return co_await FinishBundle(d_, args, std::move(*bundle), fields->baseMtlsUrl, *version);
}

}  // namespace tv::vouch::registration
