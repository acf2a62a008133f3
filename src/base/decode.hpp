// Reading what outside text encodes: base64 and decimal integers, with errors
// that name what was wrong.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tv {

// Standard base64 with mandatory padding. Line breaks are skipped; any other
// character outside the alphabet, missing or misplaced padding and data after
// the padding are errors naming the offset of the offending input byte.
Result<std::string> Base64Decode(std::string_view in);

// A decimal integer with an optional sign, the whole text, within int64
// ("parsing \"x\": not a decimal integer", "parsing \"...\": out of range").
Result<int64_t> ParseInt64(std::string_view s);

}  // namespace tv
