/*
 * Chooses what to do about the client certificate from its validity period and the current time.
 * App::ActionToTake loads the leaf and handles the cases where there is none; Decide then compares
 * its dates with Now, which an environment variable can replace by a fixed time.
 */
#include "vouch-client/pkg/actiondecider/actiondecider.hpp"

#include <time.h>

#include <array>
#include <cstdlib>

#include "base/format.hpp"
#include "vouch-client/logging/logging.hpp"

namespace tv::vouch::actiondecider {
namespace {

// Accepts ASCII digits only and writes *out only on success. The callers allow at most four
// digits, so v cannot overflow.
bool digits(std::string_view s, size_t min, size_t max, int* out) {
  if (s.size() < min || s.size() > max) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Reads texts like "Mar 5/2024 14:07" as UTC. After the month, rest is "5/2024 14:07" with the
// slash at 1, the space at 6 and the colon at 9, which yields day 5, year 2024, hour 14 and minute
// 07.
std::optional<std::chrono::system_clock::time_point> ParseTestTime(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() < 4 || text[3] != ' ') return std::nullopt;
  int month = -1;
  // Month names match without regard to case, as the time parser they
  // mimic does.
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  for (size_t i = 0; i < kMonths.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < 3; ++k) same = same && lower(text[k]) == lower(kMonths[i][k]);
    if (same) month = static_cast<int>(i);
  }
  if (month < 0) return std::nullopt;
  std::string_view rest = text.substr(4);
  size_t slash = rest.find('/');
  size_t space = rest.find(' ');
  // The slash must precede the space, or the unsigned length of the year piece below would wrap
  // around.
  if (slash == std::string_view::npos || space == std::string_view::npos || space < slash) return std::nullopt;
  size_t colon = rest.find(':', space);
  if (colon == std::string_view::npos) return std::nullopt;
  int day = 0, year = 0, hour = 0, minute = 0;
  if (!digits(rest.substr(0, slash), 1, 2, &day) || !digits(rest.substr(slash + 1, space - slash - 1), 4, 4, &year) ||
      !digits(rest.substr(space + 1, colon - space - 1), 1, 2, &hour) || !digits(rest.substr(colon + 1), 2, 2, &minute)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects days the month does not have, such as Feb 30.
  if (!ymd.ok() || hour > 23 || minute > 59) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

// The variable is read on every call. A value that does not parse is ignored without a message and
// the system clock is used.
std::chrono::system_clock::time_point Now() {
  if (const char* v = std::getenv("TEST_CURRENT_TIME")) {
    if (auto t = ParseTestTime(v)) return *t;
  }
  return std::chrono::system_clock::now();
}

// No path, a failed load and an empty leaf all end in the decision to register; only the last two
// are logged.
Decision App::ActionToTake(const ClientArguments& args) {
  if (args.CurrentCertificatePath.empty()) return {false, true};
  auto leaf = tls->GetLeafCertificate(args);
  if (!leaf) {
    logging::Logger().Error(
        Sprintf("Problem loading current certificate. Will try to register.\n%s", leaf.error().Text()));
    return {false, true};
  }
  if (leaf->Empty()) {
    logging::Logger().Error(
        "Loading the certificate did not have an error but the certificate is empty. Will try to register");
    return {false, true};
  }
  return Decide(*leaf);
}

// Expiry is tested first because an expired certificate is also past its halfway point. For one
// valid from 1 to 31 March, halfway is 16 March: on the 10th neither flag is set, on the 20th the
// first, and on 2 April the second, which asks for registration.
Decision Decide(const Certificate& leaf) {
  if (leaf.NotAfter() < Now()) return {false, true};
  auto halfway = leaf.NotBefore() + (leaf.NotAfter() - leaf.NotBefore()) / 2;
  if (halfway < Now()) return {true, false};
  return {false, false};
}

}  // namespace tv::vouch::actiondecider
