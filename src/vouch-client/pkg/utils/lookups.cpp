#include "vouch-client/pkg/utils/lookups.hpp"

#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/json.hpp"
#include "net/http.hpp"

namespace tv::vouch {

namespace asio = boost::asio;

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
    if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING &&
        type != V_ASN1_T61STRING && type != V_ASN1_BMPSTRING && type != V_ASN1_UNIVERSALSTRING) {
      continue;
    }
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, v);
    if (len < 0) continue;
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return out;
  }
  return Fail("UID not found in certificate subject");
}

Result<std::shared_ptr<asio::ssl::context>> ClientTlsContext(const TlsCertificate& keyPair) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Fail(Sprintf("loading the system's trusted roots: %s", ec.message()));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX* raw = ctx->native_handle();
  const Certificate& leaf = keyPair.Leaf.Empty() && !keyPair.Chain.empty() ? keyPair.Chain.front() : keyPair.Leaf;
  if (leaf.Empty() || !keyPair.PrivateKey) return Fail("the key pair has no certificate or no key");
  if (SSL_CTX_use_certificate(raw, leaf.get()) != 1) return Fail("the client certificate cannot be used");
  for (size_t i = 1; i < keyPair.Chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(raw, keyPair.Chain[i].get()) != 1) return Fail("the certificate chain cannot be used");
  }
  if (SSL_CTX_use_PrivateKey(raw, keyPair.PrivateKey.get()) != 1) return Fail("the private key cannot be used");
  if (SSL_CTX_check_private_key(raw) != 1) return Fail("the private key does not match the certificate");
  return ctx;
}

asio::awaitable<Result<std::string>> GetRDCURL(asio::any_io_executor ex, const HelperApp&, std::string baseUrl,
                                               std::optional<TlsCertificate> keyPair, int64_t timeoutSeconds,
                                               int64_t, int64_t) {
  if (!keyPair) co_return Fail("certificate is nil");
  auto customer = extractCustomer(keyPair);
  if (!customer) co_return FailWrap(customer.error(), "Could not extract Customer ID from PEM bundle");
  auto tls = ClientTlsContext(*keyPair);
  if (!tls) co_return FailWrap(tls.error(), "Could not get RDC URL");

  net::ClientOptions opts;
  opts.Tls = *tls;
  opts.Timeout = std::chrono::seconds(timeoutSeconds);
  auto client = net::Client::New(ex, opts);
  net::Request req;
  // The parsed view points into the text: keep the text alive while it is copied.
  const std::string text = Sprintf("%s/internal/v1/customers/%s/rdcDomain", baseUrl, *customer);
  auto url = boost::urls::parse_uri(text);
  if (!url) co_return FailWrap(Error::New(url.error().message()), "Could not get RDC URL");
  req.Url = boost::urls::url(*url);
  req.Header.set("Content-Type", "application/json");
  auto resp = co_await client->Do(std::move(req));
  if (!resp) co_return FailWrap(resp.error(), "Could not get RDC URL");
  auto body = co_await resp->ReadAll();
  int status = resp->StatusCode;
  if (status != 0 && status != 200 && status != 201 && status != 204) {
    co_return FailWrap(Error::New(Sprintf("received back response code %d", status)), "Could not get RDC URL");
  }
  if (!body) co_return FailWrap(body.error(), "Could not get RDC URL");
  if (status == 201 || status == 204) co_return Fail(Error::WithLocation(Sprintf("Could not get RDC. Received code %v", status)));
  std::string domain;
  try {
    auto j = Json::parse(*body);
    if (j.is_object() && j.contains("rdcDomain")) {
      if (!j["rdcDomain"].is_string()) throw std::runtime_error("rdcDomain is not text");
      domain = j["rdcDomain"].get<std::string>();
    } else if (!j.is_object() && !j.is_null()) {
      throw std::runtime_error("not an object");
    }
  } catch (const std::exception&) {
    co_return Fail(Error::WithLocation(Sprintf("Could not unmarshall %s", *body)));
  }
  co_return std::string(kMtlsApiLabel) + domain;
}

}  // namespace tv::vouch
