// Feeds arbitrary bytes to the bundle readers, as a bundle file or a Secret
// could hold them: a PEM bundle (key and chain), a DER certificate inside a
// PEM block beside a good key, or a PKCS#12 archive (as it is, or with its
// integrity check made to fit what the mutations left, so that the reader
// gets past that check to the bags). Whatever reads as a key pair must give
// a leaf and its dates, names and PEM text.
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cstdlib>

#include "base/cert.hpp"
#include "base/strings.hpp"
#include "fuzz_support.hpp"
#include "vouch-client/pkg/utils/tls.hpp"

using namespace tv;

namespace {

vouch::KeyBundle g_key;

void Inspect(const Certificate& c) {
  if (c.Empty()) std::abort();
  (void)c.NotBefore();
  (void)c.NotAfter();
  (void)c.NotBeforeUnixMillis();
  (void)c.NotAfterUnixMillis();
  (void)c.Organizations();
  (void)c.URIs();
  (void)vouch::IsLeaf(c);
  // The PEM text of a certificate reads back as the same certificate.
  auto again = Certificate::FromPem(c.Pem());
  if (!again || again->Pem() != c.Pem()) std::abort();
}

void Use(const Result<TlsCertificate>& pair) {
  if (!pair) return;
  if (pair->Chain.empty() || !pair->PrivateKey) std::abort();
  for (const auto& c : pair->Chain) Inspect(c);
  auto leaf = vouch::LeafOf(*pair);
  if (!leaf) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  g_key.PrivateKeyPEM = fuzz::kKeyPem;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {  // a PEM bundle file, or the bundle of a Secret
      Use(vouch::LoadPemKeyPair(in, in));
      if (auto all = Certificate::AllFromPem(in))
        for (const auto& c : *all) Inspect(c);
      break;
    }
    case 1: {  // a certificate as the service could issue it, with our key
      std::string b64 = Base64Encode(in), pem = "-----BEGIN CERTIFICATE-----\n";
      for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
      pem += "-----END CERTIFICATE-----\n";
      if (auto c = Certificate::FromPem(pem)) Inspect(*c);
      vouch::KeyBundle b = g_key;
      b.Certificate = pem;
      Use(vouch::CertificateFromValues(b));
      break;
    }
    case 2:  // a PKCS#12 bundle file
      Use(vouch::DecodePKCS12(in));
      break;
    case 3: {  // a PKCS#12 bundle file whose MAC matches its contents
      const auto* p = reinterpret_cast<const unsigned char*>(in.data());
      PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(in.size()));
      if (!p12) break;
      unsigned char salt[8] = {};
      unsigned char* der = nullptr;
      int len = 0;
      if (PKCS12_set_mac(p12, "", 0, salt, sizeof salt, 1, nullptr) == 1) len = i2d_PKCS12(p12, &der);
      PKCS12_free(p12);
      if (len > 0) Use(vouch::DecodePKCS12(std::string_view(reinterpret_cast<const char*>(der), size_t(len))));
      OPENSSL_free(der);
      break;
    }
  }
  ERR_clear_error();
  return 0;
}
