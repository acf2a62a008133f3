// Keys, signing requests and certificate bundles: a fresh P-256 key with its
// CSR for every registration or renewal, and the bundle file in PEM form
// (key block, "\n", certificate chain) or as a PKCS#12 archive.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cert.hpp"
#include "base/error.hpp"
#include "vouch-client/pkg/utils/client_arguments.hpp"

namespace tv::vouch {

struct KeyBundle {
  std::shared_ptr<EVP_PKEY> PrivateKey;
  std::string PrivateKeyPEM;  // "EC PRIVATE KEY" (SEC 1)
  std::string CSR;            // "CERTIFICATE REQUEST"
  std::string Certificate;    // the chain as the service returned it; empty until then
};

// How the decision rule, registration and renewal use the key and bundle
// operations (tests put their own in its place).
class TLS {
 public:
  virtual ~TLS() = default;
  virtual Result<KeyBundle> GenerateNewKeyAndCSR() = 0;
  virtual Result<Certificate> GetLeafCertificate(const ClientArguments& args) = 0;
  virtual Status WriteKeyAndCertificate(const KeyBundle& bundle, const ClientArguments& args) = 0;
};

// Draws randomness from OpenSSL's secure source.
class TLSApp : public TLS {
 public:
  Result<KeyBundle> GenerateNewKeyAndCSR() override;
  Result<Certificate> GetLeafCertificate(const ClientArguments& args) override;
  Status WriteKeyAndCertificate(const KeyBundle& bundle, const ClientArguments& args) override;
};

Result<KeyBundle> GenerateNewKeyAndCSR();
Status WriteKeyAndCertificate(const KeyBundle& bundle, const ClientArguments& args);
// The bundle at CurrentCertificatePath; nothing (and no error) when there
// is no path or no file.
Result<std::optional<TlsCertificate>> GetCertificate(const ClientArguments& args);
Result<Certificate> GetLeafCertificate(const ClientArguments& args);
// The leaf of a key pair: its parsed leaf, else the first certificate of the
// chain with a URI name.
Result<Certificate> LeafOf(const TlsCertificate& pair);
// The key pair of a bundle held in memory.
Result<TlsCertificate> CertificateFromValues(const KeyBundle& bundle);

// A certificate is the device's own (the leaf) when it has a URI name.
bool IsLeaf(const Certificate& c);

// The PEM form of a bundle: key block, "\n", the chain.
std::string PemBundle(const KeyBundle& bundle);
// A key pair from PEM text: every CERTIFICATE block in order is the chain,
// the first private-key block the key, which must belong to the first
// certificate.
Result<TlsCertificate> LoadPemKeyPair(std::string_view certPem, std::string_view keyPem);
// SEC 1 "EC PRIVATE KEY" PEM of an EC key.
Result<std::string> EcPrivateKeyPem(EVP_PKEY* key);

// PKCS#12 in the legacy profile (3DES key bag, RC2-40 certificates, 2048
// iterations, SHA-1 MAC with one iteration), empty password.
Result<std::string> EncodePKCS12(EVP_PKEY* key, std::string_view certificateText);
// The archive's first certificate is the leaf, the others follow in order.
Result<TlsCertificate> DecodePKCS12(std::string_view der);

}  // namespace tv::vouch
