// The message loop of a control connection: a send loop that is the only
// writer, a read loop that is the only reader and calls the handler
// registered for each message type (one at a time; a message without a
// handler is dropped), and a done signal raised when the read loop ends.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <functional>
#include <map>
#include <memory>

#include "base/context.hpp"
#include "zavo/pkg/msg/frame.hpp"

namespace tv::zavo::msg {

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  using Ptr = std::shared_ptr<Dispatcher>;
  using Handler = std::function<void(Message)>;
  static constexpr std::size_t kSendQueue = 100;

  static Ptr New(MsgConn::Ptr conn, std::size_t sendQueue = kSendQueue);
  ~Dispatcher();

  // Before Run only.
  void RegisterHandler(Type t, Handler h);
  // Starts the send loop and the read loop on the connection's executor.
  void Run();
  // Queues the message, waiting while the queue is full; after the done
  // signal it fails with "EOF" (or queues a message that is never written).
  boost::asio::awaitable<Status> Send(Message m);
  // Queues the message if there is room now; for callers that cannot wait.
  // Fails with "EOF" after the done signal and "send queue full" when full.
  Status TrySend(Message m);
  // Raised once, when the read loop has ended. Done()->Wait() to await it.
  const tv::Context::Ptr& Done() const { return done_; }
  boost::asio::any_io_executor Executor() const { return conn_->GetExecutor(); }

 private:
  explicit Dispatcher(MsgConn::Ptr conn, std::size_t sendQueue);
  boost::asio::awaitable<void> sendLoop();
  boost::asio::awaitable<void> readLoop();

  using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;
  MsgConn::Ptr conn_;
  Chan queue_;
  tv::Context::Ptr done_;
  std::map<Type, Handler> handlers_;
};

}  // namespace tv::zavo::msg
