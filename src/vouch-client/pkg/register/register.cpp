#include "vouch-client/pkg/register/register.hpp"

#include "base/format.hpp"
#include "base/json.hpp"
#include "vouch-client/logging/logging.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"

namespace tv::vouch::registration {

namespace asio = boost::asio;

asio::awaitable<tv::Result<std::string>> SendForCertificate(HTTPClient& client, const std::string& url,
                                                            const std::string& body, bool renewal) {
  auto a = co_await client.Post(url, body);
  if (a.Err) {
    co_return FailWrap(*a.Err, Sprintf(renewal ? "Problem sending renewal request. Received body: %s"
                                               : "Problem sending registration request. Received body: %s",
                                       a.Body));
  }
  if (a.Status != 200) {
    co_return Fail(Error::WithLocation(Sprintf(renewal ? "Renewal failed. Received status %d with response %s"
                                                       : "Registration failed. Received status %d with response %s",
                                               a.Status, a.Body)));
  }
  if (!renewal) logging::Logger().Debug(Sprintf("Registration answer: %s", a.Body));
  try {
    auto j = Json::parse(a.Body);
    if (j.is_null()) co_return std::string();
    if (!j.is_object()) throw std::runtime_error("not an object");
    auto it = j.find("cert");
    if (it == j.end() || it->is_null()) co_return std::string();
    if (!it->is_string()) throw std::runtime_error("cert is not text");
    co_return it->get<std::string>();
  } catch (const std::exception&) {
    co_return Fail(Error::WithLocation(Sprintf("Could not unmarshall %s", a.Body)));
  }
}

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
  auto written = d.tls->WriteKeyAndCertificate(bundle, args);
  out.Resp = Response{bundle.PrivateKeyPEM, bundle.Certificate, baseMtlsUrl, version != 0 ? *rdc : ""};
  out.Obtained = true;
  if (!written) out.Err = written.error();
  co_return out;
}

asio::awaitable<Outcome> App::Do(const ClientArguments& args) {
  auto fail = [](const Error& e) { return Outcome{{}, Error::Wrap(e, "")}; };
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
