// What a Conn that sends every Write as one frame of its own (the WebSocket
// step) offers a writer above it that keeps its own frame buffers: the frame
// is built once, in the writer's buffer, with the payload copied into it in
// the same pass that encodes it, and sent later as it is.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <span>
#include <string>

#include "base/error.hpp"

namespace tv {

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Appends to out the frame that Write of the pieces, joined in order,
  // would send.
  virtual void AppendFrame(std::string& out, std::span<const boost::asio::const_buffer> pieces) = 0;
  // Sends one or more frames so built, back to back, under the rules of
  // Conn::Write (it counts as the connection's one Write in flight).
  virtual boost::asio::awaitable<Status> WriteFrame(boost::asio::const_buffer frames) = 0;
};

}  // namespace tv
