#include "support/certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tvtest {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

std::shared_ptr<EVP_PKEY> NewKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Check(k != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

std::string CertPem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, x) == 1, "certificate PEM");
  return BioText(bio);
}

std::string KeyPem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey_traditional(bio, k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return BioText(bio);
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertKey Make(const LeafOptions& o, bool isCa, const CertKey* issuer) {
  auto key = NewKey();
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(o.NotBeforeOffset.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(o.ValidFor.count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!o.Organization.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.Organization.c_str()), -1, -1, 0);
  if (!o.CommonName.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.CommonName.c_str()), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->Cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  X509_set_pubkey(cert.get(), key.get());
  if (isCa) {
    AddExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    AddExt(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), issuerCert, NID_ext_key_usage, o.ServerAuth ? "serverAuth" : "clientAuth");
    AddExt(cert.get(), issuerCert, NID_authority_key_identifier, "keyid");
    std::string san;
    auto add = [&](const std::string& kind, const std::string& v) {
      if (!san.empty()) san += ",";
      san += kind + ":" + v;
    };
    for (auto& d : o.Dns) add("DNS", d);
    for (auto& i : o.Ips) add("IP", i);
    for (auto& u : o.Uris) add("URI", u);
    if (!san.empty()) AddExt(cert.get(), issuerCert, NID_subject_alt_name, san);
  }
  EVP_PKEY* signer = issuer ? issuer->Key.get() : key.get();
  Check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "signing");
  CertKey out;
  out.Cert = cert;
  out.Key = key;
  out.CertPem = CertPem(cert.get());
  out.KeyPem = KeyPem(key.get());
  return out;
}

}  // namespace

TestCA::TestCA(const std::string& commonName) {
  LeafOptions o;
  o.CommonName = commonName;
  o.Organization = "Tolvane Tests";
  o.ValidFor = std::chrono::hours(24 * 30);
  ca_ = Make(o, true, nullptr);
}

CertKey TestCA::Issue(const LeafOptions& o) const { return Make(o, false, &ca_); }

CertKey TestCA::Server(std::vector<std::string> dns, std::vector<std::string> ips) const {
  LeafOptions o;
  o.CommonName = dns.empty() ? "server" : dns.front();
  o.Dns = std::move(dns);
  o.Ips = std::move(ips);
  return Issue(o);
}

CertKey TestCA::Client(const std::string& customer, const std::string& uri, std::chrono::seconds validFor) const {
  LeafOptions o;
  o.CommonName = "device";
  o.Organization = customer;
  if (!uri.empty()) o.Uris = {uri};
  o.ServerAuth = false;
  o.ValidFor = validFor;
  return Issue(o);
}

std::string BundlePem(const CertKey& leaf, const TestCA& ca) {
  return leaf.KeyPem + "\n" + leaf.CertPem + ca.Ca().CertPem;
}

CertFiles WriteCertFiles(const TempDir& dir, const std::string& name, const CertKey& leaf, const TestCA& ca) {
  dir.Write("ca.pem", ca.Ca().CertPem);
  dir.Write(name + ".crt", leaf.CertPem);
  dir.Write(name + ".key", leaf.KeyPem);
  return CertFiles{dir.File("ca.pem"), dir.File(name + ".crt"), dir.File(name + ".key")};
}

std::string SubjectLine(X509* cert) {
  if (!cert) return {};
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

namespace {

CertKey MakeSelfSigned(const CertSpec& spec) {
  auto key = NewKey();
  std::shared_ptr<X509> x(X509_new(), X509_free);
  Check(x != nullptr, "certificate allocation");
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 42);
  Check(ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), spec.notBefore.c_str()) == 1 &&
            ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), spec.notAfter.c_str()) == 1,
        "validity text");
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
    AddExt(x.get(), x.get(), NID_subject_alt_name, san);
  }
  if (spec.ca) AddExt(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
  Check(X509_sign(x.get(), key.get(), EVP_sha256()) > 0, "signing");
  CertKey out;
  out.Cert = x;
  out.Key = key;
  return out;
}

}  // namespace

std::string MakeCertPem(const CertSpec& spec) { return tv::Certificate(MakeSelfSigned(spec).Cert).Pem(); }

tv::TlsCertificate MakeTlsCert(const CertSpec& spec) {
  CertKey m = MakeSelfSigned(spec);
  tv::Certificate c(m.Cert);
  return tv::TlsCertificate{.Chain = {c}, .PrivateKey = m.Key, .Leaf = c};
}

}  // namespace tvtest
