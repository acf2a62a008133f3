/*
 * Checks how two Kubernetes objects are read: whether a Lease is still held at a given moment, and
 * which bundle a Secret contains. The objects are built in place as Json, so no API server is
 * involved.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/kube_objects.hpp"

namespace tv::auth {
namespace {

using namespace std::chrono_literals;

// Whether a Lease read from the API is held, for any acquire time and term
// the server sends: times beyond the clock's range (2262) are compared
// without overflowing (before, they overflowed the nanosecond clock).
TEST(LeaseHeldTest, ComparesTheTermWithNow) {
  // A fixed moment, so that cases can sit exactly on the boundary.
  const auto now = std::chrono::system_clock::from_time_t(1797580800);  // 2026-12-18T08:00:00Z
  auto lease = [](Json acquire, Json duration) {
    return Json{{"spec", {{"acquireTime", acquire}, {"leaseDurationSeconds", duration}}}};
  };
  struct Case {
    const char* name;
    Json lease;
    bool want;
  };
  // A Lease is held while acquire time plus term is later than now. Taken at 07:59:00 for 60 s it
  // ends at 08:00:00, which is now, so it is free; one microsecond later it is held. Offsets are
  // applied first: 08:59:30+01:00 is 07:59:30Z.
  const Case cases[] = {
      {"running", lease("2026-12-18T07:59:30Z", 60), true},
      {"lapsed", lease("2026-12-18T07:58:00Z", 60), false},
      {"ends now", lease("2026-12-18T07:59:00Z", 60), false},
      {"fraction past now", lease("2026-12-18T07:59:00.000001Z", 60), true},
      {"offset east", lease("2026-12-18T08:59:30+01:00", 60), true},
      {"offset west", lease("2026-12-18T06:58:00-01:00", 60), false},
      {"no duration", lease("2026-12-18T08:00:01Z", nullptr), true},
      {"unreadable time", lease("yesterday", 60), false},
      {"time not text", lease(17, 60), false},
      {"year 9999", lease("9999-12-31T23:59:59Z", 60), true},
      {"year 1", lease("0001-01-01T00:00:00Z", 60), false},
      {"huge term", lease("2026-12-18T07:00:00Z", INT64_MAX), true},
      {"huge negative term", lease("2026-12-18T07:00:00Z", INT64_MIN), false},
      {"year 9999, negative term", lease("9999-12-31T23:59:59Z", INT64_MIN), false},
      {"no spec", Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(LeaseHeld(c.lease, now), c.want) << c.name;
}

TEST(BundleFromSecretTest, ReadsTheData) {
  EXPECT_EQ(*BundleFromSecret(Json{{"data", {{kBundleKey, "YnVuZGxl"}}}}), "bundle");
  // A missing key or a value that is not text gives an empty bundle, not an error; only
  // undecodable text fails.
  EXPECT_EQ(*BundleFromSecret(Json{{"data", {{"other", "YQ=="}}}}), "");
  EXPECT_EQ(*BundleFromSecret(Json{{"data", {{kBundleKey, 5}}}}), "");
  EXPECT_FALSE(BundleFromSecret(Json{{"data", {{kBundleKey, "!"}}}}));
}

}  // namespace
}  // namespace tv::auth
