// The credential service's answer to a registration or renewal.
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/json.hpp"
#include "vouch-client/logging/logging.hpp"
#include "vouch-client/pkg/register/register.hpp"

namespace tv::vouch::registration {

namespace asio = boost::asio;

// The renewal flag selects the error texts and keeps a renewal's answer out of the debug log; the
// request itself is handled the same way for both.
asio::awaitable<tv::Result<std::string>> SendForCertificate(HTTPClient& client, const std::string& url,
                                                            const std::string& body, bool renewal) {
  auto a = co_await client.Post(url, body);
  if (a.Err) {
    co_return FailWrap(*a.Err, Sprintf(renewal ? "Problem sending renewal request. Received body: %s"
                                               : "Problem sending registration request. Received body: %s",
                                       a.Body));
  }
  // The client also lets 201 and 204 through without an error, so this stricter check turns them
  // into failures here.
  if (a.Status != 200) {
    co_return Fail(Error::WithLocation(Sprintf(renewal ? "Renewal failed. Received status %d with response %s"
                                                       : "Registration failed. Received status %d with response %s",
                                               a.Status, a.Body)));
  }
  if (!renewal) logging::Logger().Debug(Sprintf("Registration answer: %s", a.Body));
  try {
    auto j = Json::parse(a.Body);
    // A null document and an absent or null cert both give an empty string rather than an error,
    // which leaves the verdict to CertificateFromValues in FinishBundle. A cert of 5 is different:
    // it throws and ends in the catch below, with the body quoted.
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

}  // namespace tv::vouch::registration
