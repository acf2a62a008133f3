// A time limit on a wait. Armed with an executor, a duration and what to do
// when it passes (usually: close the stream the wait reads, which ends it),
// it runs that action once the time is up unless it was destroyed first.
//
// The guard belongs to the waiting coroutine and its timer runs on that
// coroutine's executor, so the action never runs after the guard is gone:
// what the action refers to may be a reference the coroutine holds.
//
//   Deadline limit(co_await asio::this_coro::executor, 10s, [&c] { c.Close(); });
//   auto st = co_await ReadFull(c, buf);
//   if (limit.Expired()) ... the wait took too long ...
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

#include "base/callback.hpp"

namespace tv {

class Deadline {
 public:
  // A duration of zero or less sets no limit.
  Deadline(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds d, Callback onExpiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // True once the time was up and the action ran.
  bool Expired() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace tv
