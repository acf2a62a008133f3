// Duration texts: decimal numbers with optional fractions, each followed by
// a unit among ns, us (or µs), ms, s, m and h, with an optional sign
// ("90s", "1h30m", "-1.5h"). A lone "0" is zero.
#pragma once
#include <chrono>
#include <string_view>

#include "base/error.hpp"

namespace tv {
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
}  // namespace tv
