// Placeholder until the forward proxy lands: waits for the root context.
#include "proxy/proxy.hpp"

namespace tv::proxy {
boost::asio::awaitable<void> Run(Context::Ptr ctx, std::string, std::shared_ptr<const config::Config>, bool,
                                 log::LoggerPtr, std::string, std::shared_ptr<state::State>) {
  co_await ctx->Wait();
}
}  // namespace tv::proxy
