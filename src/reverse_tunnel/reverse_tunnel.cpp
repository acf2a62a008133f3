// Placeholder until the tunnel set-up lands: waits for the root context.
#include "reverse_tunnel/reverse_tunnel.hpp"

#include "base/loops.hpp"

namespace tv::rt {
boost::asio::awaitable<void> StartReverseTunnels(Context::Ptr ctx, std::shared_ptr<state::State>, std::string,
                                                 config::Config, log::LoggerPtr) {
  TaskCount::Guard task;
  co_await ctx->Wait();
}
}  // namespace tv::rt
