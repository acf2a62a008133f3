#include "zavo/pkg/msg/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tv::zavo::msg {

namespace asio = boost::asio;

Dispatcher::Dispatcher(MsgConn::Ptr conn, std::size_t sendQueue)
    : conn_(std::move(conn)), queue_(conn_->GetExecutor(), sendQueue), done_(tv::Context::WithCancel(tv::Context::Background())) {
  // The done signal closes the queue: the send loop stops and waiting
  // senders give up.
  done_->OnCancel([this] { queue_.close(); });
}

Dispatcher::Ptr Dispatcher::New(MsgConn::Ptr conn, std::size_t sendQueue) {
  return Ptr(new Dispatcher(std::move(conn), sendQueue));
}

Dispatcher::~Dispatcher() { done_->Cancel(); }

void Dispatcher::RegisterHandler(Type t, Handler h) { handlers_[t] = std::move(h); }

void Dispatcher::Run() {
  auto ex = conn_->GetExecutor();
  asio::co_spawn(ex, [self = shared_from_this()] { return self->sendLoop(); }, asio::detached);
  asio::co_spawn(ex, [self = shared_from_this()] { return self->readLoop(); }, asio::detached);
}

asio::awaitable<void> Dispatcher::sendLoop() {
  for (;;) {
    boost::system::error_code ec;
    Message m = co_await queue_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || done_->Done()) co_return;
    // A failed write is not fatal here: the read loop notices a broken
    // connection and raises the done signal.
    (void)co_await conn_->WriteMsg(m);
  }
}

asio::awaitable<void> Dispatcher::readLoop() {
  for (;;) {
    auto m = co_await conn_->ReadMsg();
    if (!m) break;
    auto it = handlers_.find(TypeOf(*m));
    if (it == handlers_.end()) continue;
    try {
      it->second(std::move(*m));
    } catch (const std::exception&) {
      // A handler that throws is a bug; it must not take the loop down
      // silently with the connection still open.
      break;
    }
  }
  done_->Cancel();
}

asio::awaitable<Status> Dispatcher::Send(Message m) {
  if (done_->Done()) co_return Fail(EofError());
  boost::system::error_code ec;
  co_await queue_.async_send(boost::system::error_code{}, std::move(m), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(EofError());
  co_return Status{};
}

Status Dispatcher::TrySend(Message m) {
  if (done_->Done()) return Fail(EofError());
  if (!queue_.try_send(boost::system::error_code{}, std::move(m))) {
    if (done_->Done() || !queue_.is_open()) return Fail(EofError());
    return Fail("send queue full");
  }
  return {};
}

}  // namespace tv::zavo::msg
