// The agent's process entry and its lifecycle: Init reads the command line,
// sets up logging, optionally bootstraps the token, loads the configuration
// and builds the shared state; Start launches the proxy runner and the
// reverse-tunnel starter; Stop cancels them and closes the log.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "application/logging.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "state/state.hpp"

namespace tv::app {

// The token file that the bootstrap writes and backs the token up to.
inline constexpr std::string_view kTokenFilePath = "/home/tolvane/config.env";

// Why Init did not get the agent ready to start. Init ends nothing itself;
// the entry acts on this.
struct InitFailure {
  enum class Kind {
    Error,  // reported as the run's error
    Fatal,  // Err's text is logged at fatal level, which ends the process (status 1)
    Exit,   // the process ends with ExitStatus; what there was to say is written
  } What = Kind::Error;
  Error Err;
  int ExitStatus = 0;
};

class Application {
 public:
  explicit Application(boost::asio::any_io_executor ex) : ex_(ex), logs_(ex) {}

  // args[0] is the program path. The version and help flags stop with
  // status 0, a malformed command line with status 2. stopping is
  // cancelled by a stop signal; the token bootstrap gives up when it is.
  boost::asio::awaitable<std::expected<void, InitFailure>> Init(std::vector<std::string> args,
                                                                Context::Ptr stopping);
  // Launches the two long-running tasks and returns at once.
  Status Start();
  // Cancels the root context and closes the log destination.
  Status Stop();

  std::string Version;
  // The logger Init set up (null before).
  log::LoggerPtr Logger() const { return logger_; }

 private:
  boost::asio::any_io_executor ex_;
  std::string addr_;
  std::shared_ptr<const config::Config> config_;
  bool proxyOnly_ = false;
  log::LoggerPtr logger_;
  LogSetup logs_;  // holds logCloser and serves SIGHUP
  std::string healthPort_;
  std::shared_ptr<state::State> state_;
  Context::Ptr ctx_;
};

// The process entry: runs the agent and returns the exit status.
int Main(int argc, char** argv);

}  // namespace tv::app
