/*
 * Drives LogSetup with real files, captured stdout and a real SIGHUP, then checks the line layout
 * and threshold of KvLogger. File tests read the log back as one JSON object per line, so both the
 * number of entries and their fields are checked. Signals are handled on the io_context, which has
 * to be running for a rotation to happen. The log level is global to the process, so the fixture
 * restores it after each test.
 */
#include "application/logging.hpp"

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "support/process.hpp"
#include "vouch-client/logging/logging.hpp"

namespace tv::app {
namespace {

// Expects text that is empty or ends in a newline. For "{}\n{}\n" the newlines are at 2 and 5, so
// pos goes 0, 3, 6 and stops at the size.
std::vector<Json> Entries(const std::string& text) {
  std::vector<Json> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(Json::parse(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return out;
}

class LogSetupTest : public ::testing::Test {
 protected:
  // createLogger changes the global level, and BadLevel expects to find Debug in force.
  void TearDown() override { log::SetGlobalLevel(log::Level::Debug); }
  boost::asio::io_context io;
  tvtest::TempDir dir;
};

TEST_F(LogSetupTest, FileLoggerTruncatesAndAnnouncesItself) {
  std::string path = dir.File("agent.log");
  // This is not JSON, so if the file were appended to instead of truncated, Entries would fail to
  // parse it.
  dir.Write("agent.log", "old line\n");
  LogSetup s(io.get_executor());
  auto logger = s.createLogger(path, "INFO");
  // There are two layers to check: a successful result can still hold a null pointer, as
  // setLogger's does in BadLevel.
  ASSERT_TRUE(logger && *logger);
  EXPECT_EQ(log::GlobalLevel(), log::Level::Info);
  (*logger)->Debug().Msg("dropped");
  (*logger)->Warn().Err(Error::New("boom")).Msg("with error");
  auto e = Entries(tvtest::ReadFileOrEmpty(path));
  // Two announcements and the warning; the Debug entry is below Info and was dropped.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["message"], "setting the file logger " + path);
  EXPECT_EQ(e[0]["level"], "info");
  EXPECT_EQ(e[1]["message"], "setting file logger with logfile at: " + path);
  std::vector<std::string> keys;
  for (auto& [k, v] : e[2].items()) keys.push_back(k);
  // Sorted keys would begin with "error", so this check relies on Json keeping the order of the
  // text.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "error", "time", "message"}));

  s.logCloser();
  (*logger)->Info().Msg("after close");
  EXPECT_EQ(Entries(tvtest::ReadFileOrEmpty(path)).size(), 3u);
}

TEST_F(LogSetupTest, UnusableFileFallsBackToConsole) {
  LogSetup s(io.get_executor());
  // The parent directory does not exist, so creation fails even for root, whom file modes would
  // not stop.
  std::string path = dir.File("missing/agent.log");
  testing::internal::CaptureStdout();
  auto logger = s.createLogger(path, "debug");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(logger && *logger);
  EXPECT_TRUE(out.starts_with("could not create logfile at " + path + "\n" + "file logger was nil after setup, " +
                              path + ". Continuing with Console logger.\n"))
      << out;
  // Searched as raw text because the plain lines before it are not JSON.
  EXPECT_NE(out.find(R"("message":"Setting console logger..."})"), std::string::npos) << out;
  s.logCloser();  // nothing to close for the console
}

TEST_F(LogSetupTest, BadLevel) {
  LogSetup s(io.get_executor());
  for (const char* bad : {"verbose", "300"}) {
    testing::internal::CaptureStdout();
    auto logger = s.createLogger("", bad);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("could not parse ") + bad + " as Loglevel\n");
    ASSERT_FALSE(logger);
  }
  EXPECT_EQ(log::GlobalLevel(), log::Level::Debug);
  // With SIGTERM, setLogger succeeds but yields no logger and creates no file, even though the
  // path and level are valid.
  auto none = s.setLogger(SIGTERM, dir.File("x.log"), "debug");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.log")));
}

TEST_F(LogSetupTest, SighupRecreatesTheFileForEveryHolder) {
  std::string path = dir.File("agent.log");
  LogSetup s(io.get_executor());
  auto logger = s.createLogger(path, "debug");
  ASSERT_TRUE(logger && *logger);
  // Copied before the rotation and never refreshed, so its later entries reach the new file only
  // if the rotation changes the destination behind the shared logger.
  auto holder = *logger;  // e.g. the proxy runner's copy
  std::thread runner([&] {
    // Keeps run() from returning when no work is pending; io.stop() ends it at the end of the
    // test.
    auto guard = boost::asio::make_work_guard(io);
    io.run();
  });
  auto rotate = [&] {
    // Read before the signal is sent, or a quick rotation would already be included and the wait
    // would miss it. The wait lasts about 5 s at most (500 times 10 ms).
    uint64_t before = s.Rotations();
    ::kill(::getpid(), SIGHUP);
    for (int i = 0; i < 500 && s.Rotations() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return s.Rotations() > before;
  };

  std::filesystem::rename(path, dir.File("agent.log.1"));
  ASSERT_TRUE(rotate());
  holder->Info().Msg("after rotation");
  auto e = Entries(tvtest::ReadFileOrEmpty(path));
  // A rotation writes one announcement, where createLogger writes two; those two stay in the
  // renamed file.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["message"], "setting the file logger " + path);
  EXPECT_EQ(e[1]["message"], "after rotation");
  EXPECT_EQ(Entries(tvtest::ReadFileOrEmpty(dir.File("agent.log.1"))).size(), 2u);

  // The rotated-away file is closed: only one descriptor refers to a log.
  auto openLogs = [&] {
    int n = 0;
    for (auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      // The link follows a rename, so a descriptor left open on agent.log.1 would be counted too.
      if (target.starts_with(dir.path())) ++n;
    }
    return n;
  };
  EXPECT_EQ(openLogs(), 1);

  // A file that cannot be re-created keeps the current one in use.
  std::filesystem::rename(dir.path(), dir.path() + ".moved");
  testing::internal::CaptureStdout();
  // Rotations() goes up even when the file cannot be re-created, which lets the wait end.
  bool rotated = rotate();
  std::string out = testing::internal::GetCapturedStdout();
  // The open descriptor survived the move; putting the directory back makes its file readable by
  // the old path again.
  std::filesystem::rename(dir.path() + ".moved", dir.path());
  ASSERT_TRUE(rotated);
  EXPECT_EQ(out, "could not create logfile at " + path + "\n");
  holder->Info().Msg("still here");
  EXPECT_EQ(Entries(tvtest::ReadFileOrEmpty(path)).back()["message"], "still here");

  s.logCloser();
  EXPECT_EQ(openLogs(), 0);
  // Must come before join(), since the work guard would otherwise keep the thread running forever.
  io.stop();
  runner.join();
}

TEST(KvLoggerTest, LineFormat) {
  using vouch::logging::KvLogger;
  using vouch::logging::Level;
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is March 2024. mktime reads it as local
  // time, which keeps the expected text the same in any time zone.
  tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 14, tm.tm_min = 7, tm.tm_sec = 9, tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(123);
  // Values with spaces or quotes are quoted and escaped; an empty value stays bare.
  EXPECT_EQ(KvLogger::Format(t, Level::Info, "certificate renewed",
                             {{"path", "/etc/x.pem"}, {"err", "a \"b\""}, {"n", "3"}, {"empty", ""}}),
            "time=\"2024-03-05 14:07:09.123\" level=info msg=\"certificate renewed\" path=/etc/x.pem "
            "err=\"a \\\"b\\\"\" n=3 empty=\n");
  EXPECT_EQ(KvLogger::Format(t, Level::Warn, "ok", {}), "time=\"2024-03-05 14:07:09.123\" level=warn msg=ok\n");
}

TEST(KvLoggerTest, ThresholdAndDiscard) {
  using vouch::logging::KvLogger;
  using vouch::logging::Level;
  struct Capture : log::Sink {
    std::vector<std::string> lines;
    void Write(std::string_view l) override { lines.emplace_back(l); }
  };
  auto sink = std::make_shared<Capture>();
  KvLogger l(sink);
  l.Debug("hidden");
  l.Info("shown", "count", 2, "ok", true);
  ASSERT_EQ(sink->lines.size(), 1u);
  // Compares the end of the line only, because the time in front varies.
  EXPECT_TRUE(sink->lines[0].ends_with(" level=info msg=shown count=2 ok=true\n")) << sink->lines[0];
  l.SetLevel(Level::Debug);
  l.Debug("now shown");
  l.Discard();
  l.Error("nowhere");
  // Still the two earlier lines: after Discard() even an Error does not reach the sink.
  EXPECT_EQ(sink->lines.size(), 2u);
}

}  // namespace
}  // namespace tv::app
