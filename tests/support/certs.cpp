/*
 * Makes throwaway keys and X.509 certificates with OpenSSL. Callers describe what they want as
 * LeafOptions or CertSpec; Make and MakeSelfSigned turn that into a Shape, and Build generates the
 * key, fills in and signs the certificate, and returns both as objects and as PEM text. TestCA
 * holds one self-signed CA and passes it to Build as the issuer of its leaves. Steps wrapped in
 * Check throw std::runtime_error on failure.
 */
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

std::shared_ptr<EVP_PKEY> NewKey(bool rsa = false) {
  // The arguments after the key type are variadic, so the RSA size has to be passed as a real
  // size_t; a plain int would be read back with the wrong type.
  EVP_PKEY* k = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Check(k != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Takes ownership of the BIO. The data pointer refers to the BIO's own memory, so the text is
// copied before the BIO is freed.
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
  // The traditional form writes "EC PRIVATE KEY" or "RSA PRIVATE KEY" blocks instead of PKCS#8
  // ones. The null cipher leaves the key unencrypted.
  Check(PEM_write_bio_PrivateKey_traditional(bio, k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return BioText(bio);
}

// The context lets OpenSSL work out values from certificates: "hash" is computed from the
// subject's public key, and "keyid" is copied from the issuer's key identifier. Both must
// therefore be in place before this is called. X509_add_ext stores a copy, so the extension is
// freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Everything a test certificate is made of; Make and MakeSelfSigned fill it.
struct Shape {
  std::vector<std::pair<std::string, std::string>> subject;  // in order: {"O", ...}, {"CN", ...}
  // Validity as offsets from now, or as ASN.1 time texts when these are set.
  std::chrono::seconds notBeforeOffset{0}, validFor{0};
  std::string notBefore, notAfter;
  long serial = 0;  // zero: 16 random bytes
  std::vector<std::pair<int, std::string>> extensions;
  bool rsa = false;
};

// The one certificate factory: signed by issuer, or self-signed without one.
CertKey Build(const Shape& s, const CertKey* issuer) {
  auto key = NewKey(s.rsa);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  Check(cert != nullptr, "certificate allocation");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  if (s.serial != 0) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), s.serial);
  } else {
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within 16 bytes. With a first byte of 0xff, DER would
    // need an extra zero byte in front to keep the number positive.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
  }
  // A non-empty notBefore selects text times for both ends, so notAfter must be set along with it.
  if (!s.notBefore.empty()) {
    Check(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), s.notBefore.c_str()) == 1 &&
              ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), s.notAfter.c_str()) == 1,
          "validity text");
  } else {
    // Both offsets count from now, not from each other: the LeafOptions defaults of -1 h and 24 h
    // give a 25-hour window. A negative validFor makes a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(s.notBeforeOffset.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(s.validFor.count()));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : s.subject)
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  // Without an issuer the certificate is its own, so the subject must be complete before its name
  // is copied as the issuer name.
  X509* issuerCert = issuer ? issuer->Cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  X509_set_pubkey(cert.get(), key.get());
  for (const auto& [nid, value] : s.extensions) AddExt(cert.get(), issuerCert, nid, value);
  EVP_PKEY* signer = issuer ? issuer->Key.get() : key.get();
  // Signing comes after every change to the certificate, because the signature covers all the
  // fields set above. The PEM text is taken afterwards so that it includes the signature.
  Check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "signing");
  CertKey out;
  out.Cert = cert;
  out.Key = key;
  out.CertPem = CertPem(cert.get());
  out.KeyPem = KeyPem(key.get());
  return out;
}

