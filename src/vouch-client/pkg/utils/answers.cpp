// Reading the credential service's answers: a text field of a JSON answer,
// and the wait an answer asks for before the next attempt.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "vouch-client/pkg/utils/http_client.hpp"
#include "vouch-client/pkg/utils/lookups.hpp"

namespace tv::vouch {

using namespace std::chrono_literals;

namespace {

// Unix seconds of an HTTP date (year up to 9999).
std::optional<int64_t> parseHttpDate(const std::string& v) {
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(v.c_str(), f, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

// The longest wait an answer can ask for: the bound of the seconds form
// applies to a date too.
constexpr long long kMaxRetryAfterSeconds = 1000000000LL;

}  // namespace

std::optional<std::string> DecodeAnswerField(const std::string& body, const char* key) {
  try {
    auto j = Json::parse(body);
    if (j.is_null()) return std::string();
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::chrono::nanoseconds Backoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max, int64_t attempt,
                                 const net::Response* resp, std::chrono::system_clock::time_point now) {
  if (resp && (resp->StatusCode == 429 || resp->StatusCode == 503)) {
    auto it = resp->Header.find("Retry-After");
    if (it != resp->Header.end()) {
      std::string v(it->value());
      char* end = nullptr;
      errno = 0;
      long long secs = std::strtoll(v.c_str(), &end, 10);
      if (!v.empty() && end && *end == '\0' && errno == 0 && secs >= 0) {
        if (secs > kMaxRetryAfterSeconds) secs = kMaxRetryAfterSeconds;
        return std::chrono::seconds(secs);
      }
      if (auto when = parseHttpDate(v)) {
        // In whole seconds first: the date may lie beyond what the clock's
        // nanoseconds hold.
        auto nowSecs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
        int64_t ahead = *when - nowSecs.count();
        if (ahead <= 0) return 0ns;
        if (ahead > kMaxRetryAfterSeconds) return std::chrono::seconds(kMaxRetryAfterSeconds);
        return std::chrono::seconds(ahead) - (now.time_since_epoch() - nowSecs);
      }
    }
  }
  if (min <= 0ns) return 0ns;
  if (attempt >= 62) return max;
  long double mult = static_cast<long double>(min.count()) * static_cast<long double>(1LL << attempt);
  if (mult > static_cast<long double>(max.count())) return max;
  return std::chrono::nanoseconds(static_cast<int64_t>(mult));
}

}  // namespace tv::vouch
