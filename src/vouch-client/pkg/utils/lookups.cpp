/*
 * Sends GET requests to cloud endpoints with the agent's client certificate and turns each answer
 * into a Result. The lookups share one path: lookup builds a client and awaits a single get, then
 * its caller checks the transport error, the status and, where a text is wanted, the JSON field,
 * in that order. CheckNewBundle sits on top and picks one lookup or none from the token's version
 * and the place the app runs in. Strings, key pairs and contexts are taken by value and live in
 * the coroutine frame, while a bundle or app passed by reference must outlive the await.
 */
#include "vouch-client/pkg/utils/lookups.hpp"

#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/json.hpp"
#include "net/http.hpp"
#include "net/tls.hpp"
#include "vouch-client/pkg/utils/http_client.hpp"

namespace tv::vouch {

namespace asio = boost::asio;

// The chain's first certificate is preferred over Leaf, which is read only when Chain is empty. An
// organization wins over a UID: with organization acme and UID 42 the result is acme, and 42 is
// used only when there is no organization.
Result<std::string> extractCustomer(const std::optional<TlsCertificate>& keyPair) {
  if (!keyPair || (keyPair->Chain.empty() && keyPair->Leaf.Empty())) return Fail("certificate is nil or empty");
  const Certificate& leaf = keyPair->Chain.empty() ? keyPair->Leaf : keyPair->Chain.front();
  if (leaf.Empty()) return Fail("failed to parse certificate: empty certificate");
  auto orgs = leaf.Organizations();
  if (!orgs.empty()) return orgs.front();
  X509_NAME* subject = X509_get_subject_name(leaf.get());
  int n = subject ? X509_NAME_entry_count(subject) : 0;
  for (int i = 0; i < n; ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != NID_userId) continue;
    ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    int type = ASN1_STRING_type(v);
    // Only character string types count as an ID. A UID entry of another type is passed over
    // rather than treated as an error, so a later UID entry can still supply the value.
    if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING &&
        type != V_ASN1_T61STRING && type != V_ASN1_BMPSTRING && type != V_ASN1_UNIVERSALSTRING) {
      continue;
    }
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, v);
    // On a negative length OpenSSL has allocated nothing, so there is no buffer to free before
    // moving on.
    if (len < 0) continue;
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return out;
  }
  return Fail("UID not found in certificate subject");
}

Result<std::shared_ptr<asio::ssl::context>> ClientTlsContext(const TlsCertificate& keyPair) {
  net::TlsClientBuilder b;
  if (auto st = b.TrustSystemRoots(); !st) return Fail(st.error());
  if (auto st = b.Present(keyPair); !st) return Fail(st.error());
  return b.Context();
}

namespace {

// The client is made for this one request on the caller's executor and held as a local, which
// keeps it alive until get has finished.
asio::awaitable<HttpAnswer> lookup(const std::optional<TlsCertificate>& keyPair, std::string url,
                                   int64_t timeoutSeconds, int64_t retryMs, int64_t retryMax, Context::Ptr ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto client = NewHTTPClient(ex, keyPair, std::chrono::seconds(timeoutSeconds), false, retryMs, retryMax,
                              std::move(ctx));
  co_return co_await client->get(std::move(url));
}

}  // namespace

asio::awaitable<Result<std::string>> GetJwt(std::string baseUrl, std::optional<TlsCertificate> keyPair,
                                            int64_t timeoutSeconds, int64_t retryMs, int64_t retryMax,
                                            Context::Ptr ctx) {
  // lookup also accepts an empty optional, so the demand for a certificate has to be made here.
  if (!keyPair) co_return Fail("certificate is nil");
  auto a = co_await lookup(keyPair, baseUrl + "/v1/jwt", timeoutSeconds, retryMs, retryMax, std::move(ctx));
  if (a.Err) co_return FailWrap(*a.Err, "Could not get Jwt");
  if (a.Status != 200) co_return Fail(Error::WithLocation(Sprintf("Could not get Jwt. Received code %v", a.Status)));
  // An absent field decodes to an empty text, so a 200 answer of {} ends as a success with an
  // empty string; only a body that does not decode fails.
  auto jwt = DecodeAnswerField(a.Body, "jwt");
  if (!jwt) co_return Fail(Error::WithLocation(Sprintf("Could not unmarshall %s", a.Body)));
  co_return *jwt;
}

