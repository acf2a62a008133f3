// Helpers for the tunnel client's tests.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/run_co.hpp"
#include "zavo/pkg/util/xlog/xlog.hpp"

namespace zavotest {

using tvtest::RunCo;

// Lets other coroutines on the loop run (one turn of the event loop).
inline boost::asio::awaitable<void> Yield(int turns = 1) {
  for (int i = 0; i < turns; ++i) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(0));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

// Captures the tunnel log (at the given threshold) while it lives.
class TunnelLog {
 public:
  explicit TunnelLog(tv::zavo::xlog::Level l = tv::zavo::xlog::Level::Info) : old_(tv::zavo::xlog::GetLevel()) {
    tv::zavo::xlog::SetLevel(l);
    tv::zavo::xlog::SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~TunnelLog() {
    tv::zavo::xlog::SetOutput(nullptr);
    tv::zavo::xlog::SetLevel(old_);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string Text() const {
    std::string s;
    for (auto& l : Lines()) s += l;
    return s;
  }
  int Count(const std::string& needle) const {
    int n = 0;
    for (auto& l : Lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  tv::zavo::xlog::Level old_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zavotest
