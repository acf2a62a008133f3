// Cancellation contexts: a tree in which cancelling a node cancels all of
// its descendants. Every long-running task takes one; coroutines wait on it
// with Wait(), usually raced against their own operation:
//   co_await (op() || ctx->Wait());
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/callback.hpp"
#include "base/error.hpp"

namespace tv {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;
  // A root that is never cancelled unless Cancel is called on it.
  static Ptr Background();
  static Ptr WithCancel(const Ptr& parent);
  // A child that cancels itself with a Timeout error after d.
  static Ptr WithTimeout(const Ptr& parent, boost::asio::any_io_executor ex, std::chrono::nanoseconds d);

  ~Context();

  void Cancel();
  void Cancel(Error cause);
  bool Done() const;
  // The cancellation cause, or nothing while the context lives.
  std::optional<Error> Err() const;

  // Runs f once when the context is cancelled (at once, on this thread, if
  // it already is). Returns a handle for RemoveOnCancel.
  uint64_t OnCancel(Callback f);
  void RemoveOnCancel(uint64_t id);

  // Completes when the context is cancelled.
  boost::asio::awaitable<void> Wait();

 private:
  Context() = default;
  mutable std::mutex mu_;
  std::optional<Error> err_;
  std::atomic<bool> done_{false};  // err_ is set: read without the lock
  uint64_t next_id_ = 1;
  // In the order they were added; a request's context rarely holds more
  // than one or two at a time, and those two are kept inside it.
  boost::container::small_vector<std::pair<uint64_t, Callback>, 2> callbacks_;
  std::weak_ptr<Context> parent_;
  uint64_t parent_cb_ = 0;
};

}  // namespace tv
