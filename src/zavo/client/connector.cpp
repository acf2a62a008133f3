/*
 * Dials the server, starts a mux session over that one connection and hands out the session's
 * streams. Open turns the configuration into dial options, dials and stores the session; Connect
 * opens a stream on it, and MessageConnector wraps such a stream in message framing. The session
 * pointer and the closed flag are shared under one mutex. Open has to finish before Connect can
 * succeed, while Close may arrive even during the dial.
 */
#include "zavo/client/connector.hpp"

#include <atomic>
#include <mutex>

#include "zavo/pkg/util/net/dial.hpp"
#include "zavo/pkg/util/net/websocket.hpp"

namespace tv::zavo::client {

namespace asio = boost::asio;
using std::chrono::seconds;

mux::Config SessionConfig(const config::ClientCommonConfig& cfg, xlog::Logger::Ptr log) {
  mux::Config c = mux::TunnelConfig();
  // Zero or a negative value keeps the interval TunnelConfig chose; 30 sets 30 seconds.
  if (cfg.Transport.TCPMuxKeepaliveInterval > 0) c.KeepAliveInterval = seconds(cfg.Transport.TCPMuxKeepaliveInterval);
  if (log) c.Trace = [log](std::string_view line) { log->Tracef("%s", line); };
  return c;
}

namespace {

class DefaultConnector : public Connector {
 public:
  DefaultConnector(tv::Context::Ptr ctx, asio::any_io_executor ex, xlog::Logger::Ptr log, ClientConfigPtr cfg,
                   mux::Config muxCfg)
      : ctx_(std::move(ctx)), ex_(std::move(ex)), log_(std::move(log)), cfg_(std::move(cfg)),
        muxCfg_(std::move(muxCfg)) {}
  ~DefaultConnector() override { Close(); }

  asio::awaitable<Status> Open() override {
    auto conn = co_await RealConnect();
    if (!conn) co_return Fail(conn.error());
    auto s = mux::Session::Client(*conn, muxCfg_);
    // Without a session nothing else here would end the dialled connection, so it is closed by
    // hand.
    if (!s) {
      (*conn)->Close();
      co_return Fail(s.error());
    }
    std::lock_guard lk(mu_);
    session_ = *s;
    // Close may have run during the dial, when there was no session to end. The flag it left ends
    // the late session here, which would otherwise outlive Close.
    if (closed_) session_->Close();
    co_return Status{};
  }

  asio::awaitable<Result<tv::Conn::Ptr>> Connect() override {
    mux::Session::Ptr s;
    {
      // Copied under the lock and awaited outside it: a mutex must not be held while a coroutine
      // is suspended.
      std::lock_guard lk(mu_);
      s = session_;
    }
    if (!s) co_return Fail("session shutdown", ErrorKind::Cancelled);
    co_return co_await s->Open();
  }

  void Close() override {
    mux::Session::Ptr s;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      s = session_;
    }
    if (s) s->Close();
  }

 private:
  asio::awaitable<Result<tv::Conn::Ptr>> RealConnect() {
    const auto& t = cfg_->Transport;
    std::string serverName = t.TLS.ServerName.empty() ? cfg_->ServerAddr : t.TLS.ServerName;
    std::vector<net::DialOption> opts;
    // "wss" forces TLS even with Enable set to false. For other protocols an unset Enable means
    // TLS, and only an explicit false turns it off.
    bool useTLS = t.Protocol == "wss" || t.TLS.Enable.value_or(true);
    if (useTLS) {
      auto tls = net::NewClientTLSConfig(t.TLS.CertFile, t.TLS.KeyFile, t.TLS.TrustedCaFile, serverName);
      if (!tls) {
        log_->Warnf("fail to build tls configuration, err: %v", tls.error());
        co_return Fail(tls.error());
      }
      opts.push_back(net::WithTLSConfigAndPriority(100, *tls));
    }
    auto proxy = net::ParseProxyURL(t.ProxyURL);
    if (!proxy) {
      log_->Errorf("fail to parse proxy url");
      co_return Fail(proxy.error());
    }
    // Priority 110 against 100 for TLS: with wss the WebSocket handshake runs inside the TLS
    // connection.
    if (t.Protocol == "wss") opts.push_back(net::WithAfterHook({110, net::DialHookWebsocket("tcp", serverName)}));
    opts.push_back(net::WithProtocol("tcp"));
    opts.push_back(net::WithTimeout(seconds(t.DialServerTimeout)));
    opts.push_back(net::WithKeepAlive(seconds(t.DialServerKeepAlive)));
    opts.push_back(net::WithProxy(proxy->Scheme, proxy->Host));
    opts.push_back(net::WithProxyAuth(proxy->Auth));
    std::string target = net::JoinHostPort(cfg_->ServerAddr, std::to_string(cfg_->ServerPort));
    co_return co_await net::DialContext(ctx_, ex_, target, std::move(opts));
  }

  tv::Context::Ptr ctx_;
  asio::any_io_executor ex_;
  xlog::Logger::Ptr log_;
  ClientConfigPtr cfg_;
  mux::Config muxCfg_;
  std::mutex mu_;
  mux::Session::Ptr session_;
  bool closed_ = false;
};

}  // namespace

Connector::Ptr NewConnector(tv::Context::Ptr ctx, asio::any_io_executor ex, xlog::Logger::Ptr log, ClientConfigPtr cfg,
                            std::optional<mux::Config> muxCfg) {
  if (!log) log = xlog::Default();
  mux::Config mc = muxCfg ? *muxCfg : SessionConfig(*cfg, log);
  // A caller's settings are kept as given, except that a missing trace hook is filled in from log.
  if (muxCfg && !mc.Trace) mc.Trace = SessionConfig(*cfg, log).Trace;
  return std::make_shared<DefaultConnector>(std::move(ctx), std::move(ex), std::move(log), std::move(cfg),
                                            std::move(mc));
}

asio::awaitable<Result<msg::MsgConn::Ptr>> MessageConnector::Connect() {
  auto c = co_await inner_->Connect();
  if (!c) co_return Fail(c.error());
  // An empty name counts as v1. The stream is already open at this point, so a refusal has to
  // close it.
  if (!wire_.empty() && wire_ != "v1") {
    (*c)->Close();
    co_return Fail("unsupported wire protocol " + wire_);
  }
  co_return std::make_shared<msg::MsgConn>(*c);
}

}  // namespace tv::zavo::client
