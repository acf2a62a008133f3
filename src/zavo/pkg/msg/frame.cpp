/*
 * Builds frames in memory for writing and parses them back from the stream. ReadFrame does the
 * byte work for both read functions: it checks the type, collects the length and hands over an
 * undecoded body. ReadMsg then decodes into a fresh message of the type read, while ReadMsgInto
 * decodes into the caller's message and ignores which known type arrived.
 */
#include "zavo/pkg/msg/frame.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/deadline.hpp"

namespace tv::zavo::msg {

namespace asio = boost::asio;

namespace {

Error TypeError() { return Error::New("message type error"); }

// Reads the frame's head and body; the caller decodes.
asio::awaitable<Result<std::pair<char, std::string>>> ReadFrame(tv::Conn& c, std::chrono::nanoseconds limit) {
  char type = 0;
  // No limit applies to this byte, so an idle stream may wait here indefinitely.
  auto n = co_await c.Read(asio::buffer(&type, 1));
  if (!n) co_return Fail(std::move(n.error()));
  if (!NewOfType(type)) co_return Fail(TypeError());
  // From here on the frame has begun: the rest comes within the limit.
  auto ex = co_await asio::this_coro::executor;
  // Expiry closes the stream, and late then reports the read that fails as a timeout instead of
  // passing on its own error.
  Deadline deadline(ex, limit, [&c] { c.Close(); });
  auto late = [&deadline](Error e) {
    return deadline.Expired() ? Error::New("read message: i/o timeout", ErrorKind::Timeout) : std::move(e);
  };
  unsigned char len[8];
  if (auto st = co_await ReadFull(c, asio::buffer(len)); !st) co_return Fail(late(std::move(st.error())));
  uint64_t u = 0;
  for (unsigned char b : len) u = (u << 8) | b;
  auto length = static_cast<int64_t>(u);
  // Both length checks come before the allocation; a length with its top bit set turns negative in
  // the cast and gets the second error.
  if (length > kMaxMsgLength) co_return Fail("message length exceed the limit");
  if (length < 0) co_return Fail("message length error");
  std::string body(static_cast<size_t>(length), '\0');
  if (length > 0) {
    if (auto st = co_await ReadFull(c, asio::buffer(body)); !st) co_return Fail(late(std::move(st.error())));
  }
  co_return std::pair{type, std::move(body)};
}

}  // namespace

std::string EncodeFrame(const Message& m) {
  std::string body = EncodeBody(m);
  std::string out;
  out.reserve(9 + body.size());
  out += static_cast<char>(TypeOf(m));
  uint64_t len = body.size();
  // Highest byte first: a 300-byte body gives six zero bytes, then 0x01 and 0x2C.
  for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
  out += body;
  return out;
}

asio::awaitable<Status> WriteMsg(tv::Conn& c, const Message& m) {
  // Every alternative of Message is in the catalogue, so the type check of
  // the wire format cannot fail here.
  std::string frame = EncodeFrame(m);
  co_return co_await c.Write(asio::buffer(frame));
}

asio::awaitable<Result<Message>> ReadMsg(tv::Conn& c, std::chrono::nanoseconds frameTimeout) {
  auto f = co_await ReadFrame(c, frameTimeout);
  if (!f) co_return Fail(std::move(f.error()));
  // ReadFrame has already refused bytes without a message type, so the optional holds a value
  // here.
  Message m = *NewOfType(f->first);
  if (auto st = DecodeBody(f->second, m); !st) co_return Fail(std::move(st.error()));
  co_return m;
}

asio::awaitable<Status> ReadMsgInto(tv::Conn& c, Message& into, std::chrono::nanoseconds frameTimeout) {
  auto f = co_await ReadFrame(c, frameTimeout);
  if (!f) co_return Fail(std::move(f.error()));
  co_return DecodeBody(f->second, into);
}

}  // namespace tv::zavo::msg
