/*
 * Builds each log entry as one JSON line in the entry's own buffer. The Entry constructor checks
 * the level against the process-wide threshold and opens the object, the field methods append to
 * it, and Msg passes the buffer to Logger::Emit, which adds time and message, closes the object
 * and gives the line to the current sink. An entry has to be ended with Msg, Msgf or Send, or its
 * fields are lost; fatal and panic entries are sent by the destructor if need be. For those two
 * levels Emit ends the process.
 */
#include "base/log.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace tv::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Debug)};

class FdSink : public Sink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override { Close(); }
  void Write(std::string_view line) override {
    // Held for the whole entry, so one that takes several write calls is not mixed with another
    // thread's entry through this sink.
    std::lock_guard lk(mu_);
    if (fd_ < 0) return;
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The rest of the entry is given up. The report bypasses the logger, which could come back
        // to this sink while its mutex is held.
        std::fprintf(stderr, "tolvane: could not write log entry: %s\n", std::strerror(errno));
        return;
      }
      off += size_t(n);
    }
  }
  void Close() override {
    std::lock_guard lk(mu_);
    if (owned_ && fd_ >= 0) ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing and later writes drop out. A
    // descriptor that is not owned stays in use.
    if (owned_) fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  std::string lower;
  for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"fatal", Level::Fatal},
      {"panic", Level::Panic}, {"disabled", Level::Disabled}, {"", Level::NoLevel},
  };
  for (auto& [n, l] : names)
    if (lower == n) return l;
  int64_t v = 0;
  // A decimal integer may carry a sign, "+" included (from_chars takes
  // only "-").
  std::string_view digits = text;
  // The digit check keeps "+-5" from being stripped to a valid "-5".
  if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && p == digits.data() + digits.size()) {
    // Parsing into 64 bits lets 300 be read in full and reported as out of bounds, not cut to fit
    // int8_t.
    if (v < -128 || v > 127) return Fail(Sprintf("Out-Of-Bounds Level: '%d', defaulting to NoLevel", v));
    return static_cast<Level>(static_cast<int8_t>(v));
  }
  // Too large even for int64_t: v was not set, so the message shows the text instead.
  if (ec == std::errc::result_out_of_range)
    return Fail(Sprintf("Out-Of-Bounds Level: '%s', defaulting to NoLevel", text));
  return Fail(Sprintf("Unknown Level String: '%s', defaulting to NoLevel", text));
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
    case Level::NoLevel: return "";
    case Level::Disabled: return "disabled";
  }
  // Reached by numeric levels without an enumerator, such as 42, which ParseLevel accepts.
  return "";
}

void SetGlobalLevel(Level l) { g_level.store(static_cast<int>(l)); }
Level GlobalLevel() { return static_cast<Level>(g_level.load()); }

std::shared_ptr<Sink> MakeFdSink(int fd, bool owned) { return std::make_shared<FdSink>(fd, owned); }

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
    buf[n] = 0;
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The offset is in seconds: -12600 gives "-03:30", since 12600 / 3600 is 3 and 210 % 60 is 30.
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  }
  return buf;
}

// An entry is enabled when its level is at or above the process-wide
// threshold; the no-level threshold (6) and "disabled" drop everything
// from trace to panic.
Entry::Entry(const Logger* l, Level level) : logger_(l), level_(level) {
  int th = g_level.load(std::memory_order_relaxed);
  // With the threshold at Warn (2), Error (3) is written and Info (1) is not.
  write_ = static_cast<int>(level) >= th && th < static_cast<int>(Level::NoLevel);
  // Fatal and panic entries end the process even when the threshold drops them.
  if (!write_ && level != Level::Fatal && level != Level::Panic) {
    logger_ = nullptr;
    return;
  }
  // A dropped fatal or panic entry keeps logger_ but builds no text; Msg still reaches Emit, which
  // ends the process.
  if (!write_) return;
  buf_.reserve(256);
  buf_ += "{\"level\":";
  AppendJsonString(buf_, LevelName(level));
}

Entry::~Entry() {
  // A fatal or panic entry that was never sent still ends the process.
  if (logger_ && !sent_ && (level_ == Level::Fatal || level_ == Level::Panic)) Msg({});
}

void Entry::Key(std::string_view key) {
  // The level field is already in the buffer, so a comma is right before every later key.
  buf_ += ',';
  AppendJsonString(buf_, key);
  buf_ += ':';
}

Entry& Entry::Str(std::string_view key, std::string_view value) {
  if (!write_) return *this;
  Key(key);
  AppendJsonString(buf_, value);
  return *this;
}

Entry& Entry::Int(std::string_view key, int64_t value) {
  if (!write_) return *this;
  Key(key);
  buf_ += std::to_string(value);
  return *this;
}

Entry& Entry::Bool(std::string_view key, bool value) {
  if (!write_) return *this;
  Key(key);
  buf_ += value ? "true" : "false";
  return *this;
}

Entry& Entry::RawJson(std::string_view key, std::string_view json) {
  if (!write_) return *this;
  Key(key);
  // Copied unchecked: json must be one complete JSON value without line feeds, or the entry is no
  // longer one valid line.
  buf_ += json;
  return *this;
}

Entry& Entry::Err(const tv::Error& e) { return Err(e.Text()); }
Entry& Entry::Err(std::string_view text) { return Str("error", text); }

void Entry::Msg(std::string_view message) {
  if (sent_) return;
  // Set before Emit, which appends to buf_: a second Msg would otherwise extend a line that is
  // already closed.
  sent_ = true;
  if (!logger_) return;
  logger_->Emit(level_, buf_, message, write_);
}

Logger::Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

// The old sink is not closed here. It lives until its last holder lets go, so an Emit that has
// already loaded it can finish.
void Logger::SetSink(std::shared_ptr<Sink> sink) { sink_.store(std::move(sink)); }
std::shared_ptr<Sink> Logger::GetSink() const { return sink_.load(); }

void Logger::Emit(Level level, std::string& line, std::string_view message, bool write) const {
  // Loaded once, so that a swap during the call can neither destroy the sink in use nor make Close
  // hit a different one.
  auto sink = sink_.load();
  if (write) {
    line += ",\"time\":";
    AppendJsonString(line, Rfc3339Local(std::chrono::system_clock::now()));
    if (!message.empty()) {
      line += ",\"message\":";
      AppendJsonString(line, message);
    }
    line += "}\n";
    if (sink) sink->Write(line);
  }
  if (level == Level::Fatal) {
    if (sink) sink->Close();
    // _exit does not flush stdio buffers, so pending standard output has to be pushed out first.
    std::fflush(stdout);
    ::_exit(1);
  }
  if (level == Level::Panic) {
    std::string p = "panic: " + std::string(message) + "\n";
    (void)!::write(2, p.data(), p.size());
    ::_exit(2);
  }
}

const LoggerPtr& Default() {
  // Not owned, so closing this sink leaves standard error open.
  static const LoggerPtr logger = std::make_shared<Logger>(MakeFdSink(2, false));
  return logger;
}

}  // namespace tv::log
