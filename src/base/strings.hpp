// Small text helpers for header values, host names, ports and error texts
// (ASCII only).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tv {

// ASCII lower case.
std::string Lower(std::string_view s);
// Without leading and trailing spaces and tabs.
std::string_view Trim(std::string_view s);
// The first letter in lower case, as a system error's message reads inside
// one of our texts ("connect: connection refused").
std::string LowerFirst(std::string s);

// "host:port", with an IPv6 address in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
// A port number written in decimal digits only, 0 to 65535.
std::optional<uint16_t> ParsePort(std::string_view s);

// Whether c may stand in an HTTP token (a method or a header name). A table:
// header names are checked on every forwarded request and answer.
inline constexpr std::array<bool, 256> kHttpTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
inline bool IsHttpTokenChar(char c) { return kHttpTokenChars[static_cast<unsigned char>(c)]; }

// Standard base64 with padding.
std::string Base64Encode(std::string_view in);

}  // namespace tv
