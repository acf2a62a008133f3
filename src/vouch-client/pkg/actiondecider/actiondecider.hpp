// The register/renew decision: register without a usable certificate or
// after it expired, renew once half its validity has passed.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "vouch-client/pkg/utils/client_arguments.hpp"
#include "vouch-client/pkg/utils/tls.hpp"

namespace tv::vouch::actiondecider {

struct Decision {
  bool renewNow = false;
  bool registerNow = false;
};

class ActionDecider {
 public:
  virtual ~ActionDecider() = default;
  virtual Decision ActionToTake(const ClientArguments& args) = 0;
};

class App : public ActionDecider {
 public:
  explicit App(std::shared_ptr<TLS> tls) : tls(std::move(tls)) {}
  Decision ActionToTake(const ClientArguments& args) override;

 private:
  std::shared_ptr<TLS> tls;
};

// The rule for a leaf certificate that was read: register once it has
// expired, renew once half its validity has passed.
Decision Decide(const Certificate& leaf);

// The system clock, or TEST_CURRENT_TIME when it is set and reads as
// "Mar 5/2025 14:30" (UTC).
std::chrono::system_clock::time_point Now();
std::optional<std::chrono::system_clock::time_point> ParseTestTime(std::string_view text);

}  // namespace tv::vouch::actiondecider
