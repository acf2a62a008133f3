/*
 * Checks the JSON line written for a log entry, the level threshold, the parsing of level texts
 * and the calls that end the process. Loggers write through a Sink, mostly one that keeps its
 * lines in memory for inspection. The threshold is shared by the whole process, so the fixture
 * resets it before and after each test.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/log.hpp"

namespace tv::log {
namespace {

class MemorySink : public Sink {
 public:
  // Copies the view into a string of its own, so the line stays readable whatever happens to the
  // caller's buffer.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetGlobalLevel(Level::Debug); }
  void TearDown() override { SetGlobalLevel(Level::Debug); }
};

TEST_F(LogTest, EntryKeyOrder) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink);
  l.Error().Err(Error::New("boom")).Str("k", "v").Msgf("failed %d", 3);
  l.Info().RawJson("config", R"({"a":1})").Send();
  ASSERT_EQ(sink->lines.size(), 2u);
  // Fields come in call order after the level, while time and message are added at the end by
  // Msgf. Send adds the time but no message key.
  std::regex want1(R"re(\{"level":"error","error":"boom","k":"v","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","message":"failed 3"\}\n)re");
  EXPECT_TRUE(std::regex_match(sink->lines[0], want1)) << sink->lines[0];
  EXPECT_TRUE(std::regex_match(sink->lines[1], std::regex(R"re(\{"level":"info","config":\{"a":1\},"time":"[^"]+"\}\n)re")))
      << sink->lines[1];
}

TEST_F(LogTest, ThresholdDropsLowerLevels) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink);
  SetGlobalLevel(Level::Warn);
  l.Info().Msg("dropped");
  l.Warn().Msg("kept");
  // As a threshold, NoLevel drops even Error entries, which leaves just the Warn line.
  SetGlobalLevel(Level::NoLevel);
  l.Error().Msg("dropped too");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("\"kept\""), std::string::npos);
}

TEST_F(LogTest, ParseLevel) {
  struct Case { const char* in; std::optional<Level> want; const char* err; };
  // Names match in any case shown here, and other texts are read as numbers: 100 is passed through
  // as a raw value, while 300 is out of bounds. An empty want means that parsing has to fail with
  // err.
  const Case cases[] = {
      {"WARN", Level::Warn, ""},
      {"3", Level::Error, ""},
      {"", Level::NoLevel, ""},
      {"-1", Level::Trace, ""},
      {"+1", Level::Info, ""},
      {"+-1", std::nullopt, "Unknown Level String: '+-1', defaulting to NoLevel"},
      {"Disabled", Level::Disabled, ""},
      {"100", static_cast<Level>(100), ""},
      {"verbose", std::nullopt, "Unknown Level String: 'verbose', defaulting to NoLevel"},
      {"300", std::nullopt, "Out-Of-Bounds Level: '300', defaulting to NoLevel"},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST_F(LogTest, FatalEndsProcessWithStatusOne) {
  // EXPECT_EXIT runs the block in a child process and matches its standard error, which is why the
  // sink writes to descriptor 2. Fatal exits with 1, Panic with 2 and a "panic: " prefix.
  EXPECT_EXIT(
      {
        Logger l(MakeFdSink(2, false));
        l.Fatal().Msg("cannot go on");
      },
      ::testing::ExitedWithCode(1), "cannot go on");
  EXPECT_EXIT(
      {
        Logger l(MakeFdSink(2, false));
        l.Panic().Err(Error::New("x")).Msg("Could not get InClusterConfig");
      },
      ::testing::ExitedWithCode(2), "panic: Could not get InClusterConfig");
}

}  // namespace
}  // namespace tv::log
