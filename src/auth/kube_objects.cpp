#include "auth/kube_objects.hpp"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/decode.hpp"

namespace tv::auth {

namespace {

// An instant as Unix seconds and the nanoseconds past them. The API's times
// are read in whole seconds first: a year up to 9999 fits, where the
// system clock's nanoseconds end in 2262.
struct Instant {
  int64_t secs = 0;
  int64_t nanos = 0;  // 0 to 999,999,999
};

// Reads "2006-01-02T15:04:05[.frac](Z|+hh:mm)".
std::optional<Instant> parseTime(const std::string& s) {
  std::tm tm{};
  const char* p = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!p) return std::nullopt;
  Instant t{static_cast<int64_t>(timegm(&tm)), 0};
  if (*p == '.') {
    ++p;
    int64_t frac = 0, scale = 1000000000;
    while (*p >= '0' && *p <= '9') {
      if (scale > 1) {
        scale /= 10;
        frac += (*p - '0') * scale;
      }
      ++p;
    }
    t.nanos = frac;
  }
  if (*p == 'Z' && p[1] == '\0') return t;
  int hh = 0, mm = 0;
  char sign = *p;
  if ((sign == '+' || sign == '-') && std::sscanf(p + 1, "%2d:%2d", &hh, &mm) == 2 && std::strlen(p) == 6) {
    int64_t off = int64_t{hh} * 3600 + int64_t{mm} * 60;
    t.secs += sign == '+' ? -off : off;
    return t;
  }
  return std::nullopt;
}

}  // namespace

const Json* JsonField(const Json& obj, const char* a, const char* b) {
  if (!obj.is_object() || !obj.contains(a) || !obj[a].is_object() || !obj[a].contains(b)) return nullptr;
  return &obj[a][b];
}

bool LeaseHeld(const Json& lease, std::chrono::system_clock::time_point now) {
  const Json* acquired = JsonField(lease, "spec", "acquireTime");
  const Json* duration = JsonField(lease, "spec", "leaseDurationSeconds");
  if (!acquired || !acquired->is_string()) return false;
  auto at = parseTime(acquired->get<std::string>());
  if (!at) return false;
  int64_t secs = duration && duration->is_number_integer() ? duration->get<int64_t>() : 0;
  // The end of the term, in seconds: a term past what a count of seconds
  // holds ends after any clock time, or before it.
  int64_t end = 0;
  if (__builtin_add_overflow(at->secs, secs, &end)) return secs > 0;
  const int64_t nowNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t nowSecs = nowNanos / 1000000000, nowFrac = nowNanos % 1000000000;
  if (nowFrac < 0) nowSecs -= 1, nowFrac += 1000000000;
  return end > nowSecs || (end == nowSecs && at->nanos > nowFrac);
}

Result<std::string> BundleFromSecret(const Json& secret) {
  const Json* data = JsonField(secret, "data", kBundleKey);
  if (!data || !data->is_string()) return std::string();
  return Base64Decode(data->get<std::string>());
}

}  // namespace tv::auth
