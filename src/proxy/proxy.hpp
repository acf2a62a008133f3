// The proxy runner: the forward proxy and the health listener.
#pragma once
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "state/state.hpp"

namespace tv::proxy {

// The reserved single-label pseudo-host names by which local clients address
// the credential service, the global and the regional data centre.
inline constexpr std::string_view kVouchPseudoHost = "tolvane-vouch";
inline constexpr std::string_view kGdcPseudoHost = "tolvane-gdc";
inline constexpr std::string_view kRdcPseudoHost = "tolvane-rdc";

// Runs until the root context ends, then shuts both listeners down within
// 30 s. Set-up and listener failures are fatal.
boost::asio::awaitable<void> Run(Context::Ptr ctx, std::string addr, std::shared_ptr<const config::Config> cfg,
                                 bool proxyOnly, log::LoggerPtr logger, std::string healthPort,
                                 std::shared_ptr<state::State> st);

// Read access to the forward proxy's recent-error list (a snapshot taken
// under the proxy's lock).
class RecentErrors {
 public:
  virtual ~RecentErrors() = default;
  virtual std::vector<std::string> Snapshot() const = 0;
};

}  // namespace tv::proxy
