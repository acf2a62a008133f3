// How integers and booleans are written on the command line and in the
// configuration file.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tv::config {

// 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBoolText(std::string_view s);
// An integer with an optional sign, 0x/0o/0b prefixes, a
// leading 0 for octal, underscores between digits. Errors read "parse error"
// or "value out of range".
Result<int64_t> ParseIntText(std::string_view s);

}  // namespace tv::config
