// Lookups of cloud endpoints made with the agent's client certificate: a
// JWT from the credential service, the RDC's domain, the GDC's health, and
// the check of a freshly issued bundle built on them.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/cert.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "vouch-client/pkg/utils/client_arguments.hpp"
#include "vouch-client/pkg/utils/tls.hpp"

namespace tv::vouch {

// The customer ID of a key pair: the first Organization of the leaf's
// subject, else its UID attribute.
Result<std::string> extractCustomer(const std::optional<TlsCertificate>& keyPair);

// One text field of a JSON object answer; absent is empty. Anything but an
// object (or null) with a text there does not decode (nullopt).
std::optional<std::string> DecodeAnswerField(const std::string& body, const char* key);

// "<baseUrl>/v1/jwt" answered with {"jwt": ...}.
boost::asio::awaitable<Result<std::string>> GetJwt(std::string baseUrl, std::optional<TlsCertificate> keyPair,
                                                   int64_t timeoutSeconds, int64_t retryMs, int64_t retryMax,
                                                   Context::Ptr ctx = nullptr);

// The RDC's mTLS host name: the mTLS API label followed by the customer's
// "rdcDomain", asked of "<baseUrl>/internal/v1/customers/<id>/rdcDomain".
boost::asio::awaitable<Result<std::string>> GetRDCURL(boost::asio::any_io_executor ex, const HelperApp& app,
                                                      std::string baseUrl, std::optional<TlsCertificate> keyPair,
                                                      int64_t timeoutSeconds, int64_t retryMs, int64_t retryMax,
                                                      Context::Ptr ctx = nullptr);

// Whether "<baseUrl>/health" answers 200.
boost::asio::awaitable<Result<bool>> IsGDCHealthy(std::string baseUrl, const KeyBundle& bundle,
                                                  int64_t timeoutSeconds, int64_t retryMs, int64_t retryMax,
                                                  Context::Ptr ctx = nullptr);

// Proves that a freshly issued bundle works before it is stored: a JWT for
// version-0 tokens; for later ones the RDC lookup on premises, the GDC's
// health inside an RDC, nothing inside the GDC. The text is the JWT or the
// RDC's host name.
boost::asio::awaitable<Result<std::string>> CheckNewBundle(const HelperApp& app, std::string token,
                                                           std::string baseUrl, const KeyBundle& bundle,
                                                           int64_t timeoutSeconds, int64_t retryMs,
                                                           int64_t retryMax, Context::Ptr ctx = nullptr);

// A TLS client context that presents the key pair and verifies servers
// against the system's roots.
Result<std::shared_ptr<boost::asio::ssl::context>> ClientTlsContext(const TlsCertificate& keyPair);

}  // namespace tv::vouch
