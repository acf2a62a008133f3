// Lookups of cloud endpoints made with the agent's client certificate.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/cert.hpp"
#include "base/error.hpp"
#include "vouch-client/pkg/utils/client_arguments.hpp"

namespace tv::vouch {

// The customer ID of a key pair: the first Organization of the leaf's
// subject, else its UID attribute.
Result<std::string> extractCustomer(const std::optional<TlsCertificate>& keyPair);

// The RDC's mTLS host name: the mTLS API label followed by the customer's
// "rdcDomain", asked of "<baseUrl>/internal/v1/customers/<id>/rdcDomain".
boost::asio::awaitable<Result<std::string>> GetRDCURL(boost::asio::any_io_executor ex, const HelperApp& app,
                                                      std::string baseUrl, std::optional<TlsCertificate> keyPair,
                                                      int64_t timeoutSeconds, int64_t retryMs, int64_t retryMax);

// A TLS client context that presents the key pair and verifies servers
// against the system's roots.
Result<std::shared_ptr<boost::asio::ssl::context>> ClientTlsContext(const TlsCertificate& keyPair);

}  // namespace tv::vouch
