// The tunnel client's own line log, separate from the agent's JSON log:
//
//   2026-12-15 09:45:36.123 [I] [zavo/client/service.cpp:88] [run-id] login to server success
//
// local time to the millisecond, a level tag, the source location of the
// logging statement, the logger's prefixes (each "[value] "), the message.
// Lines below the threshold (info by default) are never formatted.
//
// A Logger is shared by everything that works for one service; Spawn makes
// a child that adds prefixes of its own (a proxy adds "[name] ") while still
// following later changes of its parent's prefixes (a re-login replaces the
// run ID).
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.hpp"

namespace tv::zavo::xlog {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Process-wide threshold and output of the tunnel log (standard output by
// default). A test may divert the lines; the function gets whole lines.
void SetLevel(Level l);
Level GetLevel();
void SetOutput(std::function<void(std::string_view line)> out);  // null: standard output
inline bool Enabled(Level l) { return l >= GetLevel(); }

// A format text that remembers where it was written.
struct Fmt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Fmt(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  using Ptr = std::shared_ptr<Logger>;
  static Ptr New();
  // A child that shows the parent's prefixes first, then its own.
  Ptr Spawn();

  // Adds the prefix, or replaces the value of the prefix with that name.
  void SetPrefix(const std::string& name, const std::string& value);
  // "[v1] [v2] " for the prefixes of the chain.
  std::string Prefix() const;

  void Log(Level l, std::source_location loc, std::string_view message);

  template <class... A>
  void Tracef(Fmt f, const A&... a) { Logf(Level::Trace, f, a...); }
  template <class... A>
  void Debugf(Fmt f, const A&... a) { Logf(Level::Debug, f, a...); }
  template <class... A>
  void Infof(Fmt f, const A&... a) { Logf(Level::Info, f, a...); }
  template <class... A>
  void Warnf(Fmt f, const A&... a) { Logf(Level::Warn, f, a...); }
  template <class... A>
  void Errorf(Fmt f, const A&... a) { Logf(Level::Error, f, a...); }

 private:
  template <class... A>
  void Logf(Level l, const Fmt& f, const A&... a) {
    if (!Enabled(l)) return;
    Log(l, f.loc, Sprintf(f.text, a...));
  }
  Logger() = default;
  Ptr parent_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> prefixes_;
};

// A logger for code that was handed none (no prefixes).
const Logger::Ptr& Default();

}  // namespace tv::zavo::xlog
