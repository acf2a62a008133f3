// Self-signed certificates made on the fly for tests.
#pragma once
#include <string>
#include <vector>

#include "base/cert.hpp"

namespace tvtest {

struct CertSpec {
  std::vector<std::string> organizations;
  std::vector<std::string> uris;  // URI subject alternative names
  // Validity as ASN.1 time texts ("YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ").
  std::string notBefore = "20240101000000Z";
  std::string notAfter = "20340101000000Z";
  bool ca = false;
};

// PEM of a self-signed P-256 certificate with the given subject and names.
std::string MakeCertPem(const CertSpec& spec);
// The same, parsed, as a TLS certificate (chain of one, leaf, key).
tv::TlsCertificate MakeTlsCert(const CertSpec& spec);

}  // namespace tvtest
