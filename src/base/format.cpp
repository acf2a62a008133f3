/*
 * Builds text for messages: quoted strings, durations and printf-style formatting. SprintfArgs
 * walks the format once, taking the next argument for each verb, and hands strings under a q verb
 * to Quote, which decodes UTF-8 rune by rune and escapes what would not print. A mismatch in
 * number between verbs and arguments is written into the result instead of being returned as an
 * error.
 */
#include "base/format.hpp"

#include <cstdio>

namespace tv {
namespace {

// Decodes one UTF-8 rune at s[i]; returns the rune and its width, or
// (-1, 1) for an invalid byte.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int n = 0;
  int32_t r = 0;
  int32_t min = 0;
  // min is the smallest rune that needs n bytes, used below to refuse overlong forms such as C0
  // 80. For C3 A9, r starts at 3 and ends as 3 << 6 | 0x29, which is 0xE9.
  if ((b0 & 0xE0) == 0xC0) { n = 2; r = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; r = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; r = b0 & 0x07; min = 0x10000; }
  else return {-1, 1};
  // A sequence cut off by the end of the text counts as one invalid byte, so the caller resumes at
  // the next.
  if (i + n > s.size()) return {-1, 1};
  for (int k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// An approximation of unicode.IsPrint good for the texts the agent quotes:
// control characters, the C1 range, soft hyphen, separators other than the
// ASCII space, surrogates and non-characters are not printable.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      r == 0x205F || r == 0x3000 || r == 0xFEFF)
    return false;
  // Catches the last two code points of a plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// Writes the lowest nibbles of v, as many as digits says, highest first and zero-padded: 10 with
// two digits gives 0a.
void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  out += prefix;
  for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s, i);
    if (r < 0) {
      // The raw byte is kept as an escape, so 0xFF shows as \xff and no input is refused.
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrint(r)) out.append(s.substr(i, w));
        else if (r < 0x20 || r == 0x7F) AppendHex(out, "\\x", r, 2);
        else if (r < 0x10000) AppendHex(out, "\\u", r, 4);
        else AppendHex(out, "\\U", r, 8);
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // "1h2m3.5s", "1.5ms", "0s": the largest units first, the last with a fraction.
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating as unsigned also works for the int64 minimum, whose magnitude does not fit in int64.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  auto frac = [](uint64_t v, int prec, std::string& digits) {
    // Writes the fraction of v with prec digits, dropping trailing zeros.
    std::string f;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = int(v % 10);
      // Digits come lowest first, so zeros are skipped until the first non-zero one and kept after
      // it: 1050000 with prec 6 gives ".05" and returns 1.
      print = print || digit != 0;
      if (print) f.insert(f.begin(), char('0' + digit));
      v /= 10;
    }
    if (print) digits = "." + f;
    return v;
  };
  std::string out;
  if (u < 1000000000ULL) {
    std::string fr;
    const char* unit;
    int prec;
    if (u < 1000ULL) { return (neg ? "-" : "") + std::to_string(u) + "ns"; }
    else if (u < 1000000ULL) { prec = 3; unit = "µs"; }
    else { prec = 6; unit = "ms"; }
    uint64_t whole = frac(u, prec, fr);
    return (neg ? "-" : "") + std::to_string(whole) + fr + unit;
  }
  std::string fr;
  // 3723500000000 ns gives 3723 seconds and ".5", built up as "3.5s", "2m3.5s" and "1h2m3.5s".
  uint64_t secs = frac(u, 9, fr);
  std::string s = std::to_string(secs % 60) + fr + "s";
  uint64_t mins = secs / 60;
  // Smaller units stay even at zero, so one hour is "1h0m0s".
  if (mins > 0) {
    s = std::to_string(mins % 60) + "m" + s;
    uint64_t hours = mins / 60;
    if (hours > 0) s = std::to_string(hours) + "h" + s;
  }
  return (neg ? "-" : "") + s;
}

std::string SprintfArgs(std::string_view format, const FmtArg* const* args, size_t n) {
  std::string out;
  out.reserve(format.size() + 16 * n);
  size_t argi = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') { out += c; continue; }
    if (++i >= format.size()) { out += "%!(NOVERB)"; break; }
    bool sharp = false;
    if (format[i] == '#') { sharp = true; if (++i >= format.size()) { out += "%!(NOVERB)"; break; } }
    // A verb is a single character: widths and precisions are not parsed.
    char verb = format[i];
    if (verb == '%') { out += '%'; continue; }
    // The scan goes on after a missing argument: "%d" without arguments gives "%!d(MISSING)".
    if (argi >= n) { out += "%!"; out += verb; out += "(MISSING)"; continue; }
    const FmtArg& a = *args[argi++];
    // The argument's own type picks the rendering; the verb matters only for q and x, so %d with a
    // string prints the string.
    switch (a.type()) {
      case FmtArg::Type::Str:
        if (verb == 'q') out += Quote(a.str());
        else if (verb == 'x') { for (unsigned char ch : a.str()) AppendHex(out, "", ch, 2); }
        else out += a.str();
        break;
      case FmtArg::Type::Nil:
        out += "<nil>";
        break;
      case FmtArg::Type::Bool:
        out += a.i() ? "true" : "false";
        break;
      case FmtArg::Type::Int:
        if (verb == 'x') {
          char buf[32];
          std::snprintf(buf, sizeof buf, a.i() < 0 ? "-%llx" : "%llx",
                        static_cast<unsigned long long>(a.i() < 0 ? -a.i() : a.i()));
          out += buf;
        } else if (verb == 'q') {
          out += Quote(std::string(1, char(a.i())));
        } else {
          out += std::to_string(a.i());
        }
        break;
      case FmtArg::Type::Uint:
        if (verb == 'x') {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a.u()));
          out += buf;
        } else {
          out += std::to_string(a.u());
        }
        break;
      case FmtArg::Type::Float: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", a.f());
        out += buf;
        break;
      }
    }
    (void)sharp;
  }
  // Arguments left over are listed at the end, strings as text and others as "?": "x" given "a"
  // and 5 becomes "x%!(EXTRA a, ?)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      out += args[k]->type() == FmtArg::Type::Str ? std::string(args[k]->str()) : "?";
    }
    out += ")";
  }
  return out;
}

}  // namespace tv
