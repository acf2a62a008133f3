/*
 * Carries one proxy through its phases and repeats the request to start it until the server's
 * answer lets it run. Start spawns a worker that calls checkOnce at each interval; checkOnce
 * passes the start message to the handler and moves the phase to wait-start. SetRunningStatus
 * takes the answer and ends in running or start-error, and start-error leads to a new request
 * after a pause. InWorkConn passes connections on only in the running phase, and Stop ends the
 * worker. The phase and its time stamps are guarded by mu_.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zavo/client/proxy/proxy.hpp"

namespace tv::zavo::client::proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

Result<Wrapper::Ptr> Wrapper::New(const ProxyEnv& env, config::TCPMuxProxyConfig cfg, EventHandler handler) {
  Ptr w(new Wrapper);
  w->env_ = env;
  w->status_.Name = cfg.Name;
  w->status_.Type = cfg.Type;
  w->status_.Phase = kPhaseNew;
  w->status_.Cfg = cfg;
  w->handler_ = std::move(handler);
  w->closeCh_ = tv::Context::WithCancel(env.Ctx ? env.Ctx : tv::Context::Background());
  const std::string& user = env.ClientCfg ? env.ClientCfg->User : std::string();
  // With user "ann" and proxy "web" the wire name is "ann.web"; without a user it stays "web".
  w->wireName_ = user.empty() ? cfg.Name : user + "." + cfg.Name;
  w->log_ = (env.Log ? env.Log : xlog::Default())->Spawn();
  w->log_->SetPrefix("proxy", cfg.Name);
  ProxyEnv penv = env;
  penv.Log = w->log_;
  auto p = NewProxy(penv, cfg);
  if (!p) return Fail(p.error());
  w->proxy_ = std::move(*p);
  return w;
}

void Wrapper::Start() {
  asio::co_spawn(env_.Executor, [self = shared_from_this()] { return self->checkWorker(); }, [](std::exception_ptr) {});
}

void Wrapper::checkOnce(Clock::time_point now) {
  std::unique_lock lk(mu_);
  const std::string& phase = status_.Phase;
  // The comparisons are strict: with a WaitResponseTimeout of 10 s, a request sent at second 100
  // is repeated by the first check after second 110. Running and closed proxies send nothing.
  bool send = phase == kPhaseNew || phase == kPhaseCheckFailed ||
              (phase == kPhaseWaitStart && now > lastSendStartMsg_ + env_.Time.WaitResponseTimeout) ||
              (phase == kPhaseStartErr && now > lastStartErr_ + env_.Time.StartErrorTimeout);
  if (!send) return;
  // phase refers to status_.Phase itself, so this must come before the assignment or the old phase
  // is lost.
  log_->Tracef("change status from [%s] to [%s]", phase, kPhaseWaitStart);
  status_.Phase = kPhaseWaitStart;
  msg::NewProxy m = status_.Cfg.MarshalToMsg();
  m.ProxyName = wireName_;
  // The handler runs with mu_ held, so it must not call back into this object on the same thread.
  lastSendStartMsg_ = now;
  (void)handler_(StartPayload{std::move(m)});
}

asio::awaitable<void> Wrapper::checkWorker() {
  auto self = shared_from_this();
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!closeCh_->Done()) {
    checkOnce(Clock::now());
    t.expires_after(env_.Time.CheckInterval);
    boost::system::error_code ec;
    co_await (t.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || closeCh_->Wait());
  }
}

void Wrapper::Stop() {
  std::unique_lock lk(mu_);
  closeCh_->Cancel();
  proxy_->Close();
  status_.Phase = kPhaseClosed;
  (void)handler_(ClosePayload{msg::CloseProxy{wireName_}});
}

Status Wrapper::SetRunningStatus(const std::string& remoteAddr, const std::string& errText) {
  std::unique_lock lk(mu_);
  if (status_.Phase != kPhaseWaitStart) return Fail("status not wait start, ignore start message");
  status_.RemoteAddr = remoteAddr;
  if (!errText.empty()) {
    status_.Phase = kPhaseStartErr;
    status_.Err = errText;
    lastStartErr_ = Clock::now();
    return Fail(errText);
  }
  // An empty errText means the server accepted the proxy. If it then cannot run here, the server
  // is told to close it, and the start-error phase lets checkOnce ask again later.
  if (auto r = proxy_->Run(); !r) {
    (void)handler_(ClosePayload{msg::CloseProxy{wireName_}});
    status_.Phase = kPhaseStartErr;
    status_.Err = r.error().Text();
    lastStartErr_ = Clock::now();
    return r;
  }
  status_.Phase = kPhaseRunning;
  status_.Err.clear();
  return Status{};
}

void Wrapper::InWorkConn(tv::Conn::Ptr conn, msg::StartWorkConn m) {
  std::shared_ptr<Proxy> p;
  {
    std::shared_lock lk(mu_);
    // The copied pointer keeps the proxy alive once the lock is released.
    if (proxy_ && status_.Phase == kPhaseRunning) p = proxy_;
  }
  if (!p) {
    conn->Close();
    return;
  }
  log_->Debugf("start a new work connection, localAddr: %s remoteAddr: %s", conn->LocalAddr(), conn->RemoteAddr());
  p->InWorkConn(std::move(conn), std::move(m));
}

WorkingStatus Wrapper::GetStatus() const {
  std::shared_lock lk(mu_);
  return status_;
}

}  // namespace tv::zavo::client::proxy
