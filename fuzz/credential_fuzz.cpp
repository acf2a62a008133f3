// Feeds arbitrary answers of the credential service to what reads them: the
// registration and renewal answer (status and body) with the certificate
// chain it carries, checked against the key it was asked for as the
// registration does; the lookups' JSON fields; and the Retry-After of a
// refused attempt.
#include <openssl/err.h>

#include <cstdlib>

#include "fuzz_support.hpp"
#include "net/http.hpp"
#include "vouch-client/logging/logging.hpp"
#include "vouch-client/pkg/register/register.hpp"
#include "vouch-client/pkg/utils/http_client.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"
#include "vouch-client/pkg/utils/tls.hpp"

using namespace tv;
using namespace std::chrono_literals;

namespace {

vouch::KeyBundle g_key;

class Answering : public vouch::HTTPClient {
 public:
  explicit Answering(vouch::HttpAnswer a) : a_(std::move(a)) {}
  boost::asio::awaitable<vouch::HttpAnswer> Post(std::string, std::string) override { co_return a_; }

 private:
  vouch::HttpAnswer a_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  vouch::logging::Logger().Discard();
  g_key.PrivateKeyPEM = fuzz::kKeyPem;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int status = (data[1] << 8 | data[2]) % 600;
  std::string body(reinterpret_cast<const char*>(data + 3), size - 3);
  switch (data[0] % 3) {
    case 0: {
      const bool renewal = data[0] & 4;
      vouch::HttpAnswer a{body, data[0] & 8 ? status : 200, std::nullopt};
      if (data[0] & 16) a.Err = Error::New("connection refused");
      Answering client(std::move(a));
      fuzz::RunCo([&]() -> boost::asio::awaitable<void> {
        auto cert = co_await vouch::registration::SendForCertificate(client, "https://vouch.example/v1/register",
                                                                     "{}", renewal);
        if (!cert || cert->empty()) co_return;
        vouch::KeyBundle b = g_key;
        b.Certificate = *cert;
        if (auto pair = vouch::CertificateFromValues(b)) (void)vouch::LeafOf(*pair);
      });
      break;
    }
    case 1:
      for (const char* key : {"jwt", "rdcDomain"}) (void)vouch::DecodeAnswerField(body, key);
      break;
    case 2: {
      net::Response r;
      r.StatusCode = data[0] & 4 ? 503 : 429;
      r.Header.set("Retry-After", body);
      auto now = std::chrono::system_clock::now();
      auto d = vouch::Backoff(1s, 30s, data[1] % 70, &r, now);
      if (d < 0ns) std::abort();
      break;
    }
  }
  ERR_clear_error();
  return 0;
}
