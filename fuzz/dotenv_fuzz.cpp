// Feeds arbitrary text to the dot-env token file's reader, as the bootstrap
// reads the file (GetValueFromDotEnv reads it whole, then this): the value
// of the last line that begins with the key.
#include <cstdlib>

#include "bootstrap/bootstrap.hpp"

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {bootstrap::kTokenEnvKey, std::string_view("A"), std::string_view()}) {
    std::string v = bootstrap::ValueFromDotEnv(key, text);
    // A value is a piece of one line of the text, taken after a "=".
    if (v.find('\n') != std::string::npos || text.find(v) == std::string_view::npos) std::abort();
    if (!v.empty() && text.find("=" + v) == std::string_view::npos) std::abort();
  }
  return 0;
}
