// Small helpers for tests that drive the outbound client.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/parse.hpp>

#include "net/http.hpp"
#include "support/certs.hpp"
#include "support/env.hpp"
#include "support/run_co.hpp"

namespace tvtest {

// A client TLS context trusting the test CA, optionally with a client
// certificate.
inline std::shared_ptr<boost::asio::ssl::context> ClientTls(const TestCA& ca, const CertKey* client = nullptr) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  ctx->add_certificate_authority(boost::asio::buffer(ca.Ca().CertPem));
  ctx->set_verify_mode(boost::asio::ssl::verify_peer);
  if (client) {
    ctx->use_certificate_chain(boost::asio::buffer(client->CertPem));
    ctx->use_private_key(boost::asio::buffer(client->KeyPem), boost::asio::ssl::context::pem);
  }
  return ctx;
}

inline tv::net::Request Get(const std::string& url) {
  tv::net::Request r;
  r.Url = boost::urls::url(*boost::urls::parse_uri(url));
  return r;
}


}  // namespace tvtest
