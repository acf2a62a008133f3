// The connector: one physical connection to the tunnel server per login
// attempt (TCP, optionally through the corporate proxy, TLS with the client
// certificate, WebSocket), carrying a yamux session whose streams are the
// control connection and the work connections.
//
//   auto c = NewConnector(ctx, ex, log, cfg);
//   co_await c->Open();             // the physical connection and session
//   auto ctl = co_await c->Connect();   // first stream: the control connection
//   ...                             // Connect again for each work connection
//   c->Close();                     // ends everything; later calls do nothing
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/conn.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "zavo/pkg/config/client_common.hpp"
#include "zavo/pkg/msg/frame.hpp"
#include "zavo/pkg/util/net/mux/session.hpp"
#include "zavo/pkg/util/xlog/xlog.hpp"

namespace tv::zavo::client {

using ClientConfigPtr = std::shared_ptr<const config::ClientCommonConfig>;

class Connector {
 public:
  using Ptr = std::shared_ptr<Connector>;
  virtual ~Connector() = default;
  // Builds the physical connection and starts the session.
  virtual boost::asio::awaitable<Status> Open() = 0;
  // A new stream of the session. Waits while 256 opens await the server's
  // acknowledgement; fails once the session has ended.
  virtual boost::asio::awaitable<Result<tv::Conn::Ptr>> Connect() = 0;
  // Ends the session and every stream. Only the first call acts.
  virtual void Close() = 0;
};

// The session settings for a completed configuration: the tunnel's yamux
// settings with its keep-alive interval, trace lines into log.
mux::Config SessionConfig(const config::ClientCommonConfig& cfg, xlog::Logger::Ptr log);

// Does no I/O. ctx is the service's context (cancelling it abandons a dial
// in progress); connections live on ex; log carries the session's prefixes.
// muxCfg replaces the session settings (tests shorten the time limits).
Connector::Ptr NewConnector(tv::Context::Ptr ctx, boost::asio::any_io_executor ex, xlog::Logger::Ptr log,
                            ClientConfigPtr cfg, std::optional<mux::Config> muxCfg = std::nullopt);

// Streams as message connections: the v1 framing, nothing written on open.
class MessageConnector {
 public:
  using Ptr = std::shared_ptr<MessageConnector>;
  MessageConnector(Connector::Ptr inner, std::string wireProtocol)
      : inner_(std::move(inner)), wire_(std::move(wireProtocol)) {}
  boost::asio::awaitable<Result<msg::MsgConn::Ptr>> Connect();
  void Close() { inner_->Close(); }
  const Connector::Ptr& Inner() const { return inner_; }

 private:
  Connector::Ptr inner_;
  std::string wire_;
};

}  // namespace tv::zavo::client