// Puts O before CN, giving subjects such as "/O=x/CN=y". For a CA, the alternative names and
// ServerAuth are ignored.
CertKey Make(const LeafOptions& o, bool isCa, const CertKey* issuer) {
  Shape s;
  if (!o.Organization.empty()) s.subject.emplace_back("O", o.Organization);
  if (!o.CommonName.empty()) s.subject.emplace_back("CN", o.CommonName);
  s.notBeforeOffset = o.NotBeforeOffset;
  s.validFor = o.ValidFor;
  s.rsa = o.Rsa;
  if (isCa) {
    s.extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                    {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                    {NID_subject_key_identifier, "hash"}};
  } else {
    s.extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                    {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                    {NID_ext_key_usage, o.ServerAuth ? "serverAuth" : "clientAuth"},
                    {NID_authority_key_identifier, "keyid"}};
    std::string san;
    auto add = [&](const std::string& kind, const std::string& v) {
      if (!san.empty()) san += ",";
      san += kind + ":" + v;
    };
    for (auto& d : o.Dns) add("DNS", d);
    for (auto& i : o.Ips) add("IP", i);
    for (auto& u : o.Uris) add("URI", u);
    if (!san.empty()) s.extensions.emplace_back(NID_subject_alt_name, san);
  }
  return Build(s, issuer);
}

// Subject, serial and times are fixed by the spec, so two calls with the same spec differ just in
// key and signature. Here CN comes before the organizations, the reverse of Make.
CertKey MakeSelfSigned(const CertSpec& spec) {
  Shape s;
  s.subject.emplace_back("CN", "test");
  for (const auto& o : spec.organizations) s.subject.emplace_back("O", o);
  s.notBefore = spec.notBefore;
  s.notAfter = spec.notAfter;
  s.serial = 42;
  if (!spec.uris.empty()) {
    std::string san;
    for (const auto& u : spec.uris) san += (san.empty() ? "URI:" : ",URI:") + u;
    s.extensions.emplace_back(NID_subject_alt_name, san);
  }
  if (spec.ca) s.extensions.emplace_back(NID_basic_constraints, "critical,CA:TRUE");
  return Build(s, nullptr);
}

}  // namespace

TestCA::TestCA(const std::string& commonName) {
  LeafOptions o;
  o.CommonName = commonName;
  o.Organization = "Tolvane Tests";
  // Thirty days, so that the CA outlasts leaves issued with the default 24 hours.
  o.ValidFor = std::chrono::hours(24 * 30);
  ca_ = Make(o, true, nullptr);
}

CertKey TestCA::Issue(const LeafOptions& o) const { return Make(o, false, &ca_); }

CertKey TestCA::Server(std::vector<std::string> dns, std::vector<std::string> ips) const {
  LeafOptions o;
  // The first DNS name is read before the vector is moved from on the next line.
  o.CommonName = dns.empty() ? "server" : dns.front();
  o.Dns = std::move(dns);
  o.Ips = std::move(ips);
  return Issue(o);
}

CertKey TestCA::Client(const std::string& customer, const std::string& uri, std::chrono::seconds validFor) const {
  LeafOptions o;
  o.CommonName = "device";
  o.Organization = customer;
  // With an empty uri no alternative name is set at all, and the certificate gets no such
  // extension.
  if (!uri.empty()) o.Uris = {uri};
  o.ServerAuth = false;
  o.ValidFor = validFor;
  return Issue(o);
}

std::string BundlePem(const CertKey& leaf, const TestCA& ca) {
  return leaf.KeyPem + "\n" + leaf.CertPem + ca.Ca().CertPem;
}

// ca.pem has a fixed name while the leaf files take theirs from name, so leaves can share a
// directory as long as they share the CA.
CertFiles WriteCertFiles(const TempDir& dir, const std::string& name, const CertKey& leaf, const TestCA& ca) {
  dir.Write("ca.pem", ca.Ca().CertPem);
  dir.Write(name + ".crt", leaf.CertPem);
  dir.Write(name + ".key", leaf.KeyPem);
  return CertFiles{dir.File("ca.pem"), dir.File(name + ".crt"), dir.File(name + ".key")};
}

std::string SubjectLine(X509* cert) {
  // A null certificate gives an empty string. A subject longer than the buffer is cut to 511
  // characters.
  if (!cert) return {};
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

std::string MakeCertPem(const CertSpec& spec) { return tv::Certificate(MakeSelfSigned(spec).Cert).Pem(); }

// The chain's single entry and Leaf are the same certificate, and the key is the one that signed
// it.
tv::TlsCertificate MakeTlsCert(const CertSpec& spec) {
  CertKey m = MakeSelfSigned(spec);
  tv::Certificate c(m.Cert);
  return tv::TlsCertificate{.Chain = {c}, .PrivateKey = m.Key, .Leaf = c};
}

}  // namespace tvtest
