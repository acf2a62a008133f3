/*
 * Produces JSON text in two separate ways. A whole document goes through the library's dump and
 * then a pass over the finished text that escapes HTML-sensitive characters; a single string is
 * appended straight to the caller's buffer as a literal.
 */
#include "base/json.hpp"

#include <nlohmann/json.hpp>

namespace tv {

std::string JsonHtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 is the bytes E2 80 A8: this skips two of them and the loop's own step the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string JsonDump(const Json& j) {
  return JsonHtmlEscape(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace tv

namespace tv {
void AppendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') { out += "\\\""; continue; }
    if (c == '\\') { out += "\\\\"; continue; }
    if (c < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += "\\u00"; out += hex[c >> 4]; out += hex[c & 0xF];
      }
      continue;
    }
    if (c < 0x80) { out += char(c); continue; }
    // Validate the UTF-8 sequence; copy it whole or replace the byte.
    int n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // C0 and C1 could only start overlong forms of ASCII characters.
    if (ok && n == 2 && c < 0xC2) ok = false;
    // A bad sequence costs one byte at a time: a string ending in E2 82 gets two replacement
    // characters.
    if (ok) { out.append(s.substr(i, n)); i += n - 1; }
    else out += "\xEF\xBF\xBD";
  }
  out += '"';
}
}  // namespace tv
