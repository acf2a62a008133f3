#include "base/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

namespace tv {

struct Deadline::State {
  explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  Callback onExpiry;  // emptied when the guard goes or the action has run
  bool expired = false;
};

Deadline::Deadline(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds d, Callback onExpiry) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  st_ = std::make_shared<State>(ex);
  st_->onExpiry = std::move(onExpiry);
  st_->timer.expires_after(d);
  // The handler holds the state, not the guard: a wait completed by the
  // guard's destruction finds no action left.
  st_->timer.async_wait([st = st_](const boost::system::error_code& ec) {
    if (ec || !st->onExpiry) return;
    st->expired = true;
    Callback act = std::move(st->onExpiry);
    act();
  });
}

Deadline::~Deadline() {
  if (!st_) return;
  st_->onExpiry = Callback{};
  st_->timer.cancel();
}

bool Deadline::Expired() const { return st_ && st_->expired; }

}  // namespace tv
