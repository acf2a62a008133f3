// The reverse-tunnel starter.
#pragma once
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "state/state.hpp"

namespace tv::rt {

// Decides whether tunnels run and keeps one tunnel client running until the
// root context ends.
boost::asio::awaitable<void> StartReverseTunnels(Context::Ptr ctx, std::shared_ptr<state::State> st,
                                                 std::string healthPort, config::Config cfg,
                                                 log::LoggerPtr logger);

}  // namespace tv::rt
