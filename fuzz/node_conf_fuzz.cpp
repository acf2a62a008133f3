// Feeds arbitrary text to the node configuration's decoder, as the node's
// management software could leave it, and reads the key pair it names the
// way the bootstrap does before it builds its TLS context.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>

#include "base/cert.hpp"
#include "bootstrap/bootstrap.hpp"
#include "fuzz_support.hpp"

using namespace tv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nc = bootstrap::DecodeNodeConf(text);
  if (!nc) return 0;
  if (nc->VouchToken) (void)bootstrap::IsValidToken(*nc->VouchToken);
  if (auto chain = Certificate::AllFromPem(nc->NodePublicKeyPem)) {
    for (const auto& c : *chain) {
      (void)c.NotAfterUnixMillis();
      (void)c.Organizations();
      (void)c.Pem();
    }
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(nc->NodePrivateKeyPem.data(), int(nc->NodePrivateKeyPem.size())), BIO_free);
  EVP_PKEY_free(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return 0;
}
