#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace tv {
namespace {

TEST(StringsTest, ParsePortTakesDecimalDigitsUpTo65535Only) {
  struct Case {
    std::string_view in;
    std::optional<uint16_t> want;
  };
  const Case cases[] = {
      {"0", 0},         {"80", 80},          {"65535", 65535},    {"00443", 443},      {"65536", std::nullopt},
      {"", std::nullopt}, {"123456", std::nullopt}, {"+80", std::nullopt}, {"8o", std::nullopt}, {" 80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.in), c.want) << c.in;
}

TEST(StringsTest, HttpTokenCharsAreExactlyTheTcharsOfHttp) {
  // tchar: "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" /
  // "_" / "`" / "|" / "~" / DIGIT / ALPHA; nothing else, no byte above 127.
  const std::string_view symbols = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    bool want = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                symbols.find(c) != std::string_view::npos;
    EXPECT_EQ(IsHttpTokenChar(c), want) << "byte " << b;
  }
}

TEST(StringsTest, Base64EncodeKeepsEveryByteAndPads) {
  // The RFC 4648 test vectors, and bytes that need all 64 letters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
      {std::string("u:p\0w", 5), "dTpwAHc="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want) << in;
}

TEST(StringsTest, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("example.test", "80"), "example.test:80");
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(LowerFirst("Connection refused"), "connection refused");
}

}  // namespace
}  // namespace tv
