/*
 * Computes the wait between attempts and runs the loop around it. BackoffUntil hands the last
 * delay and outcome back to Next, which lengthens the delay while failures go on and returns to
 * Duration after an attempt that did not fail. The failure counts and the fast-retry window live
 * in FastBackoff under its mutex, while the delay itself is kept by the loop.
 */
#include "zavo/pkg/util/wait/backoff.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <random>

#include "base/scope_exit.hpp"

namespace tv::zavo::wait {

namespace asio = boost::asio;
using namespace std::chrono_literals;

FastBackoffOptions LoginBackoffOptions(nanoseconds maxDuration) {
  FastBackoffOptions o;
  o.Duration = 1s;
  o.Factor = 2;
  o.Jitter = 0.1;
  o.MaxDuration = maxDuration;
  return o;
}

FastBackoffOptions ReconnectBackoffOptions() {
  FastBackoffOptions o = LoginBackoffOptions(20s);
  o.FastRetryCount = 3;
  o.FastRetryDelay = 200ms;
  o.FastRetryJitter = 0.5;
  o.FastRetryWindow = 60s;
  return o;
}

nanoseconds Jitter(nanoseconds d, double maxFactor) {
  if (maxFactor <= 0) maxFactor = 1;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // 53 random bits, as a double in [0, 1).
  double r = static_cast<double>(rng() >> 11) / static_cast<double>(1ULL << 53);
  return d + nanoseconds(static_cast<int64_t>(r * maxFactor * static_cast<double>(d.count())));
}

FastBackoff::FastBackoff(FastBackoffOptions o, Clock now) : o_(o), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

nanoseconds FastBackoff::Next(nanoseconds previous, bool failed) {
  std::lock_guard lk(mu_);
  auto now = now_();
  if (!lastCalled_) {
    lastCalled_ = now;
    return o_.Duration;
  }
  lastCalled_ = now;
  if (failed) ++consecutiveErrCount_;
  else consecutiveErrCount_ = 0;

  // With ReconnectBackoffOptions the count starts at 1, so the first two failures wait 200 to 300
  // ms. The third makes it 4, opens a 60 s window, resets the count and goes the slow way: a
  // previous 200 ms becomes 400 ms plus up to 10%. The next three are quick again, and further
  // ones are slow until one comes after the window's end.
  if (o_.FastRetryCount > 0 && failed) {
    ++countsInFastRetryWindow_;
    if (o_.FastRetryCount >= countsInFastRetryWindow_) return Jitter(o_.FastRetryDelay, o_.FastRetryJitter);
    if (now > fastRetryWindowEnd_) {
      fastRetryWindowEnd_ = now + o_.FastRetryWindow;
      countsInFastRetryWindow_ = 0;
    }
  }
  if (!failed) return o_.Duration;

  nanoseconds d = previous;
  if (consecutiveErrCount_ == 1 && o_.InitDurationIfFail > 0ns) d = o_.InitDurationIfFail;
  if (d == 0ns) d = 1s;
  if (o_.Factor != 0) d = nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * o_.Factor));
  if (o_.Jitter > 0) d = Jitter(d, o_.Jitter);
  if (o_.MaxDuration > 0ns && d > o_.MaxDuration) return o_.MaxDuration;
  return d;
}

// The Next call ahead of the loop uses up FastBackoff's first-call answer, which ignores the
// outcome, so the first real failure is counted.
asio::awaitable<void> BackoffUntil(Attempt attempt, std::shared_ptr<Backoff> backoff, bool sliding,
                                   tv::Context::Ptr stop) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  (void)backoff->Next(0ns, false);
  nanoseconds delay{0};
  bool failed = false;
  // The stop signal ends a wait by cancelling the timer.
  auto cb = stop->OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  tv::ScopeExit remove{[&stop, cb] { stop->RemoveOnCancel(cb); }};
  for (;;) {
    if (stop->Done()) co_return;
    if (!sliding) delay = backoff->Next(delay, failed);
    auto [done, err] = co_await attempt();
    if (done) co_return;
    failed = err.has_value();
    if (sliding) delay = backoff->Next(delay, failed);
    // A cancel during the attempt found no wait to end, so it must be noticed before a new one
    // starts.
    if (stop->Done()) co_return;
    timer->expires_after(delay);
    boost::system::error_code ec;
    // A cancelled wait puts its error in ec instead of throwing; the check at the top of the loop
    // then returns.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace tv::zavo::wait
