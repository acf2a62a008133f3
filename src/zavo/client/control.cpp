/*
 * Runs one control session over an established connection. New wires the message handlers, and Run
 * spawns the worker, which starts the heartbeat tasks, runs the dispatcher and waits for it to
 * end. A request for a work connection gets its own coroutine, which opens a stream, introduces it
 * to the server and passes it to the proxy manager. The paths that end a session go through
 * closeSession; once the dispatcher is done, the worker closes the proxies and then cancels done_.
 */
#include "zavo/client/control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zavo/pkg/util/wait/backoff.hpp"

namespace tv::zavo::client {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// Monotonic, so a change of the wall clock can't look like a lost heartbeat. The raw tick count is
// later read back as nanoseconds, which must be the clock's period.
int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

// ex_ reads session_, so session_ must stay declared before it. done_ hangs off the background
// context, not ctx_, so that cancelling the service does not raise it before cleanup. lastPong_
// starts at the present, giving the first pong a full timeout to arrive.
Control::Control(tv::Context::Ptr ctx, xlog::Logger::Ptr log, SessionContext session, proxy::Timing timing)
    : ctx_(std::move(ctx)), xl_(std::move(log)), session_(std::move(session)), ex_(session_.Conn->GetExecutor()),
      done_(tv::Context::WithCancel(tv::Context::Background())), lastPong_(SteadyNow()) {
  msgDispatcher_ = msg::Dispatcher::New(session_.Conn);
  msgTransporter_ = std::make_shared<transport::MessageTransporter>(msgDispatcher_);
  proxy::ProxyEnv env;
  env.Ctx = ctx_;
  env.Executor = ex_;
  env.Log = xl_;
  env.ClientCfg = session_.Common;
  env.EncryptionKey = session_.Auth ? session_.Auth->EncryptionKey() : std::string();
  // Captures the transporter, not the control: the control owns the manager that holds this
  // function, and a strong reference back would keep both alive forever.
  env.Send = [t = msgTransporter_](msg::Message m) { return t->Send(std::move(m)); };
  env.Time = timing;
  pm_ = std::make_shared<proxy::Manager>(std::move(env));
}

Control::Ptr Control::New(tv::Context::Ptr ctx, xlog::Logger::Ptr log, SessionContext session, proxy::Timing timing) {
  Ptr c(new Control(std::move(ctx), std::move(log), std::move(session), timing));
  // Handlers hold the control weakly: the worker keeps it alive while the
  // session runs.
  std::weak_ptr<Control> weak = c;
  // Opening a stream and waiting for the server's answer takes time, so it runs as its own
  // coroutine and the handler returns at once.
  c->msgDispatcher_->RegisterHandler(msg::Type::ReqWorkConn, [weak](msg::Message) {
    if (auto self = weak.lock())
      asio::co_spawn(self->ex_, [self]() { return self->handleReqWorkConn(); }, asio::detached);
  });
  c->msgDispatcher_->RegisterHandler(msg::Type::NewProxyResp, [weak](msg::Message m) {
    if (auto self = weak.lock()) self->handleNewProxyResp(std::get<msg::NewProxyResp>(m));
  });
  c->msgDispatcher_->RegisterHandler(msg::Type::Pong, [weak](msg::Message m) {
    if (auto self = weak.lock()) self->handlePong(std::get<msg::Pong>(m));
  });
  c->msgDispatcher_->RegisterHandler(msg::Type::NatHoleResp, [weak](msg::Message m) {
    if (auto self = weak.lock()) self->msgTransporter_->DispatchWithType(std::move(m), "");
  });
  return c;
}

Control::~Control() { closeSession(); }

void Control::Run(const std::vector<config::TCPMuxProxyConfig>& proxies) {
  asio::co_spawn(ex_, [self = shared_from_this()]() { return self->worker(); }, asio::detached);
  pm_->UpdateAll(proxies);
}

asio::awaitable<void> Control::worker() {
  auto self = shared_from_this();
  const auto& t = session_.Common->Transport;
  if (t.HeartbeatInterval > 0)
    asio::co_spawn(ex_, [self]() { return self->heartbeatWorker(); }, asio::detached);
  // Without pings no pong would refresh lastPong_, and the watchdog would cut a healthy session;
  // hence both settings are required.
  if (t.HeartbeatInterval > 0 && t.HeartbeatTimeout > 0)
    asio::co_spawn(ex_, [self]() { return self->heartbeatTimeoutWorker(); }, asio::detached);
  msgDispatcher_->Run();
  co_await msgDispatcher_->Done()->Wait();
  // The dispatcher may have ended by itself, so the connector still needs closing. done_ comes
  // last: whoever waits on it finds the proxies already stopped.
  closeSession();
  pm_->Close();
  done_->Cancel();
}

asio::awaitable<void> Control::heartbeatWorker() {
  auto self = shared_from_this();
  auto interval = std::chrono::seconds(session_.Common->Transport.HeartbeatInterval);
  wait::FastBackoffOptions o;
  o.Duration = interval;
  // The ceiling equals the normal interval, so doubling can't stretch the gap between pings beyond
  // it, jitter aside.
  o.MaxDuration = interval;
  o.Factor = 2;
  o.Jitter = 0.1;
  o.InitDurationIfFail = 1s;
  auto attempt = [self]() -> asio::awaitable<std::pair<bool, std::optional<Error>>> {
    msg::Ping ping;
    if (self->session_.Auth && self->session_.Auth->Setter) {
      if (auto st = self->session_.Auth->Setter->SetPing(ping); !st) {
        self->xl_->Warnf("error during ping authentication: %v, skip sending ping message", st.error());
        // The error marks the attempt as failed for the backoff, while false keeps the loop going
        // until done_ is cancelled.
        co_return std::pair{false, std::optional<Error>(st.error())};
      }
    }
    (void)self->msgTransporter_->Send(std::move(ping));
    co_return std::pair{false, std::optional<Error>()};
  };
  co_await wait::BackoffUntil(attempt, std::make_shared<wait::FastBackoff>(o), true, done_);
}

asio::awaitable<void> Control::heartbeatTimeoutWorker() {
  auto self = shared_from_this();
  auto timeout = std::chrono::seconds(session_.Common->Transport.HeartbeatTimeout);
  asio::steady_timer timer(ex_);
  while (!done_->Done()) {
    timer.expires_after(1s);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (done_->Done()) co_return;
    // Checked about once a second, so a timeout of 90 is noticed roughly 90 to 91 seconds after
    // the last good pong.
    if (std::chrono::nanoseconds(SteadyNow() - lastPong_.load()) > timeout) {
      xl_->Warnf("heartbeat timeout");
      closeSession();
      co_return;
    }
  }
}

std::string Control::stripUser(const std::string& name) const {
  const auto& user = session_.Common->User;
  // With user "bob", "bob.web" becomes "web", while "bobby.web" and plain "web" stay as they are.
  // The dot is part of the match, and one prefix at most is removed.
  if (!user.empty() && name.starts_with(user + ".")) return name.substr(user.size() + 1);
  return name;
}

asio::awaitable<void> Control::handleReqWorkConn() {
  auto self = shared_from_this();
  auto conn = co_await session_.Connector->Connect();
  if (!conn) {
    xl_->Warnf("start new connection to server error: %v", conn.error());
    co_return;
  }
  auto workConn = *conn;
  // This has to be the first message on the stream: RunID ties it to the logged-in session.
  msg::NewWorkConn m;
  m.RunID = session_.RunID;
  if (session_.Auth && session_.Auth->Setter) {
    if (auto st = session_.Auth->Setter->SetNewWorkConn(m); !st) {
      xl_->Warnf("error during NewWorkConn authentication: %v", st.error());
      workConn->Close();
      co_return;
    }
  }
  if (auto st = co_await workConn->WriteMsg(m); !st) {
    xl_->Warnf("work connection write to server error: %v", st.error());
    workConn->Close();
    co_return;
  }
  // No time limit: the server answers or the stream ends (at the latest
  // with the session).
  msg::Message start = msg::StartWorkConn{};
  if (auto st = co_await workConn->ReadMsgInto(start); !st) {
    xl_->Tracef("work connection closed before response StartWorkConn message: %v", st.error());
    workConn->Close();
    co_return;
  }
  // std::get throws on another alternative, so this relies on start still holding the
  // StartWorkConn it was set to before the read.
  auto& sw = std::get<msg::StartWorkConn>(start);
  if (!sw.Error.empty()) {
    xl_->Errorf("StartWorkConn contains error: %s", sw.Error);
    workConn->Close();
    co_return;
  }
  sw.ProxyName = stripUser(sw.ProxyName);
  // Message framing ends here: the proxy gets the raw stream and with it the duty to close it.
  pm_->HandleWorkConn(sw.ProxyName, workConn->Raw(), sw);
}

void Control::handleNewProxyResp(const msg::NewProxyResp& m) {
  auto name = stripUser(m.ProxyName);
  if (auto st = pm_->StartProxy(name, m.RemoteAddr, m.Error); !st) {
    xl_->Warnf("[%s] start error: %v", name, st.error());
  } else {
    xl_->Infof("[%s] start proxy success", name);
  }
}

void Control::handlePong(const msg::Pong& m) {
  if (!m.Error.empty()) {
    xl_->Errorf("pong message contains error: %s", m.Error);
    closeSession();
    return;
  }
  // Reached only by a pong without an error; one with an error ends the session instead.
  lastPong_ = SteadyNow();
}

// Several paths lead here and may follow one another, so closing must tolerate repetition. Closing
// the connector also ends the work streams.
void Control::closeSession() {
  if (session_.Conn) session_.Conn->Close();
  if (session_.Connector) session_.Connector->Close();
}

void Control::GracefulClose(std::chrono::nanoseconds d) {
  pm_->Close();
  if (d <= std::chrono::nanoseconds::zero()) {
    closeSession();
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(ex_, d);
  // The handler holds the timer and the control, since nothing else keeps the timer alive until it
  // fires. The error code is ignored so that an aborted wait closes the session too.
  timer->async_wait([self = shared_from_this(), timer](boost::system::error_code) { self->closeSession(); });
}

std::optional<proxy::WorkingStatus> Control::GetProxyStatus(const std::string& name) const {
  return pm_->GetProxyStatus(name);
}

}  // namespace tv::zavo::client
