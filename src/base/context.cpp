/*
 * Cancels a tree of contexts by having a child register a callback on its parent. Cancel records
 * the first cause under the mutex, takes the callback list and runs it after unlocking, so a
 * callback may use the same context again. Parent and child refer to each other weakly, so neither
 * keeps the other alive. Timeouts and Wait hang on the same OnCancel hook.
 */
#include "base/context.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/scope_exit.hpp"

namespace asio = boost::asio;

namespace tv {

namespace {
const Error& Canceled() {
  static const Error e = Error::New("context canceled", ErrorKind::Cancelled);
  return e;
}
}  // namespace

Context::Ptr Context::Background() {
  // One allocation for the context and its count.
  struct Made : Context {};
  // Context's constructor is private, so make_shared builds this local struct, which may call it.
  return std::make_shared<Made>();
}

Context::Ptr Context::WithCancel(const Ptr& parent) {
  Ptr child = Background();
  if (parent) {
    std::weak_ptr<Context> weak = child;
    child->parent_ = parent;
    // If the parent is already cancelled this runs at once: the child starts out cancelled and
    // parent_cb_ stays 0.
    child->parent_cb_ = parent->OnCancel([weak, p = std::weak_ptr<Context>(parent)] {
      auto c = weak.lock();
      auto par = p.lock();
      if (c) c->Cancel(par && par->Err() ? *par->Err() : Canceled());
    });
  }
  return child;
}

Context::Ptr Context::WithTimeout(const Ptr& parent, asio::any_io_executor ex, std::chrono::nanoseconds d) {
  auto child = WithCancel(parent);
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  std::weak_ptr<Context> weak = child;
  timer->async_wait([weak, timer](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Cancel(Error::New("context deadline exceeded", ErrorKind::Timeout));
  });
  // Cancel may run on any thread, but a timer must not be used from two at once, so the cancel is
  // posted to its executor.
  child->OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  return child;
}

Context::~Context() {
  if (auto p = parent_.lock(); p && parent_cb_) p->RemoveOnCancel(parent_cb_);
}

void Context::Cancel() { Cancel(Canceled()); }

void Context::Cancel(Error cause) {
  decltype(callbacks_) cbs;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = std::move(cause);
    // Set after err_, so a caller that sees true from Done also finds a cause in Err.
    done_.store(true, std::memory_order_release);
    cbs.swap(callbacks_);
  }
  for (auto& [id, f] : cbs) f();
}

bool Context::Done() const { return done_.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

uint64_t Context::OnCancel(Callback f) {
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(f));
      return id;
    }
  }
  // Runs unlocked, as f may call Err, which takes mu_. Ids start at 1, so 0 means there is nothing
  // to remove.
  f();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [id](const auto& cb) { return cb.first == id; });
  // An id that is gone is ignored; a callback Cancel has already swapped out still runs.
  if (it != callbacks_.end()) callbacks_.erase(it);
}

asio::awaitable<void> Context::Wait() {
  // A one-slot channel is safe to signal from any thread, and a signal sent
  // before the receive starts is kept, so no cancellation can be missed.
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<Signal>(ex, 1);
  uint64_t id = OnCancel([signal] { signal->try_send(boost::system::error_code{}); });
  ScopeExit remove{[this, id] {
    if (id) RemoveOnCancel(id);
  }};
  auto self = shared_from_this();
  boost::system::error_code ec;
  // Ends on the signal, or when the awaiting operation is cancelled (the
  // other side of an || finished first).
  co_await signal->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace tv
