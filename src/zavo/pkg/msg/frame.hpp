// Frames on a byte stream and the message connection.
//
// A frame is the type byte, the body length (signed 64-bit, big-endian) and
// the JSON body. The reader refuses bodies above kMaxMsgLength and never
// reads past the frame, so raw bytes may follow a message on the same
// stream (a work connection carries its user's data after StartWorkConn).
// Once a frame's type byte has arrived, the rest must follow within the
// frame time limit, or the read fails and the stream is closed: a peer that
// stops in the middle of a frame would otherwise hold the session up while
// it looks healthy.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/conn.hpp"
#include "base/error.hpp"
#include "zavo/pkg/msg/msg.hpp"

namespace tv::zavo::msg {

inline constexpr int64_t kMaxMsgLength = 10240;
// Time for the rest of a frame once its type byte is in (a frame is at most
// 10 KiB); zero or less: no limit.
inline constexpr std::chrono::nanoseconds kFrameTimeout = std::chrono::seconds(10);

// The frame of a message (type byte, length, body).
std::string EncodeFrame(const Message& m);

// Writes one message with a single write on the stream.
boost::asio::awaitable<Status> WriteMsg(tv::Conn& c, const Message& m);
// Reads one frame and returns a new message of the type its byte names.
boost::asio::awaitable<Result<Message>> ReadMsg(tv::Conn& c, std::chrono::nanoseconds frameTimeout = kFrameTimeout);
// Reads one frame (of any known type) and decodes its body into `into`.
boost::asio::awaitable<Status> ReadMsgInto(tv::Conn& c, Message& into,
                                           std::chrono::nanoseconds frameTimeout = kFrameTimeout);

// The message connection: messages go through `rw` (the encrypted stream on
// a control connection), while the byte-level operations (Read, Write,
// Close, addresses) act on `raw`. On a work connection both are the same
// stream. Closing closes both.
class MsgConn : public tv::Conn {
 public:
  using Ptr = std::shared_ptr<MsgConn>;
  MsgConn(tv::Conn::Ptr raw, tv::Conn::Ptr rw) : raw_(std::move(raw)), rw_(std::move(rw)) {}
  explicit MsgConn(tv::Conn::Ptr raw) : raw_(raw), rw_(std::move(raw)) {}

  boost::asio::awaitable<Result<Message>> ReadMsg() { return msg::ReadMsg(*rw_, frameTimeout_); }
  boost::asio::awaitable<Status> ReadMsgInto(Message& into) { return msg::ReadMsgInto(*rw_, into, frameTimeout_); }
  void SetFrameTimeout(std::chrono::nanoseconds d) { frameTimeout_ = d; }
  boost::asio::awaitable<Status> WriteMsg(const Message& m) { return msg::WriteMsg(*rw_, m); }

  boost::asio::awaitable<Result<std::size_t>> Read(boost::asio::mutable_buffer b) override { return raw_->Read(b); }
  boost::asio::awaitable<Status> Write(boost::asio::const_buffer b) override { return raw_->Write(b); }
  void Close() override {
    if (rw_ != raw_) rw_->Close();
    raw_->Close();
  }
  boost::asio::any_io_executor GetExecutor() const override { return raw_->GetExecutor(); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

  const tv::Conn::Ptr& Raw() const { return raw_; }

 private:
  tv::Conn::Ptr raw_;
  tv::Conn::Ptr rw_;
  std::chrono::nanoseconds frameTimeout_ = kFrameTimeout;
};

}  // namespace tv::zavo::msg
