/*
 * Tries the queue directly and falls back to a detached coroutine when it is full.
 */
#include "zavo/pkg/transport/transporter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tv::zavo::transport {

Status MessageTransporter::Send(msg::Message m) {
  // Passes a copy, as m is still needed for the fallback.
  auto st = sender_->TrySend(m);
  if (st || st.error().Is(ErrorKind::EndOfStream)) return st;
  // Queue full: wait for room without holding up the caller.
  boost::asio::co_spawn(
      sender_->Executor(),
      [s = sender_, m = std::move(m)]() mutable -> boost::asio::awaitable<void> { (void)co_await s->Send(std::move(m)); },
      boost::asio::detached);
  // Success covers the hand-over only; the coroutine discards its own result.
  return {};
}

void MessageTransporter::DispatchWithType(msg::Message, const std::string&) {}

}  // namespace tv::zavo::transport
