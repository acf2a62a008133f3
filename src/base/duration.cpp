/*
 * Parses a duration as a run of number and unit pairs and adds them up in nanoseconds. Each pass
 * of the loop takes one pair off the front of the text, so units may repeat and come in any order.
 * The sum is kept unsigned and the sign applied at the end.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <limits>

#include "base/format.hpp"

namespace tv {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(Sprintf("time: invalid duration %q", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // 2^63 is the magnitude of the lowest int64, so only a negative total may reach it; the check
  // before the last return holds a positive one to 2^63 - 1.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    // The number: digits, optionally a fraction.
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (kMax - 1) / 10) overflow = true;
      whole = whole * 10 + uint64_t(s[i] - '0');
      ++i;
    }
    bool pre = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t st = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (frac <= (kMax - 1) / 10) {  // further digits are too small to matter
          frac = frac * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > st;
    }
    // ".5s" and "5.s" pass; a lone point or a bare unit does not.
    if (!pre && !post) return invalid();
    if (overflow) return invalid();
    s.remove_prefix(i);
    // The unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Fail(Sprintf("time: missing unit in duration %q", text));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return Fail(Sprintf("time: unknown unit %q in duration %q", unit, text));
    // Divides the limit instead of multiplying first, so whole * mult cannot wrap.
    if (whole > (kMax - 1) / mult) return invalid();
    uint64_t v = whole * mult;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, adding 1.8e12 ns to 3.6e12; anything below a nanosecond
      // is cut off.
      v += uint64_t(double(frac) * (double(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Negated while unsigned, so a total of 2^63 becomes the int64 minimum without signed overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t(0) - total));
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace tv
