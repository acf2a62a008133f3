/*
 * Builds a logger on standard output or on a file, and opens that file anew on SIGHUP.
 * createLogger opens the file through setLogger and gives onSighup an action that calls setLogger
 * again; waitSighup runs the action once per signal and moves the new sink into the logger already
 * handed out. mu_ guards closer_, target_, action_ and rotations_. The LogSetup must outlive the
 * waits it starts, since their handlers use this.
 */
#include "application/logging.hpp"

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/format.hpp"

namespace tv::app {

void Notice(std::string_view text) {
  // Text still buffered by stdio goes out first, since the write below bypasses that buffer and
  // would overtake it.
  std::fflush(stdout);
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // write may take only part of the text: after 10 of 30 bytes, the loop goes on with the
    // remaining 20.
    text.remove_prefix(size_t(n));
  }
}

LogSetup::~LogSetup() {
  if (sighup_) {
    boost::system::error_code ec;
    sighup_->cancel(ec);
  }
}

Result<log::LoggerPtr> LogSetup::createLogger(const std::string& logfile, const std::string& loglevel) {
  auto level = log::ParseLevel(loglevel);
  if (!level) {
    Notice(Sprintf("could not parse %s as Loglevel\n", loglevel));
    return Fail(level.error());
  }
  log::SetGlobalLevel(*level);
  if (!logfile.empty()) {
    auto fileLogger = setLogger(SIGHUP, logfile, loglevel);
    if (fileLogger && *fileLogger) {
      auto logger = *fileLogger;
      onSighup(logger, [this, logfile, loglevel](int sig) { return setLogger(sig, logfile, loglevel); });
      logger->Info().Msgf("setting file logger with logfile at: %s", logfile);
      return logger;
    }
    // A failed open and a null logger both end up here, so an unusable logfile does not fail the
    // call.
    Notice(Sprintf("file logger was nil after setup, %s. Continuing with Console logger.\n", logfile));
  }
  auto logger = std::make_shared<log::Logger>(log::MakeFdSink(1, false));
  logger->Info().Msg("Setting console logger...");
  {
    std::lock_guard lk(mu_);
    closer_ = [] {};
  }
  return logger;
}

Result<log::LoggerPtr> LogSetup::setLogger(int sig, const std::string& logfile, const std::string& loglevel) {
  if (sig != SIGHUP) return log::LoggerPtr{};
  if (auto level = log::ParseLevel(loglevel); !level) {
    Notice(Sprintf("could not parse %s as Loglevel\n", loglevel));
    return Fail(level.error());
  }
  int fd = ::open(logfile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is read before Notice runs, because the calls in there may overwrite it.
    auto err = Error::FromCode(std::error_code(errno, std::generic_category()),
                               Sprintf("open %s: %s", logfile, std::strerror(errno)));
    Notice(Sprintf("could not create logfile at %s\n", logfile));
    return Fail(err);
  }
  auto sink = log::MakeFdSink(fd, true);
  auto logger = std::make_shared<log::Logger>(sink);
  logger->Info().Msgf("setting the file logger %s", logfile);
  {
    std::lock_guard lk(mu_);
    closer_ = [sink] { sink->Close(); };
  }
  return logger;
}

void LogSetup::onSighup(log::LoggerPtr logger, std::function<Result<log::LoggerPtr>(int)> action) {
  std::lock_guard lk(mu_);
  target_ = std::move(logger);
  action_ = std::move(action);
  // A second call swaps just the target and the action; the signal set and its pending wait are
  // kept.
  if (!sighup_) {
    sighup_ = std::make_shared<SignalSet>(ex_, SIGHUP);
    waitSighup();
  }
}

void LogSetup::waitSighup() {
  // A signal that arrives while a round runs is kept by the signal set and
  // served next, like a queue of one.
  sighup_->async_wait([this, set = sighup_](const boost::system::error_code& ec, int sig) {
    if (ec) return;  // cancelled at shutdown
    log::LoggerPtr target;
    std::function<Result<log::LoggerPtr>(int)> action;
    {
      std::lock_guard lk(mu_);
      // Copied so that the action runs without mu_: setLogger locks the same non-recursive mutex,
      // and holding it here would deadlock.
      target = target_;
      action = action_;
    }
    auto next = action(sig);
    if (next && *next && target) {
      // Entries go wholly to the old or the new file. The old file is closed
      // when its sink is released, i.e. after the last entry already on its
      // way to it has been written, so descriptors do not pile up across
      // rotations.
      target->SetSink((*next)->GetSink());
    }
    {
      std::lock_guard lk(mu_);
      // Counted after the sink is switched, so a caller who sees the new count logs to the new
      // file.
      ++rotations_;
    }
    waitSighup();
  });
}

void LogSetup::logCloser() {
  std::function<void()> closer;
  {
    std::lock_guard lk(mu_);
    closer = closer_;
  }
  if (closer) closer();
}

uint64_t LogSetup::Rotations() const {
  std::lock_guard lk(mu_);
  return rotations_;
}

}  // namespace tv::app
