#include "caller/caller.hpp"

#include <deque>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/scope_exit.hpp"

namespace tv::caller {

namespace asio = boost::asio;
using namespace std::chrono_literals;

tv::Error MakeAuthError(std::string msg) { return tv::Error::New(std::move(msg), ErrorKind::Auth); }

namespace {

class PlainCaller final : public Caller {
 public:
  explicit PlainCaller(std::shared_ptr<net::Client> client) : client_(std::move(client)) {}

  std::optional<TlsCertificate> Certificate() override { return std::nullopt; }

  // Handed straight to the client: no coroutine frame of its own.
  asio::awaitable<Result<net::Response>> Do(net::Request&& req) override { return client_->Do(std::move(req)); }

 private:
  const std::shared_ptr<net::Client> client_;
};

// A mutex for coroutines: waiting for it suspends instead of blocking a
// thread, and a waiter whose context ends gives up.
class AsyncMutex {
 public:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  asio::awaitable<Status> Lock(const Context::Ptr& ctx) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Status{};
      }
      w = std::make_shared<Waiter>(ex);
      waiters_.push_back(w);
    }
    uint64_t id = 0;
    if (ctx) {
      id = ctx->OnCancel([w] { w->wake.try_send(boost::system::error_code{}); });
    }
    boost::system::error_code ec;
    co_await w->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ctx && id) ctx->RemoveOnCancel(id);
    {
      std::lock_guard lk(mu_);
      if (!w->granted) {
        std::erase(waiters_, w);
        auto err = ctx && ctx->Err() ? *ctx->Err() : Error::New("context canceled", ErrorKind::Cancelled);
        co_return Fail(std::move(err));
      }
    }
    co_return Status{};
  }

  void Unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = waiters_.front();
      waiters_.pop_front();
      next->granted = true;
    }
    next->wake.try_send(boost::system::error_code{});
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : wake(ex, 1) {}
    Wake wake;
    bool granted = false;  // under mu_
  };
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace

asio::awaitable<std::optional<TlsCertificate>> Caller::CurrentCertificate(Context::Ptr) {
  co_return Certificate();
}

namespace {

class AuthNCaller final : public Caller {
 public:
  AuthNCaller(asio::any_io_executor ex, std::shared_ptr<TlsSource> vouchAuth, log::LoggerPtr logger,
              std::optional<net::ProxySetting> proxy)
      : ex_(std::move(ex)), proxy_(std::move(proxy)), VouchAuth(std::move(vouchAuth)), logger(std::move(logger)) {}

  std::optional<TlsCertificate> Certificate() override {
    std::lock_guard lk(mu_);
    if (!tlsConfig || tlsConfig->Certificate.Chain.empty()) return std::nullopt;
    return tlsConfig->Certificate;
  }

  // Returns the client for the newest credentials. Loading and rebuilding
  // happen under the caller's own lock, so each announcement of new
  // credentials is taken by exactly one request and causes one rebuild.
  asio::awaitable<Result<std::shared_ptr<net::Client>>> Authenticated(Context::Ptr ctx) {
    // Nearly always the credentials are loaded and unchanged: no need to
    // queue behind other requests for that. An announcement taken here is
    // remembered, so the request that takes the lock next reloads.
    if (auto ready = readyClient()) co_return ready;
    auto locked = co_await lock_.Lock(ctx);
    if (!locked) co_return Fail(locked.error());
    ScopeExit unlock{[this] { lock_.Unlock(); }};

    {
      std::lock_guard lk(mu_);
      if (tlsConfig && !reloadDue_ && !VouchAuth->SyncShouldReloadTlsConfig()) co_return client;
      // Until the reload ends, nobody takes the previous client.
      reloadDue_ = true;
    }
    auto loaded = co_await VouchAuth->LoadTlsConfig(ctx);
    if (!loaded) {
      std::lock_guard lk(mu_);
      tlsConfig.reset();
      client.reset();
      reloadDue_ = false;
      co_return Fail(loaded.error());
    }
    net::ClientOptions opts;
    opts.Tls = loaded->Context;
    if (proxy_) opts.Proxy = *proxy_;
    auto fresh = net::Client::New(ex_, std::move(opts));
    std::shared_ptr<net::Client> old;
    {
      std::lock_guard lk(mu_);
      tlsConfig = std::move(*loaded);
      old = std::exchange(client, fresh);
      reloadDue_ = false;
    }
    // Requests still running on the previous client finish on it; its idle
    // connections are of no further use.
    if (old) old->CloseIdle();
    co_return fresh;
  }

