// Feeds arbitrary bytes to the NTLM challenge parser, as a proxy could send
// them, and builds the authenticate message from whatever parses.
#include <cstdint>
#include <string_view>

#include "zavo/pkg/util/net/steps.hpp"

using namespace tv::zavo::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ch = ntlm::ParseChallenge(in);
  if (!ch) return 0;
  std::array<unsigned char, 8> cc{};
  auto msg = ntlm::AuthenticateMessage(*ch, "DOMAIN\\user", "password", cc, 0);
  if (msg.size() < 64) __builtin_trap();
  return 0;
}
