// Retrying with back-off: a delay that doubles after failures (with random
// extension and a cap), optionally answering the first few failures in a
// window with a short delay, and a loop that runs an attempt until it is
// done or a stop signal is raised.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tv::zavo::wait {

using std::chrono::nanoseconds;

struct FastBackoffOptions {
  nanoseconds Duration{0};        // first delay, and after a success
  double Factor = 0;              // multiplier after a failure; 0: none
  double Jitter = 0;              // maximal relative extension; 0: none
  nanoseconds MaxDuration{0};     // cap; 0: none
  nanoseconds InitDurationIfFail{0};  // start of a run of failures; 0: the previous delay
  int FastRetryCount = 0;         // failures per window answered quickly; 0: never
  nanoseconds FastRetryDelay{0};
  double FastRetryJitter = 0;
  nanoseconds FastRetryWindow{0};
};

// The login loop's settings (MaxDuration 10 s for the first login, 20 s
// when logging in again) and the reconnect loop's.
FastBackoffOptions LoginBackoffOptions(nanoseconds maxDuration);
FastBackoffOptions ReconnectBackoffOptions();

// d + trunc(r * maxFactor * d), r uniform in [0, 1); maxFactor <= 0 means 1.
nanoseconds Jitter(nanoseconds d, double maxFactor);

class Backoff {
 public:
  virtual ~Backoff() = default;
  virtual nanoseconds Next(nanoseconds previousDuration, bool previousFailed) = 0;
};

class FastBackoff : public Backoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit FastBackoff(FastBackoffOptions o, Clock now = nullptr);
  nanoseconds Next(nanoseconds previousDuration, bool previousFailed) override;

 private:
  FastBackoffOptions o_;
  Clock now_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> lastCalled_;
  int consecutiveErrCount_ = 0;
  std::chrono::steady_clock::time_point fastRetryWindowEnd_{};
  int countsInFastRetryWindow_ = 1;
};

// One attempt: (done, error). Not done with an error is a failure, not
// done without one is neither a failure nor a success.
using Attempt = std::function<boost::asio::awaitable<std::pair<bool, std::optional<Error>>>()>;

// Runs attempt until it is done or stop is cancelled. The first attempt
// runs at once; with sliding, the delay is computed after each attempt from
// its outcome, otherwise before it from the previous outcome.
boost::asio::awaitable<void> BackoffUntil(Attempt attempt, std::shared_ptr<Backoff> backoff, bool sliding,
                                          tv::Context::Ptr stop);

}  // namespace tv::zavo::wait
