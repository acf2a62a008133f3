// One logged-in control session: runs its message loop, registers the
// proxies through the proxy manager, answers the server's requests for work
// connections with new streams, and closes the session's connection when it
// ends. Done() is raised once the session has ended and been cleaned up.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "zavo/client/proxy/proxy.hpp"
#include "zavo/client/session.hpp"
#include "zavo/pkg/msg/dispatcher.hpp"
#include "zavo/pkg/transport/transporter.hpp"
#include "zavo/pkg/util/xlog/xlog.hpp"

namespace tv::zavo::client {

class Control : public std::enable_shared_from_this<Control> {
 public:
  using Ptr = std::shared_ptr<Control>;
  // ctx: the service's context; log: the service's tunnel log; timing: the
  // proxies' time rules (the defaults ship).
  static Ptr New(tv::Context::Ptr ctx, xlog::Logger::Ptr log, SessionContext session, proxy::Timing timing = {});
  ~Control();

  // Starts the worker, then registers the proxies; returns at once.
  void Run(const std::vector<config::TCPMuxProxyConfig>& proxies);
  const tv::Context::Ptr& Done() const { return done_; }
  // Stops the proxies (each queues its CloseProxy), waits d, then closes the
  // session. Safe to repeat.
  void GracefulClose(std::chrono::nanoseconds d);
  void Close() { GracefulClose(std::chrono::nanoseconds::zero()); }

  std::optional<proxy::WorkingStatus> GetProxyStatus(const std::string& name) const;
  const std::string& RunID() const { return session_.RunID; }

 private:
  Control(tv::Context::Ptr ctx, xlog::Logger::Ptr log, SessionContext session, proxy::Timing timing);
  boost::asio::awaitable<void> worker();
  boost::asio::awaitable<void> heartbeatWorker();
  boost::asio::awaitable<void> heartbeatTimeoutWorker();
  boost::asio::awaitable<void> handleReqWorkConn();
  void handleNewProxyResp(const msg::NewProxyResp& m);
  void handlePong(const msg::Pong& m);
  void closeSession();
  std::string stripUser(const std::string& name) const;

  tv::Context::Ptr ctx_;
  xlog::Logger::Ptr xl_;
  SessionContext session_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<proxy::Manager> pm_;
  tv::Context::Ptr done_;
  std::atomic<int64_t> lastPong_;  // steady clock, nanoseconds
  msg::Dispatcher::Ptr msgDispatcher_;
  transport::MessageTransporter::Ptr msgTransporter_;
};

}  // namespace tv::zavo::client
