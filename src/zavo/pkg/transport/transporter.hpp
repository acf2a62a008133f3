// The control session's message transporter: everybody but the dispatcher
// sends control messages through it. Send never waits: a message that finds
// the queue full waits for room in a task of its own.
#pragma once
#include <memory>
#include <shared_mutex>
#include <string>

#include "zavo/pkg/msg/dispatcher.hpp"

namespace tv::zavo::transport {

class MessageTransporter {
 public:
  using Ptr = std::shared_ptr<MessageTransporter>;
  explicit MessageTransporter(msg::Dispatcher::Ptr sender) : sender_(std::move(sender)) {}
  // Queues the message; fails with "EOF" once the session's read loop has ended.
  Status Send(msg::Message m);
  // Answers for requesters waiting on a lane; none wait in this system, so
  // the message is dropped.
  void DispatchWithType(msg::Message m, const std::string& laneKey);

 private:
  msg::Dispatcher::Ptr sender_;
};

}  // namespace tv::zavo::transport
