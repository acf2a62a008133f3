/*
 * Turns encoded text into values, or into an error that says where or why it failed. Base64Decode
 * maps characters to sextets through a table built at compile time and packs each group of four
 * into up to three bytes. ParseInt64 accumulates digits in unsigned arithmetic against a limit
 * chosen by the sign.
 */
#include "base/decode.hpp"

#include <array>
#include <limits>

#include "base/format.hpp"

namespace tv {

Result<std::string> Base64Decode(std::string_view src) {
  static constexpr auto kMap = [] {
    std::array<uint8_t, 256> m{};
    m.fill(0xff);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    return m;
  }();
  auto corrupt = [](size_t at) { return Fail(Sprintf("invalid base64 data at input byte %d", at)); };
  auto isNewline = [](char c) { return c == '\n' || c == '\r'; };

  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t q[4] = {0, 0, 0, 0};
    int len = 4;  // sextets in this quantum
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) {
          len = 0;
          end = true;
          break;
        }
        return corrupt(si - j);  // a quantum cut short without its padding
      }
      char in = src[si++];
      uint8_t v = kMap[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        q[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // Undoes the loop's step, so a line break takes no place in the group.
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: only after two or three sextets.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return corrupt(si);  // data after the padding
      len = j;
      end = true;
      break;
    }
    // For "QUI=" the sextets are 16, 20, 8 and a zero, giving 0x414200; len is 3, so only the
    // bytes "AB" are written.
    uint32_t val = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    if (len >= 2) out.push_back(static_cast<char>(val >> 16));
    if (len >= 3) out.push_back(static_cast<char>(val >> 8));
    if (len >= 4) out.push_back(static_cast<char>(val));
    if (end) break;
  }
  return out;
}

Result<int64_t> ParseInt64(std::string_view s) {
  auto fail = [&](std::string_view why) { return Fail(Sprintf("parsing %q: %s", s, why)); };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("not a decimal integer");
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("not a decimal integer");
    // Scans on after an overflow, so a later stray character is reported as such rather than as
    // out of range.
    if (overflow) continue;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > limit without wrapping. With v at 922337203685477580 and the positive
    // limit, 7 still fits and 8 does not.
    if (v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return fail("out of range");
  // 2^63 does not fit in an int64 to be negated, so the minimum is returned directly.
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace tv
