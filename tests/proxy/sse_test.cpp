#include "proxy/fixture.hpp"

namespace {

namespace asio = boost::asio;
using tvtest::ScriptBody;

// Reads every event of a body delivered in pieces of the given size.
std::vector<std::pair<std::string, bool>> Events(asio::any_io_executor ex, const std::string& input, size_t piece,
                                                 size_t maxEvent = tv::proxy::kMaxEventBytes) {
  std::vector<ScriptBody::Chunk> chunks;
  for (size_t i = 0; i < input.size(); i += piece) chunks.push_back({input.substr(i, piece), nullptr});
  auto run = [&]() -> asio::awaitable<std::vector<std::pair<std::string, bool>>> {
    ScriptBody body(chunks, std::nullopt, nullptr);
    tv::proxy::BufferedReader reader(body);
    std::vector<std::pair<std::string, bool>> out;
    for (;;) {
      auto [event, err] = co_await tv::proxy::readSSE(reader, maxEvent);
      out.emplace_back(event, err.has_value());
      if (err) break;
    }
    co_return out;
  };
  return asio::co_spawn(ex, run(), asio::use_future).get();
}

TEST(ReadSSE, CutsEventsAtLoneLineFeeds) {
  tvtest::IoThreads io(1);
  using Ev = std::vector<std::pair<std::string, bool>>;
  struct Case {
    std::string name, input;
    Ev want;  // event, ended with an error
  };
  const std::string longLine = "data: " + std::string(10000, 'x') + "\n";
  const std::vector<Case> cases = {
      {"two events", "data: 1\n\ndata: 2\n\n", {{"data: 1\n\n", false}, {"data: 2\n\n", false}, {"", true}}},
      {"multi-line event", "event: a\ndata: 1\n\n", {{"event: a\ndata: 1\n\n", false}, {"", true}}},
      {"CRLF blank line does not end an event", "data: 1\r\n\r\ndata: 2\n\n",
       {{"data: 1\r\n\r\ndata: 2\n\n", false}, {"", true}}},
      {"complete lines at the end are kept, a partial one dropped", "data: 1\n\ndata: 2\npartial",
       {{"data: 1\n\n", false}, {"data: 2\n", true}}},
      {"line longer than the buffer", longLine + "\n", {{longLine + "\n", false}, {"", true}}},
      {"empty stream", "", {{"", true}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (size_t piece : {1u, 3u, 5000u}) EXPECT_EQ(Events(io.ex(), tc.input, piece), tc.want) << "piece " << piece;
  }
}

// One event is bounded: past the bound the complete lines gathered come
// with an error, and nothing more is read into the event.
TEST(ReadSSE, EndsTheStreamAtAnEventPastTheBound) {
  tvtest::IoThreads io(1);
  using Ev = std::vector<std::pair<std::string, bool>>;
  struct Case {
    std::string name, input;
    Ev want;
  };
  const size_t bound = 32;
  const std::string line10 = "data: 123\n";
  const std::vector<Case> cases = {
      {"an event just at the bound", line10 + line10 + "data: 1234\n\n",
       {{line10 + line10 + "data: 1234\n\n", false}, {"", true}}},
      {"no line feed at all", std::string(100, 'x'), {{"", true}}},
      {"complete lines, then a line past the bound", line10 + line10 + std::string(100, 'x') + "\n\n",
       {{line10 + line10, true}}},
      {"many short lines without a blank one", line10 + line10 + line10 + line10 + "\n", {{line10 + line10 + line10, true}}},
      {"events before the long one are whole", "data: 1\n\n" + std::string(100, 'x'), {{"data: 1\n\n", false}, {"", true}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (size_t piece : {1u, 7u, 5000u}) EXPECT_EQ(Events(io.ex(), tc.input, piece, bound), tc.want) << "piece " << piece;
  }
}

TEST(ReceiveSSEs, WritesAndFlushesEveryEventAndStopsOnWriteFailure) {
  tvtest::IoThreads io(1);
  auto run = [&]() -> asio::awaitable<std::pair<std::vector<std::string>, tv::Status>> {
    ScriptBody body({{"a\n\nb\n\nc\n\n", nullptr}}, std::nullopt, nullptr);
    std::vector<std::string> log;
    int writes = 0;
    auto st = co_await tv::proxy::receiveSSEs(
        body,
        [&](std::string_view d) -> asio::awaitable<tv::Status> {
          if (++writes == 3) co_return tv::Fail("write: broken pipe", tv::ErrorKind::ConnReset);
          log.push_back("write " + std::string(d));
          co_return tv::Status{};
        },
        [&]() -> asio::awaitable<tv::Status> {
          log.push_back("flush");
          co_return tv::Status{};
        },
        tv::log::Default());
    EXPECT_TRUE(body.closed);
    co_return std::pair{log, st};
  };
  auto [log, st] = asio::co_spawn(io.ex(), run(), asio::use_future).get();
  EXPECT_EQ(log, (std::vector<std::string>{"write a\n\n", "flush", "write b\n\n", "flush"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write: broken pipe");
}

}  // namespace
