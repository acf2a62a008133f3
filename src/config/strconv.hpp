// Go's texts for integers and booleans, shared by the command line and the
// configuration file.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tv::config {

// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseGoBool(std::string_view s);
// Go's strconv.ParseInt with base 0: optional sign, 0x/0o/0b prefixes, a
// leading 0 for octal, underscores between digits. Errors read "parse error"
// or "value out of range".
Result<int64_t> ParseGoInt(std::string_view s);

}  // namespace tv::config
