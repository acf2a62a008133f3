// Compact JSON as the agent writes it: keys in insertion order, no blanks,
// and "<", ">", "&" (and U+2028, U+2029) escaped so that documents can be
// embedded in HTML safely.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tv {
using Json = nlohmann::ordered_json;
std::string JsonDump(const Json& j);
// Escapes "<", ">", "&", U+2028 and U+2029 in already-serialised JSON; they
// only ever occur inside strings, so the result stays valid JSON.
std::string JsonHtmlEscape(std::string_view serialized);
}  // namespace tv

namespace tv {
// Appends s as a JSON string literal (quotes included); invalid UTF-8 bytes
// become U+FFFD. No HTML escaping: this is for log entries.
void AppendJsonString(std::string& out, std::string_view s);
}  // namespace tv
