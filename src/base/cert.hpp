// X.509 certificates and TLS key pairs as immutable, cheaply copied values.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tv {

class Certificate {
 public:
  Certificate() = default;  // empty: no certificate
  explicit Certificate(std::shared_ptr<X509> x) : x_(std::move(x)) {}
  static Result<Certificate> FromPem(std::string_view pem);  // the first certificate
  static Result<std::vector<Certificate>> AllFromPem(std::string_view pem);

  bool Empty() const { return !x_; }
  X509* get() const { return x_.get(); }
  // Validity bounds; the zero time (0001-01-01T00:00:00Z) for an empty one.
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  std::vector<std::string> Organizations() const;
  std::vector<std::string> URIs() const;  // URI subject alternative names
  std::string Pem() const;

  // Unix milliseconds of Go's zero time, 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroTimeUnixMillis = -62135596800000LL;
  static std::chrono::system_clock::time_point ZeroTime();

 private:
  std::shared_ptr<X509> x_;
};

// A client certificate chain with its private key and the parsed leaf.
struct TlsCertificate {
  std::vector<Certificate> Chain;  // leaf first
  std::shared_ptr<EVP_PKEY> PrivateKey;
  Certificate Leaf;
};

}  // namespace tv
