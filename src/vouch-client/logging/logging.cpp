/*
 * Formats log entries as single lines of key=value text and owns the process-wide logger that
 * writes them to standard error.
 */
#include "vouch-client/logging/logging.hpp"

#include <ctime>

namespace tv::vouch::logging {

// An empty value never enters the loop and comes back unquoted, leaving "key=" in the line.
std::string QuoteValue(std::string_view v) {
  for (char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return Quote(v);
  }
  return std::string(v);
}

std::string KvLogger::Format(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                             const std::vector<std::pair<std::string, std::string>>& kv) {
  static constexpr std::string_view kNames[] = {"debug", "info", "warn", "error"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Only the part within the second is kept, and the format below pads it to three digits: 7 ms
  // gives ".007".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char buf[48];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", int(ms));
  std::string line = "time=" + QuoteValue(buf);
  line += " level=";
  // The level's number is the index, so kNames must follow the order of Level.
  line += kNames[int(l)];
  line += " msg=" + QuoteValue(msg);
  for (const auto& [k, v] : kv) line += " " + k + "=" + QuoteValue(v);
  line += '\n';
  return line;
}

KvLogger& Logger() {
  static KvLogger logger(log::MakeFdSink(2, false));
  return logger;
}

}  // namespace tv::vouch::logging
