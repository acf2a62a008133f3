#include "zavo/client/proxy/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/loops.hpp"
#include "zavo/pkg/util/net/crypto.hpp"
#include "zavo/pkg/util/net/dial.hpp"
#include "zavo/pkg/util/net/join.hpp"

namespace tv::zavo::client::proxy {

namespace asio = boost::asio;

namespace {

std::string ErrorList(const std::vector<Error>& errs) {
  std::string out = "[";
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i) out += ' ';
    out += errs[i].Text();
  }
  return out + "]";
}

// What every proxy type shares: its configuration and session.
class BaseProxy {
 public:
  BaseProxy(ProxyEnv env, config::TCPMuxProxyConfig cfg) : env_(std::move(env)), cfg_(std::move(cfg)) {}
  void Close() {}
  Status Run() { return Status{}; }
  void InWorkConn(tv::Conn::Ptr conn, msg::StartWorkConn m) {
    if (cb_ && !cb_(conn, m)) {
      conn->Close();
      return;
    }
    // The local leg lives on the loop of the tunnel's session, beside the
    // stream it relays: the relay's every read and write then stays on one
    // thread. (Without the agent's loops, a loop of its own.) The task gets
    // its own copies now: it first runs later, when this proxy may be gone
    // (a re-login, a proxy closed).
    auto ex = conn->GetExecutor();
    if (!tv::IsLoop(ex)) ex = tv::NextLoop(env_.Executor);
    asio::co_spawn(ex, HandleTCPWorkConnection(env_, cfg_, std::move(conn), std::move(m)),
                   [](std::exception_ptr) {});
  }
  void SetInWorkConnCallback(std::function<bool(tv::Conn::Ptr, const msg::StartWorkConn&)> cb) {
    cb_ = std::move(cb);
  }

 private:
  ProxyEnv env_;
  config::TCPMuxProxyConfig cfg_;
  std::function<bool(tv::Conn::Ptr, const msg::StartWorkConn&)> cb_;
};

// "tcpmux": the server multiplexes users by HTTP CONNECT; this side sees
// plain work connections.
class GeneralTCPProxy : public Proxy {
 public:
  GeneralTCPProxy(ProxyEnv env, config::TCPMuxProxyConfig cfg) : base_(std::move(env), std::move(cfg)) {}
  void Close() override { base_.Close(); }
  void InWorkConn(tv::Conn::Ptr conn, msg::StartWorkConn m) override { base_.InWorkConn(std::move(conn), std::move(m)); }
  Status Run() override { return base_.Run(); }
  void SetInWorkConnCallback(std::function<bool(tv::Conn::Ptr, const msg::StartWorkConn&)> cb) override {
    base_.SetInWorkConnCallback(std::move(cb));
  }

 private:
  BaseProxy base_;
};

}  // namespace

Result<std::unique_ptr<Proxy>> NewProxy(const ProxyEnv& env, const config::TCPMuxProxyConfig& cfg) {
  if (cfg.Type != "tcpmux") return Fail(Sprintf("unsupported proxy type %q", cfg.Type));
  return std::unique_ptr<Proxy>(new GeneralTCPProxy(env, cfg));
}

asio::awaitable<void> HandleTCPWorkConnection(ProxyEnv env, config::TCPMuxProxyConfig cfg, tv::Conn::Ptr workConn,
                                              msg::StartWorkConn m) {
  const auto& log = env.Log;
  log->Tracef("handle tcp work connection, useEncryption: %t, useCompression: %t", cfg.Transport.UseEncryption,
              cfg.Transport.UseCompression);
  tv::Conn::Ptr remote = workConn;
  if (cfg.Transport.UseCompression) {
    // Never configured here; relaying unchanged would corrupt the stream.
    log->Errorf("compression of work connections is not supported");
    workConn->Close();
    co_return;
  }
  if (cfg.Transport.UseEncryption) {
    auto c = net::NewCryptoReadWriter(workConn, env.EncryptionKey);
    if (!c) {
      log->Errorf("create encryption stream error: %v", c.error());
      workConn->Close();
      co_return;
    }
    remote = *c;
  }

  auto ex = co_await asio::this_coro::executor;
  std::vector<net::DialOption> opts;  // (no braced list: GCC 12 coroutines mishandle them)
  opts.push_back(net::WithTimeout(env.Time.LocalDialTimeout));
  auto local = co_await net::DialContext(tv::Context::Background(), ex,
                                         net::JoinHostPort(cfg.LocalIP, std::to_string(cfg.LocalPort)),
                                         std::move(opts));
  if (!local) {
    workConn->Close();
    log->Errorf("connect to local service [%s:%d] error: %v", cfg.LocalIP, cfg.LocalPort, local.error());
    co_return;
  }
  log->Debugf("join connections, localConn(l[%s] r[%s]) workConn(l[%s] r[%s])", (*local)->LocalAddr(),
              (*local)->RemoteAddr(), workConn->LocalAddr(), workConn->RemoteAddr());
  auto r = co_await net::Join(*local, remote);
  log->Debugf("join connections closed");
  if (!r.Errors.empty()) log->Tracef("join connections errors: %v", ErrorList(r.Errors));
}

}  // namespace tv::zavo::client::proxy
