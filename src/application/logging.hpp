// The application logger: console (standard output) or a log file that is
// re-created on SIGHUP so that an outside rotation can move the old one away.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "base/log.hpp"

namespace boost::asio {
template <typename Executor>
class basic_signal_set;
}

namespace tv::app {

// Writes a notice on standard output in one piece, unbuffered, so that it
// keeps its place among the console logger's entries.
void Notice(std::string_view text);

class LogSetup {
 public:
  explicit LogSetup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~LogSetup();
  LogSetup(const LogSetup&) = delete;
  LogSetup& operator=(const LogSetup&) = delete;

  // Sets the process-wide threshold from the level text and builds the
  // console or file logger. With a file, starts serving SIGHUP.
  Result<log::LoggerPtr> createLogger(const std::string& logfile, const std::string& loglevel);

  // On SIGHUP: truncates or creates the file and returns a logger writing
  // into it (its first entry announces the file). Any other signal: no
  // logger (null) and no error.
  Result<log::LoggerPtr> setLogger(int sig, const std::string& logfile, const std::string& loglevel);

  // Serves SIGHUP for the life of the process: each signal runs action; a
  // logger it returns replaces the destination of logger.
  void onSighup(log::LoggerPtr logger, std::function<Result<log::LoggerPtr>(int)> action);

  // Closes the current log destination (nothing for the console).
  void logCloser();

  // Counts finished SIGHUP rounds (successful or not); lets callers wait for
  // a rotation to take effect.
  uint64_t Rotations() const;

 private:
  using SignalSet = boost::asio::basic_signal_set<boost::asio::any_io_executor>;
  void waitSighup();

  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::function<void()> closer_;
  uint64_t rotations_ = 0;
  std::shared_ptr<SignalSet> sighup_;
  log::LoggerPtr target_;
  std::function<Result<log::LoggerPtr>(int)> action_;
};

}  // namespace tv::app
