// Event loops: one io_context per worker thread, each run by exactly one
// thread, nginx-style. A connection lives its whole life on one loop, so its
// handlers never hop between threads and never need a strand; work that
// starts a connection asks NextLoop for where to put it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tv {

class Loops {
 public:
  // n loops (at least 1). The first is run by the thread that calls Run();
  // Run starts one thread for each of the others.
  explicit Loops(int n);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  boost::asio::io_context& Main() { return *ctxs_.front(); }
  int Size() const { return static_cast<int>(ctxs_.size()); }

  // Runs every loop until Stop.
  void Run();
  void Stop();

  // Makes these loops the ones NextLoop hands out (process-wide).
  void Install();

  bool Owns(const boost::asio::execution_context* ctx) const;

 private:
  friend boost::asio::any_io_executor NextLoop(const boost::asio::any_io_executor&);
  boost::asio::any_io_executor next();

  std::vector<std::unique_ptr<boost::asio::io_context>> ctxs_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

// The executor a new connection should live on: the next installed loop,
// round robin; without installed loops (a library user running its own
// io_context on several threads), a new strand of fallback.
boost::asio::any_io_executor NextLoop(const boost::asio::any_io_executor& fallback);

// True when ex is one of the installed single-threaded loops.
bool IsLoop(const boost::asio::any_io_executor& ex);

// The installed loop this thread runs, else fallback: for code that is not
// a coroutine and so cannot ask for its executor.
boost::asio::any_io_executor ThisThreadLoop(const boost::asio::any_io_executor& fallback);

// Live coroutine tasks of the process, for the routines gauge. Long-lived
// tasks hold a TaskCount::Guard while they run.
struct TaskCount {
  static std::atomic<int64_t>& Live();
  struct Guard {
    Guard() { Live().fetch_add(1, std::memory_order_relaxed); }
    ~Guard() { Live().fetch_sub(1, std::memory_order_relaxed); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
  };
};

}  // namespace tv
