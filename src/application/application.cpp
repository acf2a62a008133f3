/*
 * Runs the agent from its command line to the end of the process. Main makes the process-wide
 * settings, spawns RunService on the main loop and then blocks in the loops. RunService drives
 * Init, Start, the wait for a stop signal and Stop, in that order. Init fills the members that
 * Start hands to its two tasks, so Start needs an Init that succeeded. When Init can't go on it
 * returns an InitFailure, and RunService decides from its kind how the process ends.
 */
#include "application/application.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <thread>
#include <unistd.h>

#include "application/flags.hpp"
#include "base/format.hpp"
#include "base/heap.hpp"
#include "base/json.hpp"
#include "base/loops.hpp"
#include "bootstrap/bootstrap.hpp"
#include "metrics/metrics.hpp"
#include "proxy/proxy.hpp"
#include "reverse_tunnel/reverse_tunnel.hpp"
#include "vouch-client/pkg/utils/client_arguments.hpp"

namespace asio = boost::asio;

// Being weak, the symbol may be absent at link time; its address is then null, which Exit tests
// before the call.
extern "C" void __gcov_dump() __attribute__((weak));

namespace tv::app {
namespace {

// Ends the process at once: the tasks still running are not waited for.
[[noreturn]] void Exit(int status) {
  // The instrumented agent of the profile-guided build (scripts/build)
  // writes its profile here, as _exit skips the hooks that would; in every
  // other build the symbol is absent.
  if (__gcov_dump != nullptr) __gcov_dump();
  // _exit does not flush stdio, so buffered output would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// Writes to descriptor 2 directly, after flushing stdio so that earlier text stays in front. A
// short write continues with the remainder: if 60 of 100 bytes are taken, the next call offers the
// last 40. An interrupted call is repeated; other errors drop what is left.
void WriteStderr(std::string_view text) {
  std::fflush(stderr);
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

// Logs a task that ended by an exception instead of dropping it silently.
auto ReportEnd(log::LoggerPtr logger, std::string task) {
  // The handler owns its logger and task name because it runs when the task ends, after the caller
  // has returned. A null e is a normal end and logs nothing.
  return [logger = std::move(logger), task = std::move(task)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger->Error().Msgf("%s ended unexpectedly: %s", task, ex.what());
    } catch (...) {
      logger->Error().Msgf("%s ended unexpectedly", task);
    }
  };
}

}  // namespace

namespace {

// For outcomes whose message is already written, so Err stays empty.
std::unexpected<InitFailure> EndWith(int status) {
  return std::unexpected(InitFailure{InitFailure::Kind::Exit, {}, status});
}
std::unexpected<InitFailure> Fatal(std::string text) {
  return std::unexpected(InitFailure{InitFailure::Kind::Fatal, Error::New(std::move(text)), 1});
}
std::unexpected<InitFailure> Failed(Error e) {
  return std::unexpected(InitFailure{InitFailure::Kind::Error, std::move(e), 0});
}

}  // namespace

// Apart from logger_, the members are set only at the end, after the last step that can fail. An
// Init that gives up therefore leaves ctx_ unset, which Stop allows for.
asio::awaitable<std::expected<void, InitFailure>> Application::Init(std::vector<std::string> args,
                                                                            Context::Ptr stopping) {
  // The flag set writes to these locals through pointers, so they must stay alive until Parse is
  // done.
  bool proxyOnly = false, bootstrapSP = false, version = false;
  std::string addr, healthPort, configPath, logfile, loglevel;
  int64_t bootstrapFreq = 0;
  FlagSet flags(args.empty() ? std::string("tolvane") : args[0]);
  flags.Bool("proxy-only", &proxyOnly, false, "Run the Tolvane on HTTP proxy only mode.");
  flags.String("addr", &addr, "0.0.0.0:8700", "The addr of the application.");
  flags.String("health-port", &healthPort, "8701", "The port to bind the /health, /info and, /status listener.");
  flags.String("config-path", &configPath, "tolvane.yaml", "The Tolvane config path");
  flags.String("logfile", &logfile, "", "The file to write the logs in");
  flags.String("loglevel", &loglevel, "debug", "Log level setting");
  flags.Bool("bootstrap-sp", &bootstrapSP, false,
             "Independently manage entity creation & registration on Ovrix4 until success");
  flags.Int("bootstrap-freq", &bootstrapFreq, 120, "Time between attempts of bootstrapping");
  flags.Bool("version", &version, false, "Print version");

  std::span<const std::string> rest(args);
  // Drops the program path; the check matters because subspan(1) on an empty span is undefined.
  if (!rest.empty()) rest = rest.subspan(1);
  // A request for help also comes back as a failed Parse, so HelpRequested has to be asked before
  // treating it as a malformed line.
  if (auto st = flags.Parse(rest); !st) {
    if (flags.HelpRequested()) {
      WriteStderr(flags.Usage());
      co_return EndWith(0);
    }
    WriteStderr(st.error().Text() + "\n" + flags.Usage());
    co_return EndWith(2);
  }
  if (version) {
    Notice(Version + "\n");
    co_return EndWith(0);
  }

  auto logger = logs_.createLogger(logfile, loglevel);
  if (!logger) co_return Failed(logger.error());
  // Must come before the steps that return Fatal, as RunService logs those through Logger().
  logger_ = *logger;

  if (bootstrapSP) {
    // The bootstrap's period must be positive; zero or less would retry
    // without pause.
    if (bootstrapFreq <= 0)
      co_return Failed(Error::New(
          Sprintf("invalid bootstrap-freq %d: must be a positive number of seconds", bootstrapFreq)));
    logger_->Info().Msgf("bootstrap SP mode configured with frequency %ds", bootstrapFreq);
    const char* envToken = std::getenv(std::string(bootstrap::kTokenEnvKey).c_str());
    // getenv returns null for an unset variable, and a std::string can't be built from null; unset
    // is thus treated like empty.
    std::string token = envToken ? envToken : "";
    if (bootstrap::IsValidToken(token)) {
      logger_->Info().Msg(
          "valid Vouch token already present in environment variables, skipping bootstrap, checking file backup");
      // A token from the environment must still reach the file: a failed backup ends Init with an
      // error.
      if (auto st = bootstrap::BackupTokenToDisk(token, std::string(kTokenFilePath), logger_); !st)
        co_return Failed(st.error());
    } else {
      logger_->Info().Msg("no valid Vouch token present in environment variables, attempting to bootstrap");
      auto nodeConf = bootstrap::GetNodeConf();
      if (!nodeConf) co_return Fatal(Sprintf("couldn't read node conf, %s", nodeConf.error()));
      auto b = bootstrap::NewBootstrapper(std::string(kTokenFilePath), std::nullopt, logger_, *nodeConf);
      // Ends early only when a stop signal arrives; the caller then stops.
      if (auto st = co_await b.Do(std::chrono::seconds(bootstrapFreq), stopping); !st) co_return Failed(st.error());
      logger_->Info().Msg("bootstrapping completed successfully");
    }
  }

  auto cfg = std::make_shared<config::Config>();
  if (auto st = cfg->FromFile(configPath); !st)
    co_return Fatal(Sprintf("can't load the config from config-path: %s, error: %s", configPath, st.error()));

  // This context is separate from stopping: a signal reaches the tasks only when Stop cancels it.
  auto ctx = Context::WithCancel(Context::Background());

  logger_->Debug().RawJson("config", JsonDump(cfg->ToJson(true))).Send();

  auto helper = vouch::HelperApp::FromEnvironment();
  auto tokenVersion = helper.TokenVersion(cfg->Vouch.Token);
  if (!tokenVersion) co_return Fatal(Sprintf("cannot parse token, %s", tokenVersion.error()));

  addr_ = addr;
  config_ = cfg;
  proxyOnly_ = proxyOnly;
  healthPort_ = healthPort;
  // The version is reduced to a flag here: 0 gives false, 1 or more gives true.
  state_ = state::State::NewState(ex_, cfg->Vouch.HTTPTimeout, cfg->Vouch.RetryMs, cfg->Vouch.RetryMax,
                                  *tokenVersion > 0, Version, logger_);
  ctx_ = ctx;
  co_return std::expected<void, InitFailure>{};
}

// The returned status says only that the tasks were spawned. An exception that ends one later goes
// to the log through ReportEnd, not to the caller.
Status Application::Start() {
  asio::co_spawn(ex_, proxy::Run(ctx_, addr_, config_, proxyOnly_, logger_, healthPort_, state_),
                 ReportEnd(logger_, "proxy runner"));
  asio::co_spawn(ex_, rt::StartReverseTunnels(ctx_, state_, healthPort_, *config_, logger_),
                 ReportEnd(logger_, "reverse tunnel starter"));
  return {};
}

// Also called when a signal cut Init short, hence the test of ctx_. It cancels but does not wait
// for the tasks to finish.
Status Application::Stop() {
  if (ctx_) ctx_->Cancel();
  logs_.logCloser();
  return {};
}

namespace {

// Init, Start, the wait for SIGINT or SIGTERM, Stop.
// The signals are taken from the start, so that a stop during a long Init
// (the token bootstrap keeps trying until it succeeds) ends the process
// normally too.
asio::awaitable<Status> RunService(std::shared_ptr<Application> app, std::vector<std::string> args) {
  TaskCount::Guard task;
  auto stopping = Context::WithCancel(Context::Background());
  asio::signal_set stop(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  // The handler holds its own reference to the context. Destroying the signal set aborts the wait
  // with an error code, which must not count as a stop signal.
  stop.async_wait([stopping](const boost::system::error_code& ec, int) {
    if (!ec) stopping->Cancel();
  });
  auto init = co_await app->Init(std::move(args), stopping);
  // Tested before init's result, since a signal can make the bootstrap fail and that is a normal
  // stop, not an error. If Init succeeded despite the signal, Start is skipped.
  if (stopping->Done()) co_return app->Stop();
  if (!init) {
    InitFailure& f = init.error();
    switch (f.What) {
      case InitFailure::Kind::Exit:
        // Exit does not return, so this case can't fall into the next.
        Exit(f.ExitStatus);
      case InitFailure::Kind::Fatal:
        app->Logger()->Fatal().Msg(f.Err.Text());  // ends the process
        Exit(1);
      case InitFailure::Kind::Error:
        break;
    }
    co_return Fail(std::move(f.Err));
  }
  if (auto st = app->Start(); !st) co_return st;
  // Start returns at once, so the service spends its running time suspended here.
  co_await stopping->Wait();
  co_return app->Stop();
}

}  // namespace

// The allocator and signal settings come before the loops are built, so they are in force before
// any task runs.
int Main(int argc, char** argv) {
  // One malloc arena per worker thread would multiply the idle footprint
  // for no gain at this load.
  ::mallopt(M_ARENA_MAX, 2);
  TuneHeap();
  // A peer that goes away shows up as a failed write, never as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // hardware_concurrency may return 0 when the count is unknown; the minimum turns 0 or 1 into 2,
  // while 8 stays 8.
  int workers = std::max(2, int(std::thread::hardware_concurrency()));
  metrics::SetParallelism(workers);

  Loops loops(workers);
  loops.Install();
  auto& io = loops.Main();
  auto app = std::make_shared<Application>(io.get_executor());
  app->Version = TOLVANE_VERSION;
  std::vector<std::string> args(argv, argv + argc);

  // An exception is turned into a failed Status first, so both ways of failing are printed by the
  // same line.
  asio::co_spawn(io, RunService(app, std::move(args)), [](std::exception_ptr e, Status st) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        st = Fail(ex.what());
      } catch (...) {
        st = Fail("unknown failure");
      }
    }
    if (!st) Notice(Sprintf("Error running application: %v\n", st.error()));
    Exit(0);
  });

  // The runner's completion ends the process.
  loops.Run();
  // Reached only if the loops return before the runner's completion has ended the process.
  Exit(0);
}

}  // namespace tv::app