asio::awaitable<Result<std::string>> GetRDCURL(asio::any_io_executor, const HelperApp&, std::string baseUrl,
                                               std::optional<TlsCertificate> keyPair, int64_t timeoutSeconds,
                                               int64_t retryMs, int64_t retryMax, Context::Ptr ctx) {
  if (!keyPair) co_return Fail("certificate is nil");
  // The ID is read from the same pair that is presented to the server. For customer acme the path
  // becomes /internal/v1/customers/acme/rdcDomain.
  auto customer = extractCustomer(keyPair);
  if (!customer) co_return FailWrap(customer.error(), "Could not extract Customer ID from PEM bundle");
  std::string url = Sprintf("%s/internal/v1/customers/%s/rdcDomain", baseUrl, *customer);
  auto a = co_await lookup(keyPair, std::move(url), timeoutSeconds, retryMs, retryMax, std::move(ctx));
  if (a.Err) co_return FailWrap(*a.Err, "Could not get RDC URL");
  if (a.Status != 200) co_return Fail(Error::WithLocation(Sprintf("Could not get RDC. Received code %v", a.Status)));
  auto domain = DecodeAnswerField(a.Body, "rdcDomain");
  if (!domain) co_return Fail(Error::WithLocation(Sprintf("Could not unmarshall %s", a.Body)));
  // The two parts are joined without a separator, so a dot between them has to come from the label
  // or the domain.
  co_return std::string(kMtlsApiLabel) + *domain;
}

// There are three outcomes: an error when the pair cannot be built or the request fails, false for
// any status other than 200, and true for 200. Callers must test for the error before reading the
// bool.
asio::awaitable<Result<bool>> IsGDCHealthy(std::string baseUrl, const KeyBundle& bundle, int64_t timeoutSeconds,
                                           int64_t retryMs, int64_t retryMax, Context::Ptr ctx) {
  auto pair = CertificateFromValues(bundle);
  if (!pair) co_return FailWrap(pair.error(), "Could not make certificate to get GDC URL");
  auto a = co_await lookup(std::move(*pair), baseUrl + "/health", timeoutSeconds, retryMs, retryMax,
                           std::move(ctx));
  if (a.Err) co_return FailWrap(*a.Err, "");
  co_return a.Status == 200;
}

asio::awaitable<Result<std::string>> CheckNewBundle(const HelperApp& app, std::string token, std::string baseUrl,
                                                    const KeyBundle& bundle, int64_t timeoutSeconds, int64_t retryMs,
                                                    int64_t retryMax, Context::Ptr ctx) {
  // The token serves only to find the version here; it is not sent with any of the lookups.
  auto version = app.TokenVersion(token);
  if (!version) co_return FailWrap(version.error(), "Could not get registration key version");
  // Built ahead of the branches, so a bundle whose key does not fit its certificate fails even
  // inside the GDC, where no request follows.
  auto pair = CertificateFromValues(bundle);
  if (!pair) co_return FailWrap(pair.error(), "Could not make certificate to get RDC URL");
  if (*version == 0) {
    co_return co_await GetJwt(std::move(baseUrl), std::move(*pair), timeoutSeconds, retryMs, retryMax,
                              std::move(ctx));
  }
  // This flag is tested before isRunningInRDC, so with both set no request is made.
  if (app.isRunningInGDC) co_return std::string();
  if (!app.isRunningInRDC) {
    co_return co_await GetRDCURL(co_await asio::this_coro::executor, app, std::move(baseUrl), std::move(*pair),
                                 timeoutSeconds, retryMs, retryMax, std::move(ctx));
  }
  auto healthy = co_await IsGDCHealthy(std::move(baseUrl), bundle, timeoutSeconds, retryMs, retryMax,
                                       std::move(ctx));
  if (!healthy) co_return Fail(healthy.error());
  // An empty text is a success without a value, as in the GDC branch above; a false health answer
  // is turned into an error below.
  if (*healthy) co_return std::string();
  co_return Fail(Error::WithLocation("GDC health check failed"));
}

}  // namespace tv::vouch
