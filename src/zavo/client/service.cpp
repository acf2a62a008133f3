/*
 * Keeps a client logged in to the tunnel server. NewService completes and filters the
 * configuration; Run then makes the first login and, if a control results, leaves
 * keepControllerWorking to log in again each time a control ends. Both go through
 * loopLoginUntilSuccess, which dials, stores the run ID and publishes the new control in ctl_.
 * ctx_ ties the parts together: cancelling it ends the waits and retries, after which Run calls
 * stop. ctl_, the run ID and the proxy list each have their own mutex.
 */
#include "zavo/client/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <unistd.h>

#include <algorithm>

#include "base/deadline.hpp"
#include "base/format.hpp"
#include "zavo/pkg/util/net/crypto.hpp"
#include "zavo/pkg/util/wait/backoff.hpp"

namespace tv::zavo::client {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Result<Service::Ptr> NewService(ServiceOptions o) {
  // Defaults come first because BuildClientAuth accepts only the method "token", which is what an
  // empty method becomes here.
  o.Common.Complete();
  if (!o.ConnectorCreator) {
    o.ConnectorCreator = [](tv::Context::Ptr ctx, asio::any_io_executor ex, xlog::Logger::Ptr log, ClientConfigPtr cfg) {
      return NewConnector(std::move(ctx), std::move(ex), std::move(log), std::move(cfg));
    };
  }
  auto a = auth::BuildClientAuth(o.Common.Auth);
  if (!a) return Fail(a.error());
  if (!o.ConfigSourceAggregator) return Fail("config source aggregator is required");
  auto loaded = o.ConfigSourceAggregator->Load();
  if (!loaded) return Fail(Sprintf("failed to load config from aggregator: %s", loaded.error().Text()));

  std::vector<config::TCPMuxProxyConfig> proxies;
  for (auto& p : *loaded) {
    const auto& start = o.Common.Start;
    // A non-empty Start list works as a filter: with Start {"web"}, proxies "ssh" and "web" leave
    // only "web". A proxy that is listed but disabled is still dropped.
    if (!start.empty() && std::find(start.begin(), start.end(), p.Name) == start.end()) continue;
    if (p.Enabled.has_value() && !*p.Enabled) continue;
    p.Complete();
    proxies.push_back(std::move(p));
  }

