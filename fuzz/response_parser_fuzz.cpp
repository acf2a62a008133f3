// Feeds arbitrary bytes to the HTTP answer parser, as an upstream could
// send them, in reads of varying size, and to Beast's parser beside it:
// both must read the answer alike.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "../tests/net/parser_reference.hpp"

using namespace tv::net;
using namespace tv::net::testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Five bytes of settings, then the answer.
  if (size < 5) return 0;
  const bool skip = data[0] & 1;
  const bool eof = data[0] & 2;
  const size_t bodyChunk = 1 + data[1] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 5), size - 5);
  std::vector<size_t> cuts;
  if (data[0] & 4) {
    for (int i = 2; i < 5; ++i) cuts.push_back(input.empty() ? 0 : data[i] * input.size() / 256);
    std::sort(cuts.begin(), cuts.end());
  }
  BeastParser ref;
  ref.header_limit(1 << 20);
  ref.body_limit(boost::none);
  ref.skip(skip);
  ResponseParser ours;
  ours.header_limit(1 << 20);
  ours.body_limit(std::nullopt);
  ours.skip(skip);
  Outcome want = Drive(ref, input, cuts, eof, bodyChunk);
  Outcome got = Drive(ours, input, cuts, eof, bodyChunk);
  if (!Agree(want, got, !cuts.empty())) {
    std::cerr << "answer \"" << Escape(input) << "\"\n want " << want << "\n got  " << got << "\n";
    std::abort();
  }
  return 0;
}
