// The credential library's own text logger: one line of key=value pairs per
// entry on standard error, keys time, level, msg and then the caller's pairs:
//   time="2024-03-05 14:07:09.123" level=info msg="certificate renewed" path=/etc/x.pem
// Its threshold is its own (info by default), independent of the agent's.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"

namespace tv::vouch::logging {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

class KvLogger {
 public:
  explicit KvLogger(std::shared_ptr<log::Sink> sink) : sink_(std::move(sink)) {}

  // Values are written with %v; pairs are key, value, key, value, ...
  template <class... A>
  void Debug(std::string_view msg, const A&... kv) { Log(Level::Debug, msg, kv...); }
  template <class... A>
  void Info(std::string_view msg, const A&... kv) { Log(Level::Info, msg, kv...); }
  template <class... A>
  void Warn(std::string_view msg, const A&... kv) { Log(Level::Warn, msg, kv...); }
  template <class... A>
  void Error(std::string_view msg, const A&... kv) { Log(Level::Error, msg, kv...); }

  void SetLevel(Level l) { level_.store(l); }
  Level GetLevel() const { return level_.load(); }
  // A null sink sends the output nowhere.
  void SetOutput(std::shared_ptr<log::Sink> sink) { sink_.store(std::move(sink)); }
  void Discard() { SetOutput(nullptr); }

  // The line for one entry, without writing it (exposed for tests).
  static std::string Format(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                            const std::vector<std::pair<std::string, std::string>>& kv);

 private:
  template <class... A>
  void Log(Level l, std::string_view msg, const A&... kv) {
    static_assert(sizeof...(A) % 2 == 0, "key/value pairs");
    if (l < level_.load(std::memory_order_relaxed)) return;
    auto sink = sink_.load();
    if (!sink) return;
    std::vector<std::string> texts{Sprintf("%v", kv)...};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i + 1 < texts.size(); i += 2) pairs.emplace_back(std::move(texts[i]), std::move(texts[i + 1]));
    sink->Write(Format(std::chrono::system_clock::now(), l, msg, pairs));
  }

  std::atomic<Level> level_{Level::Info};
  std::atomic<std::shared_ptr<log::Sink>> sink_;
};

// The process-wide instance, writing to standard error.
KvLogger& Logger();

// Quotes a value that holds anything but letters, digits and -._/@^+.
std::string QuoteValue(std::string_view v);

}  // namespace tv::vouch::logging
