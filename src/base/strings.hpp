// Small text helpers for header values and host names (ASCII only).
#pragma once
#include <string>
#include <string_view>

namespace tv {

// ASCII lower case.
std::string Lower(std::string_view s);
// Without leading and trailing spaces and tabs.
std::string_view Trim(std::string_view s);

}  // namespace tv
