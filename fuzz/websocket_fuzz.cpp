// Feeds arbitrary bytes to the WebSocket client after a valid handshake, as
// the server's frames, in pieces of varying size; also runs the header
// parser on them directly. Protocol errors must end the stream cleanly.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>

#include "zavo/pkg/util/net/websocket.hpp"

namespace asio = boost::asio;
using namespace tv::zavo::net;

namespace {

// Answers the handshake it is sent, then serves the fuzz bytes.
class ServerConn : public tv::Conn {
 public:
  ServerConn(asio::any_io_executor ex, const uint8_t* p, size_t n, size_t chunk)
      : ex_(ex), frames_(reinterpret_cast<const char*>(p), n), chunk_(chunk) {}
  asio::awaitable<tv::Result<size_t>> Read(asio::mutable_buffer b) override {
    if (closed_) co_return tv::Fail("closed", tv::ErrorKind::Cancelled);
    if (pos_ == data_.size()) co_return tv::Fail("EOF", tv::ErrorKind::EndOfStream);
    size_t n = std::min({b.size(), chunk_, data_.size() - pos_});
    std::memcpy(b.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<tv::Status> Write(asio::const_buffer b) override {
    if (closed_) co_return tv::Fail("closed", tv::ErrorKind::Cancelled);
    if (data_.empty()) {
      std::string req(static_cast<const char*>(b.data()), b.size());
      auto p = req.find("Sec-WebSocket-Key: ") + 19;
      std::string key = req.substr(p, req.find("\r\n", p) - p);
      data_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + WebsocketAccept(key) + "\r\n\r\n" + frames_;
    }
    co_return tv::Status{};
  }
  void Close() override { closed_ = true; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string frames_, data_;
  size_t chunk_, pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  for (bool frag : {false, true}) {
    auto r = ParseWsFrameHeader(std::span(data, size), frag);
    if (r && r->complete && r->header.headerSize > size) abort();
  }
  size_t chunk = 1 + data[0] % 64;
  asio::io_context io;
  auto conn = std::make_shared<ServerConn>(io.get_executor(), data + 1, size - 1, chunk);
  asio::co_spawn(io, [conn]() -> asio::awaitable<void> {
    auto ws = co_await WebsocketClient(conn, "fuzz.local");
    if (!ws) abort();  // the handshake answer is always valid here
    char buf[300];
    while (co_await (*ws)->Read(asio::buffer(buf))) {
    }
    (*ws)->Close();
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  return 0;
}