  Service::Ptr s(new Service());
  s->auth_ = *a;
  // Common is moved from here, so the auth setup and the Start filter above must already be done
  // with it.
  s->common_ = std::make_shared<const config::ClientCommonConfig>(std::move(o.Common));
  s->proxyCfgs_ = std::move(proxies);
  s->aggregator_ = std::move(o.ConfigSourceAggregator);
  s->timing_ = o.Timing;
  s->connectorCreator_ = std::move(o.ConnectorCreator);
  s->baseLog_ = o.Log ? o.Log : xlog::Logger::New();
  return s;
}

Service::~Service() {
  if (ctx_) ctx_->Cancel();
}

std::string Service::RunID() const {
  std::lock_guard lk(runIDMu_);
  return runID_;
}

asio::awaitable<Status> Service::Run(tv::Context::Ptr ctx) {
  auto self = shared_from_this();
  ex_ = co_await asio::this_coro::executor;
  ctx_ = tv::Context::WithCancel(ctx ? ctx : tv::Context::Background());
  xl_ = baseLog_->Spawn();  // a fresh prefix set for this run

  co_await loopLoginUntilSuccess(timing_.FirstLoginMaxInterval, common_->LoginFailExit.value_or(true));

  // The login loop returns no result, so the presence of a control tells success from failure.
  Control::Ptr ctl;
  {
    std::shared_lock lk(ctlMu_);
    ctl = ctl_;
  }
  if (ctl) {
    asio::co_spawn(ex_, [self, ctl]() { return self->keepControllerWorking(ctl); }, asio::detached);
    co_await ctx_->Wait();
    stop();
    co_return Status{};
  }
  // cancelErr_ is set only when a failed login ended the run; if the context was cancelled from
  // outside, the cause reads "<nil>".
  std::string cause = cancelErr_ ? cancelErr_->Text() : "<nil>";
  stop();
  co_return Fail(Sprintf("login to the server failed: %s. With loginFailExit enabled, no additional retries will be attempted",
                         cause));
}

asio::awaitable<void> Service::loopLoginUntilSuccess(std::chrono::nanoseconds maxInterval, bool firstLoginExit) {
  auto self = shared_from_this();
  wait::Attempt attempt = [self, firstLoginExit]() -> asio::awaitable<std::pair<bool, std::optional<Error>>> {
    self->xl_->Infof("try to connect to server...");
    auto sess = co_await self->dial(self->RunID());
    if (!sess) {
      self->xl_->Warnf("connect to server error: %v", sess.error());
      if (firstLoginExit) {
        // Recorded before the cancel, and only if the context is still live, so that an outside
        // stop is not reported as a login error.
        if (!self->ctx_->Done()) self->cancelErr_ = sess.error();
        self->ctx_->Cancel(sess.error());
      }
      // False asks the back-off loop for another attempt. With firstLoginExit the context is
      // already cancelled, which ends the loop instead.
      co_return std::pair{false, std::optional<Error>(sess.error())};
    }
    if (self->ctx_->Done()) {
      // Stopped while logging in: nobody will run this session.
      sess->Conn->Close();
      sess->Connector->Close();
      co_return std::pair{true, std::optional<Error>()};
    }
    {
      std::lock_guard lk(self->runIDMu_);
      self->runID_ = sess->RunID;
    }
    self->xl_->SetPrefix("runID", sess->RunID);
    self->xl_->Infof("login to server success, get run id [%s]", sess->RunID);

    std::vector<config::TCPMuxProxyConfig> proxies;
    {
      std::shared_lock lk(self->cfgMu_);
      proxies = self->proxyCfgs_;
    }
    // The session is moved into the control, so its run ID has to be stored and logged before
    // this.
    auto ctl = Control::New(self->ctx_, self->xl_, std::move(*sess), self->timing_.Proxy);
    ctl->Run(proxies);
    Control::Ptr old;
    {
      // The swap and the closing of the old control share one lock, so readers of ctl_ get either
      // the old control or its running successor.
      std::unique_lock lk(self->ctlMu_);
      old = self->ctl_;
      self->ctl_ = ctl;
      if (old) old->GracefulClose(0ns);
    }
    co_return std::pair{true, std::optional<Error>()};
  };
  co_await wait::BackoffUntil(attempt, std::make_shared<wait::FastBackoff>(wait::LoginBackoffOptions(maxInterval)), true,
                              ctx_);
}

asio::awaitable<void> Service::keepControllerWorking(Control::Ptr first) {
  auto self = shared_from_this();
  co_await first->Done()->Wait();
  first.reset();
  wait::Attempt attempt = [self]() -> asio::awaitable<std::pair<bool, std::optional<Error>>> {
    // Passing false means a failed login here is retried and does not cancel the service, unlike a
    // first login with LoginFailExit set.
    co_await self->loopLoginUntilSuccess(self->timing_.ReloginMaxInterval, false);
    Control::Ptr ctl;
    {
      std::shared_lock lk(self->ctlMu_);
      ctl = self->ctl_;
    }
    // There may be no control if the service was stopped during the login.
    if (!ctl) co_return std::pair{false, std::optional<Error>()};
    co_await ctl->Done()->Wait();
    co_return std::pair{false, std::optional<Error>(Error::New("control is closed and try another loop"))};
  };
  co_await wait::BackoffUntil(attempt, std::make_shared<wait::FastBackoff>(wait::ReconnectBackoffOptions()), true, ctx_);
}

void Service::stop() {
  {
    std::lock_guard lk(reloadMu_);
    aggregator_.reset();
  }
  std::unique_lock lk(ctlMu_);
  if (ctl_) {
    ctl_->GracefulClose(0ns);
    ctl_.reset();
  }
}

msg::Login Service::buildLoginMsg(const std::string& previousRunID) const {
  msg::Login m;
  m.Version = "0.69.1";
  // The buffer is zeroed and its last byte is never offered to gethostname, so even a cut-off name
  // stays terminated.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) m.Hostname = host;
  m.Os = "linux";
  m.Arch = "amd64";
  m.User = common_->User;
  m.ClientID = common_->ClientID;
  m.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  m.RunID = previousRunID;
  m.Metas = common_->Metadatas;
  m.PoolCount = common_->Transport.PoolCount;
  // Must follow the Timestamp assignment, since the token setter computes the key from that value.
  if (auth_ && auth_->Setter) (void)auth_->Setter->SetLogin(m);
  return m;
}

asio::awaitable<Result<msg::LoginResp>> Service::exchangeLogin(tv::Conn::Ptr conn, msg::Login login) {
  if (auto st = co_await msg::WriteMsg(*conn, login); !st) co_return Fail(st.error());
  // The read deadline: a stream that stays silent is closed, which ends the
  // read; so is one whose service stops meanwhile.
  auto ex = co_await asio::this_coro::executor;
  Deadline limit(ex, timing_.LoginResponseTimeout, [conn] { conn->Close(); });
  auto cb = ctx_->OnCancel([conn] { conn->Close(); });
  // Starts out as a LoginResp, the alternative that std::get below requires; std::get throws on
  // any other.
  msg::Message resp = msg::LoginResp{};
  auto st = co_await msg::ReadMsgInto(*conn, resp);
  // Without this, the hook would outlive the login and keep holding the stream.
  ctx_->RemoveOnCancel(cb);
  // Checked before the read's own status: the expired deadline closes the stream, so the read
  // error would only hide the timeout.
  if (limit.Expired()) co_return Fail("read login response: i/o timeout", ErrorKind::Timeout);
  if (!st) co_return Fail(st.error());
  co_return std::get<msg::LoginResp>(resp);
}

// Opens a connector, takes one stream from it and logs in on that stream, sending the previous run
// ID (empty the first time). Each failure path closes what was opened, so the caller gets either a
// whole session or only an error.
asio::awaitable<Result<SessionContext>> Service::dial(std::string previousRunID) {
  auto connector = connectorCreator_(ctx_, ex_, xl_, common_);
  if (auto st = co_await connector->Open(); !st) {
    connector->Close();
    co_return Fail(st.error());
  }
  auto stream = co_await connector->Connect();
  if (!stream) {
    connector->Close();
    co_return Fail(stream.error());
  }
  auto closeAll = [&] {
    (*stream)->Close();
    connector->Close();
  };
  auto resp = co_await exchangeLogin(*stream, buildLoginMsg(previousRunID));
  if (!resp) {
    closeAll();
    co_return Fail(resp.error());
  }
  // The exchange itself can succeed while the server refuses the login; the refusal arrives as
  // text in Error.
  if (!resp->Error.empty()) {
    closeAll();
    co_return Fail(resp->Error);
  }
  // The login messages travel on the stream before this layer exists; encryption starts only with
  // the control messages that follow.
  auto enc = net::NewCryptoReadWriter(*stream, auth_->EncryptionKey());
  if (!enc) {
    closeAll();
    co_return Fail(Sprintf("create control crypto read writer: %s", enc.error().Text()));
  }
  SessionContext s;
  s.Common = common_;
  s.RunID = resp->RunID;
  s.Conn = std::make_shared<msg::MsgConn>(*stream, *enc);
  s.Auth = auth_;
  s.Connector = std::make_shared<MessageConnector>(connector, "v1");
  co_return s;
}

namespace {
// Holds the service weakly, so an exporter kept by a caller does not prolong the service's life.
// Once the service or its control is gone, lookups return nullopt.
class ServiceStatusExporter : public StatusExporter {
 public:
  explicit ServiceStatusExporter(std::weak_ptr<Service> s, std::function<Control::Ptr()> current)
      : s_(std::move(s)), current_(std::move(current)) {}
  std::optional<proxy::WorkingStatus> GetProxyStatus(const std::string& name) const override {
    if (s_.expired()) return std::nullopt;
    auto ctl = current_();
    if (!ctl) return std::nullopt;
    return ctl->GetProxyStatus(name);
  }

 private:
  std::weak_ptr<Service> s_;
  std::function<Control::Ptr()> current_;
};
}  // namespace

std::shared_ptr<StatusExporter> Service::GetStatusExporter() {
  std::weak_ptr<Service> weak = shared_from_this();
  return std::make_shared<ServiceStatusExporter>(weak, [weak]() -> Control::Ptr {
    auto s = weak.lock();
    if (!s) return nullptr;
    // Returns a copy of the pointer, so the control stays valid for the caller after the lock is
    // released, even if stop resets ctl_.
    std::shared_lock lk(s->ctlMu_);
    return s->ctl_;
  });
}

}  // namespace tv::zavo::client
