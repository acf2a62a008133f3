#include "config/scalars.hpp"

#include <limits>

namespace tv::config {

Result<bool> ParseBoolText(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Fail("parse error");
}

namespace {

char Lower(char c) { return char(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<int64_t> ParseIntText(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return Fail("parse error");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Fail("parse error");
  }
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
    else if (s.size() >= 3 && Lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && Lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // The limit applies to the magnitude: -9223372036854775808 is valid.
  const uint64_t limit = neg ? uint64_t(1) << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool underscores = false, overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = unsigned(Lower(c) - 'a' + 10);
    } else {
      return Fail("parse error");
    }
    if (d >= base) return Fail("parse error");
    if (overflow) continue;
    if (v > (limit - d) / base) {
      overflow = true;
      continue;
    }
    v = v * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return Fail("parse error");
  if (overflow) return Fail("value out of range");
  return neg ? int64_t(0 - v) : int64_t(v);
}

}  // namespace tv::config
