// Feeds arbitrary bytes to the HTTP/1 parser, as a client or an upstream
// could send them, in reads of varying size, and to Beast's parser beside
// it: both must read the request or the answer alike.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "../tests/net/parser_reference.hpp"

using namespace tv::net;
using namespace tv::net::testing;

namespace {

template <bool IsRequest>
void Compare(std::string_view input, const std::vector<size_t>& cuts, bool skip, bool eof, size_t bodyChunk) {
  auto [want, got] = DriveBoth<IsRequest>(input, cuts, eof, skip, bodyChunk);
  if (!Agree(want, got, !cuts.empty())) {
    std::cerr << "message \"" << Escape(input) << "\"\n want " << want << "\n got  " << got << "\n";
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Five bytes of settings, then the message.
  if (size < 5) return 0;
  const bool skip = data[0] & 1;
  const bool eof = data[0] & 2;
  const bool request = data[0] & 8;
  const size_t bodyChunk = 1 + data[1] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 5), size - 5);
  std::vector<size_t> cuts;
  if (data[0] & 4) {
    for (int i = 2; i < 5; ++i) cuts.push_back(input.empty() ? 0 : data[i] * input.size() / 256);
    std::sort(cuts.begin(), cuts.end());
  }
  if (request) Compare<true>(input, cuts, skip, eof, bodyChunk);
  else Compare<false>(input, cuts, skip, eof, bodyChunk);
  return 0;
}
