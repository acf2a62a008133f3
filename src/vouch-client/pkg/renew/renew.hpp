// Renewal with the current certificate over mutual TLS: like registration,
// with only the CSR in the request.
#pragma once
#include "vouch-client/pkg/register/register.hpp"

namespace tv::vouch::renew {

using Response = registration::Response;
using Outcome = registration::Outcome;
using Deps = registration::Deps;

class Renew {
 public:
  virtual ~Renew() = default;
  virtual boost::asio::awaitable<Outcome> Do(const ClientArguments& args) = 0;
};

class App : public Renew {
 public:
  explicit App(Deps d) : d_(std::move(d)) {}
  boost::asio::awaitable<Outcome> Do(const ClientArguments& args) override;

 private:
  Deps d_;
};

}  // namespace tv::vouch::renew
