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
  // The clock counts nanoseconds and so spans only the years 1678 to 2261:
  // bounds outside that range are clamped (ZeroTime() is the earliest
  // instant, "no expiry" dates such as 9999-12-31 the latest). Use the
  // *UnixMillis forms where the exact value is shown to someone.
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  int64_t NotBeforeUnixMillis() const;  // kZeroTimeUnixMillis for an empty one
  int64_t NotAfterUnixMillis() const;
  std::vector<std::string> Organizations() const;
  std::vector<std::string> URIs() const;  // URI subject alternative names
  std::string Pem() const;

  // Unix milliseconds of Go's zero time, 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroTimeUnixMillis = -62135596800000LL;
  // Go's zero time as a time point: the earliest one the clock can hold.
  static std::chrono::system_clock::time_point ZeroTime();
  // Unix milliseconds of a time point, with ZeroTime() mapped to
  // kZeroTimeUnixMillis.
  static int64_t UnixMillis(std::chrono::system_clock::time_point t);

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
