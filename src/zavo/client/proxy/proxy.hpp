// Tunnel proxies: a Manager keeps one Wrapper per configured proxy for the
// life of a control session. A wrapper registers its proxy with the server
// (NewProxy, repeated while unanswered or refused) and keeps the status the
// agent reports; work connections the server opens for a proxy are joined
// to the proxy's local port on 127.0.0.1.
//
// Locks: the manager's is always taken before a wrapper's; the event sink
// (sending NewProxy / CloseProxy) takes neither and never waits.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/conn.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "zavo/pkg/config/client_common.hpp"
#include "zavo/pkg/config/proxy.hpp"
#include "zavo/pkg/msg/msg.hpp"
#include "zavo/pkg/util/xlog/xlog.hpp"

namespace tv::zavo::client::proxy {

using namespace std::chrono_literals;
using ClientConfigPtr = std::shared_ptr<const config::ClientCommonConfig>;

inline constexpr const char* kPhaseNew = "new";
inline constexpr const char* kPhaseWaitStart = "wait start";
inline constexpr const char* kPhaseStartErr = "start error";
inline constexpr const char* kPhaseRunning = "running";
inline constexpr const char* kPhaseCheckFailed = "check failed";
inline constexpr const char* kPhaseClosed = "closed";

// The time rules; the defaults are what ships, tests shorten them.
struct Timing {
  std::chrono::nanoseconds CheckInterval = 3s;         // period of each check task
  std::chrono::nanoseconds WaitResponseTimeout = 20s;  // NewProxy repeated when unanswered
  std::chrono::nanoseconds StartErrorTimeout = 30s;    // refused proxy registered again
  std::chrono::nanoseconds LocalDialTimeout = 10s;     // connect to the local service
};

struct WorkingStatus {
  std::string Name;
  std::string Type;
  std::string Phase;
  std::string Err;
  config::TCPMuxProxyConfig Cfg;
  std::string RemoteAddr;
};

// Sends a control message without waiting (the control's transporter);
// fails once the control session has ended or its queue is full.
using SendFunc = std::function<Status(msg::Message)>;

struct StartPayload { msg::NewProxy NewProxyMsg; };
struct ClosePayload { msg::CloseProxy CloseProxyMsg; };
using Event = std::variant<StartPayload, ClosePayload>;
using EventHandler = std::function<Status(Event)>;

// What runs a proxy of one type.
class Proxy {
 public:
  virtual ~Proxy() = default;
  virtual void Close() = 0;
  virtual void InWorkConn(tv::Conn::Ptr conn, msg::StartWorkConn m) = 0;
  virtual Status Run() = 0;
  virtual void SetInWorkConnCallback(std::function<bool(tv::Conn::Ptr, const msg::StartWorkConn&)> cb) = 0;
};

// Everything a proxy needs from its session.
struct ProxyEnv {
  tv::Context::Ptr Ctx;
  boost::asio::any_io_executor Executor;
  xlog::Logger::Ptr Log;
  ClientConfigPtr ClientCfg;
  std::string EncryptionKey;
  SendFunc Send;
  Timing Time;
};

// The proxy for a configuration's type ("tcpmux"); an error for others.
Result<std::unique_ptr<Proxy>> NewProxy(const ProxyEnv& env, const config::TCPMuxProxyConfig& cfg);

// Joins a work connection to LocalIP:LocalPort (dial bounded by
// localDialTimeout) and relays both ways until either side ends. The
// StartWorkConn addresses are not used by this proxy type. Takes its inputs
// by value, like every task that is spawned: it runs after its caller returns.
boost::asio::awaitable<void> HandleTCPWorkConnection(ProxyEnv env, config::TCPMuxProxyConfig cfg,
                                                     tv::Conn::Ptr workConn, msg::StartWorkConn m);

class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  using Ptr = std::shared_ptr<Wrapper>;
  static Result<Ptr> New(const ProxyEnv& env, config::TCPMuxProxyConfig cfg, EventHandler handler);

  void Start();  // starts the check task (its first pass runs at once)
  void Stop();
  // Applies the server's NewProxyResp.
  Status SetRunningStatus(const std::string& remoteAddr, const std::string& errText);
  void InWorkConn(tv::Conn::Ptr conn, msg::StartWorkConn m);
  WorkingStatus GetStatus() const;
  const std::string& WireName() const { return wireName_; }

 private:
  Wrapper() = default;
  boost::asio::awaitable<void> checkWorker();
  void checkOnce(std::chrono::steady_clock::time_point now);

  ProxyEnv env_;
  mutable std::shared_mutex mu_;
  WorkingStatus status_;
  std::shared_ptr<Proxy> proxy_;
  EventHandler handler_;
  std::chrono::steady_clock::time_point lastSendStartMsg_{}, lastStartErr_{};
  tv::Context::Ptr closeCh_;
  xlog::Logger::Ptr log_;
  std::string wireName_;
};

class Manager {
 public:
  using Ptr = std::shared_ptr<Manager>;
  // env.Send reaches the control's transporter; env.Log carries the
  // session's prefixes.
  explicit Manager(ProxyEnv env) : env_(std::move(env)) {
    if (!env_.Log) env_.Log = xlog::Default();
  }
  ~Manager() { Close(); }

  void UpdateAll(const std::vector<config::TCPMuxProxyConfig>& proxies);
  Status StartProxy(const std::string& name, const std::string& remoteAddr, const std::string& errText);
  void HandleWorkConn(const std::string& name, tv::Conn::Ptr conn, msg::StartWorkConn m);
  Status HandleEvent(Event e);
  std::optional<WorkingStatus> GetProxyStatus(const std::string& name) const;
  void Close();

 private:
  ProxyEnv env_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Wrapper::Ptr> proxies_;
};

}  // namespace tv::zavo::client::proxy
