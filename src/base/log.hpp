// Structured JSON-lines logging. One entry per line with the keys "level",
// the entry's fields in the order they were added, "time" (RFC 3339, whole
// seconds, local offset) and "message" (left out when empty).
//
//   logger->Info().Str("path", p).Msgf("loaded %s", what);
//   logger->Error().Err(err).Msg("request failed");
//
// A Logger writes through a Sink that can be swapped atomically (the log
// file is re-created on SIGHUP); every holder of the Logger follows the swap.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/json.hpp"

namespace tv::log {

enum class Level : int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  NoLevel = 6,
  Disabled = 7,
};

// Level names are matched without regard to case; decimal integers from
// -128 to 127 are accepted as numeric levels.
Result<Level> ParseLevel(std::string_view text);
std::string_view LevelName(Level l);

// The process-wide threshold shared by all structured loggers.
void SetGlobalLevel(Level l);
Level GlobalLevel();

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole entry (with its line feed) in one piece.
  virtual void Write(std::string_view line) = 0;
  virtual void Close() {}
};
// A sink on a file descriptor; closes it on Close when it owns it.
std::shared_ptr<Sink> MakeFdSink(int fd, bool owned);

class Logger;

class Entry {
 public:
  Entry(Entry&&) = default;
  Entry& operator=(Entry&&) = delete;
  ~Entry();

  bool Enabled() const { return write_; }
  Entry& Str(std::string_view key, std::string_view value);
  Entry& Int(std::string_view key, int64_t value);
  Entry& Bool(std::string_view key, bool value);
  // A structured value written as nested JSON.
  Entry& RawJson(std::string_view key, std::string_view json);
  Entry& Err(const tv::Error& e);
  Entry& Err(std::string_view text);

  void Msg(std::string_view message);
  template <class... A>
  void Msgf(std::string_view format, const A&... args) {
    if (logger_) Msg(Sprintf(format, args...));  // also for terminal levels
    else sent_ = true;
  }
  void Send() { Msg({}); }

 private:
  friend class Logger;
  Entry(const Logger* l, Level level);
  void Key(std::string_view key);
  const Logger* logger_;  // null when the entry neither writes nor ends the process
  Level level_;
  bool write_ = false;  // at or above the threshold
  bool sent_ = false;
  std::string buf_;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<Sink> sink);

  Entry Trace() const { return Entry(this, Level::Trace); }
  Entry Debug() const { return Entry(this, Level::Debug); }
  Entry Info() const { return Entry(this, Level::Info); }
  Entry Warn() const { return Entry(this, Level::Warn); }
  Entry Error() const { return Entry(this, Level::Error); }
  // Written, then the sink is closed and the process ends with status 1.
  Entry Fatal() const { return Entry(this, Level::Fatal); }
  // Written, then the message goes to standard error and the process ends
  // with status 2.
  Entry Panic() const { return Entry(this, Level::Panic); }
  Entry WithLevel(Level l) const { return Entry(this, l); }

  void SetSink(std::shared_ptr<Sink> sink);
  std::shared_ptr<Sink> GetSink() const;

 private:
  friend class Entry;
  void Emit(Level level, std::string& line, std::string_view message, bool write) const;
  std::atomic<std::shared_ptr<Sink>> sink_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The process-wide default logger, on standard error.
const LoggerPtr& Default();

// "2024-03-05T14:07:09+01:00" for the given time (whole seconds, local zone).
std::string Rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace tv::log
