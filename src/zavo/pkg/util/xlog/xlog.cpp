/*
 * Builds one text line per log call and hands it whole to a single output. Log gathers the time
 * and the prefixes first and takes g_out_mu just for the output, so lines from several threads do
 * not mix. Prefixes are read through the parent at each call, which is how a child follows its
 * parent's later changes.
 */
#include "zavo/pkg/util/xlog/xlog.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "base/error.hpp"

namespace tv::zavo::xlog {

namespace {

std::atomic<Level> g_level{Level::Info};
std::mutex g_out_mu;
std::function<void(std::string_view)> g_out;  // guarded by g_out_mu

// write may accept part of the line, so the loop sends the rest; an interrupted call is repeated,
// and another error drops what remains.
void WriteStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Indexed by the numeric value of Level, so the order must match the enum.
constexpr std::string_view kTags[] = {"[T]", "[D]", "[I]", "[W]", "[E]"};

// "2006-01-02 15:04:05.000" in local time.
std::string LocalTime() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];  // room for any int in every field
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

void SetLevel(Level l) { g_level = l; }
Level GetLevel() { return g_level; }

void SetOutput(std::function<void(std::string_view)> out) {
  std::lock_guard lk(g_out_mu);
  g_out = std::move(out);
}

Logger::Ptr Logger::New() { return Ptr(new Logger()); }

Logger::Ptr Logger::Spawn() {
  Ptr child(new Logger());
  child->parent_ = shared_from_this();
  return child;
}

void Logger::SetPrefix(const std::string& name, const std::string& value) {
  std::lock_guard lk(mu_);
  for (auto& [n, v] : prefixes_) {
    if (n == name) {
      v = value;
      return;
    }
  }
  prefixes_.emplace_back(name, value);
}

std::string Logger::Prefix() const {
  // The parent's lock is released again before this logger's own is taken, so walking the chain
  // holds one lock at a time.
  std::string out = parent_ ? parent_->Prefix() : std::string();
  std::lock_guard lk(mu_);
  for (const auto& [n, v] : prefixes_) {
    out += '[';
    out += v;
    out += "] ";
  }
  return out;
}

void Logger::Log(Level l, std::source_location loc, std::string_view message) {
  if (!Enabled(l)) return;
  std::string line = LocalTime();
  line += ' ';
  line += kTags[static_cast<int>(l)];
  line += " [";
  line += ShortFileName(loc.file_name());
  line += ':';
  line += std::to_string(loc.line());
  line += "] ";
  line += Prefix();
  line += message;
  line += '\n';
  std::lock_guard lk(g_out_mu);
  // g_out runs with g_out_mu held, so it must not log an enabled line or call SetOutput itself.
  if (g_out) g_out(line);
  else WriteStdout(line);
}

const Logger::Ptr& Default() {
  static const Logger::Ptr l = Logger::New();
  return l;
}

}  // namespace tv::zavo::xlog
