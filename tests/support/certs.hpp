// Test certificates made on the fly: a CA, server certificates with DNS and
// IP names, client certificates shaped like the ones the credential service
// issues (subject O=<customer>, a URI name). Keys are ECDSA P-256 in SEC 1
// PEM ("EC PRIVATE KEY").
//
//   tvtest::TestCA ca;
//   auto server = ca.Server();                       // localhost, 127.0.0.1, ::1
//   auto client = ca.Client("customer-1", "urn:device:abc");
//   tvtest::TempDir dir;
//   auto files = tvtest::WriteCertFiles(dir, "client", client, ca);
//   std::string bundle = tvtest::BundlePem(client, ca);  // as the agent stores it
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/cert.hpp"
#include "support/process.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tvtest {

struct CertKey {
  std::string CertPem;
  std::string KeyPem;
  std::shared_ptr<X509> Cert;
  std::shared_ptr<EVP_PKEY> Key;
};

struct LeafOptions {
  std::string CommonName = "localhost";
  std::string Organization;           // subject O=, empty for none
  std::vector<std::string> Dns;       // DNS subject alternative names
  std::vector<std::string> Ips;       // IP subject alternative names
  std::vector<std::string> Uris;      // URI subject alternative names
  bool ServerAuth = true;             // extended key usage: serverAuth, else clientAuth
  bool Rsa = false;                   // an RSA 2048 key instead of P-256 (for old TLS versions)
  std::chrono::seconds NotBeforeOffset = std::chrono::hours(-1);  // relative to now
  std::chrono::seconds ValidFor = std::chrono::hours(24);         // from now
};

class TestCA {
 public:
  explicit TestCA(const std::string& commonName = "Tolvane Test CA");
  const CertKey& Ca() const { return ca_; }
  CertKey Issue(const LeafOptions& o) const;
  // A server certificate for the given names (defaults: localhost,
  // 127.0.0.1 and ::1).
  CertKey Server(std::vector<std::string> dns = {"localhost"},
                 std::vector<std::string> ips = {"127.0.0.1", "::1"}) const;
  // A client certificate with subject O=customer and one URI name.
  CertKey Client(const std::string& customer, const std::string& uri,
                 std::chrono::seconds validFor = std::chrono::hours(24)) const;

 private:
  CertKey ca_;
};

// Key block, "\n", then the chain: leaf, CA.
std::string BundlePem(const CertKey& leaf, const TestCA& ca);

struct CertFiles {
  std::string CaFile;    // <dir>/ca.pem
  std::string CertFile;  // <dir>/<name>.crt (leaf only)
  std::string KeyFile;   // <dir>/<name>.key
};
CertFiles WriteCertFiles(const TempDir& dir, const std::string& name, const CertKey& leaf, const TestCA& ca);

// The subject of a certificate in OpenSSL's one-line form ("/O=x/CN=y").
std::string SubjectLine(X509* cert);

// A self-signed certificate with fixed validity times, for tests of how
// certificates are read rather than of TLS.
struct CertSpec {
  std::vector<std::string> organizations;
  std::vector<std::string> uris;  // URI subject alternative names
  // Validity as ASN.1 time texts ("YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ").
  std::string notBefore = "20240101000000Z";
  std::string notAfter = "20340101000000Z";
  bool ca = false;
};
// PEM of a self-signed P-256 certificate (subject CN=test and the
// organizations).
std::string MakeCertPem(const CertSpec& spec);
// The same, parsed, as a TLS certificate (chain of one, leaf, key).
tv::TlsCertificate MakeTlsCert(const CertSpec& spec);

}  // namespace tvtest
