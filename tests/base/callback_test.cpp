#include "base/callback.hpp"

#include <functional>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace tv {
namespace {

// Small captures live inside the callback, large ones on the heap; either
// way moves keep the one copy alive, and the last owner releases it once.
TEST(CallbackTest, MovesCallsAndReleasesItsCaptureOnce) {
  auto token = std::make_shared<int>(0);
  struct Large {
    std::shared_ptr<int> token;
    char padding[64] = {};
    void operator()() { ++*token; }
  };
  {
    Callback small([token] { ++*token; });
    Callback large(Large{token});
    EXPECT_EQ(token.use_count(), 3);

    Callback movedSmall(std::move(small));
    Callback movedLarge;
    movedLarge = std::move(large);
    EXPECT_FALSE(small);  // NOLINT(bugprone-use-after-move): a moved-from callback is empty
    EXPECT_FALSE(large);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(token.use_count(), 3);

    movedSmall();
    movedLarge();
    EXPECT_EQ(*token, 2);

    movedSmall = std::move(movedLarge);  // drops the small capture, keeps the large
    EXPECT_EQ(token.use_count(), 2);
    movedSmall();
    EXPECT_EQ(*token, 3);

    std::function<void()> f = [token] { ++*token; };
    Callback fromFunction(f);
    fromFunction();
    EXPECT_EQ(*token, 4);
  }
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace tv
