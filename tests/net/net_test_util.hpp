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

namespace tvtest {

// Runs a coroutine on a fresh io_context until it and everything it
// started have finished, and returns its result.
template <class F>
auto RunCo(F f) {
  boost::asio::io_context ioc;
  using R = typename decltype(f(ioc.get_executor()))::value_type;
  std::optional<R> out;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await f(ioc.get_executor())); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  return std::move(*out);
}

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