  asio::awaitable<std::optional<TlsCertificate>> CurrentCertificate(Context::Ptr ctx) override {
    // A failed load leaves no certificate; the lookup reports that.
    // Named first: GCC 12 destroys a temporary made by ?: inside a co_await
    // expression twice, which released the request's context once too often.
    Context::Ptr use = ctx ? ctx : Context::Background();
    (void)co_await Authenticated(use);
    co_return Certificate();
  }

  asio::awaitable<Result<net::Response>> Do(net::Request&& req) override {
    // Nearly every request finds the client ready and goes straight to it,
    // without a turn through Authenticated nor a coroutine frame of its own
    // (the client's request holds the client from the call on).
    if (std::shared_ptr<net::Client> ready = readyClient()) return ready->Do(std::move(req));
    return doAfterLoad(std::move(req));
  }

 private:
  asio::awaitable<Result<net::Response>> doAfterLoad(net::Request req) {
    Context::Ptr ctx = req.Ctx ? req.Ctx : Context::Background();
    auto c = co_await Authenticated(ctx);
    if (!c) {
      // A request that ended while it waited for the credentials (its
      // client went away) tells nothing about the credentials.
      if (ctx->Err()) co_return Fail(c.error());
      co_return Fail(MakeAuthError(c.error().Text()));
    }
    co_return co_await (*c)->Do(std::move(req));
  }

  // The client of the loaded credentials when no reload is due, else none
  // (an announcement of new credentials found here is taken and remembered).
  std::shared_ptr<net::Client> readyClient() {
    std::lock_guard lk(mu_);
    if (tlsConfig && !reloadDue_) {
      if (!VouchAuth->SyncShouldReloadTlsConfig()) return client;
      reloadDue_ = true;
    }
    return nullptr;
  }

  asio::any_io_executor ex_;
  const std::optional<net::ProxySetting> proxy_;
  AsyncMutex lock_;
  std::mutex mu_;  // guards the copies of client and tlsConfig

 public:
  const std::shared_ptr<TlsSource> VouchAuth;

 private:
  std::shared_ptr<net::Client> client;
  std::optional<TlsConfig> tlsConfig;
  bool reloadDue_ = false;  // an announcement was taken and awaits its reload
  log::LoggerPtr logger;
};

}  // namespace

std::shared_ptr<Caller> NewPlain(asio::any_io_executor ex, std::optional<net::ProxySetting> proxy) {
  net::ClientOptions opts;
  if (proxy) {
    opts.Proxy = std::move(*proxy);
  } else {
    opts.Proxy.mode = net::ProxySetting::Mode::FromEnvironment;
    opts.ConnectTimeout = 30s;
    opts.TlsHandshakeTimeout = 10s;
    opts.IdleConnTimeout = 90s;
  }
  return std::make_shared<PlainCaller>(net::Client::New(std::move(ex), std::move(opts)));
}

std::shared_ptr<Caller> NewAuthN(asio::any_io_executor ex, std::shared_ptr<TlsSource> vouchAuth,
                                 log::LoggerPtr logger, std::optional<net::ProxySetting> proxy) {
  return std::make_shared<AuthNCaller>(std::move(ex), std::move(vouchAuth), std::move(logger), std::move(proxy));
}

}  // namespace tv::caller
