// Frames on a byte stream and the message connection.
//
// A frame is the type byte, the body length (signed 64-bit, big-endian) and
// the JSON body. The reader refuses bodies above kMaxMsgLength and never
// reads past the frame, so raw bytes may follow a message on the same
// stream (a work connection carries its user's data after StartWorkConn).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/conn.hpp"
#include "base/error.hpp"
#include "zavo/pkg/msg/msg.hpp"

namespace tv::zavo::msg {

inline constexpr int64_t kMaxMsgLength = 10240;

// The frame of a message (type byte, length, body).
std::string EncodeFrame(const Message& m);

// Writes one message with a single write on the stream.
boost::asio::awaitable<Status> WriteMsg(tv::Conn& c, const Message& m);
// Reads one frame and returns a new message of the type its byte names.
boost::asio::awaitable<Result<Message>> ReadMsg(tv::Conn& c);
// Reads one frame (of any known type) and decodes its body into `into`.
boost::asio::awaitable<Status> ReadMsgInto(tv::Conn& c, Message& into);

// The message connection: messages go through `rw` (the encrypted stream on
// a control connection), while the byte-level operations (Read, Write,
// Close, addresses) act on `raw`. On a work connection both are the same
// stream. Closing closes both.
class MsgConn : public tv::Conn {
 public:
  using Ptr = std::shared_ptr<MsgConn>;
  MsgConn(tv::Conn::Ptr raw, tv::Conn::Ptr rw) : raw_(std::move(raw)), rw_(std::move(rw)) {}
  explicit MsgConn(tv::Conn::Ptr raw) : raw_(raw), rw_(std::move(raw)) {}

  boost::asio::awaitable<Result<Message>> ReadMsg() { return msg::ReadMsg(*rw_); }
  boost::asio::awaitable<Status> ReadMsgInto(Message& into) { return msg::ReadMsgInto(*rw_, into); }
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
};

}  // namespace tv::zavo::msg
