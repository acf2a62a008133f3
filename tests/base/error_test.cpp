/*
 * Checks the text an Error renders, the lookup of its kind through wraps, and the shortening of
 * function signatures. A wrap renders its message, a location line and then its cause, down to the
 * root. Locations hold line numbers that move with edits, so those tests compare prefixes and
 * fragments.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace tv {
namespace {

// Gives WithLocation a member function to be called from, so that the recorded name has to come
// out as Loader.Fail, without the namespaces.
struct Loader {
  Error Fail() { return Error::WithLocation("inner"); }
};

TEST(ErrorTest, PlainErrorIsItsMessage) {
  EXPECT_EQ(Error::New("token has too few fields: 2").Text(), "token has too few fields: 2");
}

TEST(ErrorTest, WrapRendersLocationAndCause) {
  Error plain = Error::New("illegal base64 data at input byte 4");
  Error w = Error::Wrap(plain, "Problem decoding hostname from the Token: abc");
  std::string t = w.Text();
  EXPECT_TRUE(t.starts_with("Problem decoding hostname from the Token: abc\n --- at "));
  EXPECT_NE(t.find("base/error_test.cpp:"), std::string::npos) << t;
  // GoogleTest turns each TEST into a class named suite_test_Test whose body is TestBody, so
  // renaming this test changes the expected text.
  EXPECT_NE(t.find("(ErrorTest_WrapRendersLocationAndCause_Test.TestBody) ---\nCaused by: illegal base64"),
            std::string::npos)
      << t;
}

TEST(ErrorTest, EmptyWrapAddsOnlyItsLocation) {
  Error inner = Error::Wrap(Error::New("root"), "middle");
  Error outer = Error::Wrap(Error::Wrap(inner, ""), "");
  // The full text is " --- at ...", "\n --- at ...", "\nCaused by: middle\n --- at ..." and
  // "\nCaused by: root", in that order.
  std::string t = outer.Text();
  // The outer empty message starts with the location line; the inner empty
  // wrap adds its location line without "Caused by: ".
  ASSERT_TRUE(t.starts_with(" --- at ")) << t;
  auto second = t.find("\n --- at ");
  ASSERT_NE(second, std::string::npos) << t;
  EXPECT_NE(t.find("\nCaused by: middle\n --- at "), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("\nCaused by: root")) << t;
}

TEST(ErrorTest, MessageEndingInNewlineIsNotDoubled) {
  std::string t = Error::Wrap(Error::New("x"), "line\n").Text();
  EXPECT_TRUE(t.starts_with("line\n --- at ")) << t;
}

TEST(ErrorTest, KindIsFoundThroughWraps) {
  Error e = Error::Wrap(Error::New("gone", ErrorKind::NotFound), "lookup");
  EXPECT_TRUE(e.Is(ErrorKind::NotFound));
  EXPECT_EQ(Loader().Fail().Text().find("(Loader.Fail)") != std::string::npos, true);
}

TEST(ErrorTest, ShortFunctionNames) {
  struct Case { const char* sig; const char* want; };
  // Return types and parameters carry their own "::", spaces and angle brackets, so the function
  // name has to be found among them. One enclosing scope is kept, be it a class or a namespace,
  // and template arguments go: Y<int> becomes Y.
  const Case cases[] = {
      {"tv::Result<std::__cxx11::basic_string<char> > tv::vouch::ClientArguments::GetBaseMTLSURL() const",
       "ClientArguments.GetBaseMTLSURL"},
      {"void tv::proxy::Proxy::ServeHTTP(Writer&, Request&)", "Proxy.ServeHTTP"},
      {"int main(int, char**)", "main"},
      {"boost::asio::awaitable<void> tv::rt::StartReverseTunnels(std::shared_ptr<tv::Context>)",
       "rt.StartReverseTunnels"},
      {"auto tv::X::Y<int>::operator()(int) const", "Y.operator()"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortFunctionName(c.sig), c.want) << c.sig;
}

}  // namespace
}  // namespace tv
