#include "state/cert_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tvtest {
namespace {

struct Made {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

Made Make(const CertSpec& spec) {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::shared_ptr<X509> x(X509_new(), &X509_free);
  if (!key || !x) throw std::runtime_error("openssl allocation failed");
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 42);
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), spec.notBefore.c_str()) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), spec.notAfter.c_str()) != 1)
    throw std::runtime_error("bad validity text");
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  for (const auto& o : spec.organizations)
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1,
                               0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  if (!spec.uris.empty()) {
    std::string san;
    for (const auto& u : spec.uris) san += (san.empty() ? "URI:" : ",URI:") + u;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    if (!ext) throw std::runtime_error("bad SAN");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (spec.ca) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign failed");
  return {x, key};
}

}  // namespace

std::string MakeCertPem(const CertSpec& spec) {
  return tv::Certificate(Make(spec).cert).Pem();
}

tv::TlsCertificate MakeTlsCert(const CertSpec& spec) {
  Made m = Make(spec);
  tv::Certificate c(m.cert);
  return tv::TlsCertificate{.Chain = {c}, .PrivateKey = m.key, .Leaf = c};
}

}  // namespace tvtest
