// The health listener's handler: /health, /status, /info, /metrics.
#pragma once
#include <memory>
#include <string>

#include "metrics/metrics.hpp"
#include "net/http.hpp"
#include "net/server.hpp"
#include "proxy/proxy.hpp"
#include "state/state.hpp"
#include "status/status.hpp"

namespace tv::proxy {

class Obs {
 public:
  // NewObs. proxyAddr is the forward proxy's listen address; the self-check
  // goes through "http://" + proxyAddr.
  Obs(boost::asio::any_io_executor ex, std::string proxyAddr, std::shared_ptr<metrics::Metrics> m,
      std::shared_ptr<status::Status> st, std::shared_ptr<state::State> state, log::LoggerPtr logger,
      std::shared_ptr<const RecentErrors> errs);
  // The same with a given client for the self-check; it must send every
  // request through the forward proxy.
  Obs(std::shared_ptr<net::Client> client, std::shared_ptr<metrics::Metrics> m, std::shared_ptr<status::Status> st,
      std::shared_ptr<state::State> state, log::LoggerPtr logger, std::shared_ptr<const RecentErrors> errs);
  boost::asio::awaitable<void> ServeHTTP(net::ResponseWriter& w, net::ServerRequest& r);

 private:
  boost::asio::awaitable<void> handleHealthReq(net::ResponseWriter& w, net::ServerRequest& r);
  boost::asio::awaitable<void> handleStatusPost(net::ResponseWriter& w, net::ServerRequest& r);
  boost::asio::awaitable<void> doStatusResponse(net::ResponseWriter& w, net::ServerRequest& r);
  boost::asio::awaitable<void> handleInfoReq(net::ResponseWriter& w, net::ServerRequest& r);

  log::LoggerPtr logger_;
  std::shared_ptr<net::Client> client_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<status::Status> status_;
  std::shared_ptr<state::State> state_;
  std::shared_ptr<const RecentErrors> errs_;
};

}  // namespace tv::proxy
