// The tunnel client service: completes the configuration, logs in to the
// tunnel server, hands each logged-in session to a Control, and logs in
// again (with back-off) whenever the session ends, for as long as the
// context given to Run lives.
//
//   auto svc = NewService({.Common = cfg, .ConfigSourceAggregator = agg});
//   Status st = co_await (*svc)->Run(ctx);   // returns when ctx ends, or
//                                            // when the first login fails
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "zavo/client/connector.hpp"
#include "zavo/client/control.hpp"
#include "zavo/client/session.hpp"
#include "zavo/pkg/auth/auth.hpp"
#include "zavo/pkg/config/client_common.hpp"
#include "zavo/pkg/config/proxy.hpp"
#include "zavo/pkg/util/xlog/xlog.hpp"

namespace tv::zavo::client {

using ConnectorCreator =
    std::function<Connector::Ptr(tv::Context::Ptr, boost::asio::any_io_executor, xlog::Logger::Ptr, ClientConfigPtr)>;

// The service's time rules; the defaults are what ships.
struct ServiceTiming {
  std::chrono::nanoseconds LoginResponseTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds FirstLoginMaxInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds ReloginMaxInterval = std::chrono::seconds(20);
  proxy::Timing Proxy;
};

struct ServiceOptions {
  config::ClientCommonConfig Common;
  std::shared_ptr<config::Aggregator> ConfigSourceAggregator;
  client::ConnectorCreator ConnectorCreator;  // empty: NewConnector
  ServiceTiming Timing;
  // The log the service's lines go to (its run ID becomes a prefix of a
  // child); empty: a fresh one.
  xlog::Logger::Ptr Log;
};

class StatusExporter {
 public:
  virtual ~StatusExporter() = default;
  virtual std::optional<proxy::WorkingStatus> GetProxyStatus(const std::string& name) const = 0;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Ptr = std::shared_ptr<Service>;
  ~Service();

  // Blocks (asynchronously) until the service stops. Success when ctx was
  // cancelled after a successful first login; otherwise "login to the
  // server failed: ...".
  boost::asio::awaitable<Status> Run(tv::Context::Ptr ctx);
  // Asks the current control's proxy manager; not found without one.
  std::shared_ptr<StatusExporter> GetStatusExporter();
  // The run ID of the last successful login (empty before the first).
  std::string RunID() const;

 private:
  friend Result<Ptr> NewService(ServiceOptions o);
  Service() = default;

  boost::asio::awaitable<void> loopLoginUntilSuccess(std::chrono::nanoseconds maxInterval, bool firstLoginExit);
  boost::asio::awaitable<void> keepControllerWorking(Control::Ptr first);
  void stop();

  // The control session dialer.
  boost::asio::awaitable<Result<SessionContext>> dial(std::string previousRunID);
  msg::Login buildLoginMsg(const std::string& previousRunID) const;
  boost::asio::awaitable<Result<msg::LoginResp>> exchangeLogin(tv::Conn::Ptr conn, msg::Login login);

  mutable std::shared_mutex ctlMu_;
  Control::Ptr ctl_;
  mutable std::mutex runIDMu_;
  std::string runID_;
  std::shared_ptr<auth::ClientAuth> auth_;
  mutable std::shared_mutex cfgMu_;
  std::mutex reloadMu_;
  ClientConfigPtr common_;
  std::vector<config::TCPMuxProxyConfig> proxyCfgs_;
  std::shared_ptr<config::Aggregator> aggregator_;
  ServiceTiming timing_;
  ConnectorCreator connectorCreator_;
  xlog::Logger::Ptr baseLog_, xl_;
  tv::Context::Ptr ctx_;
  std::optional<Error> cancelErr_;  // why the first login gave up
  boost::asio::any_io_executor ex_;
};

Result<Service::Ptr> NewService(ServiceOptions o);

}  // namespace tv::zavo::client
