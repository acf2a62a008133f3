// Feeds arbitrary bytes to the tunnel's frame reader, as a server could send
// them, read in pieces of varying size. Every message that is read must
// survive encoding and decoding again unchanged.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <cstring>

#include "zavo/pkg/msg/frame.hpp"

namespace asio = boost::asio;
using namespace tv::zavo::msg;

namespace {

class BytesConn : public tv::Conn {
 public:
  BytesConn(asio::any_io_executor ex, const uint8_t* p, size_t n, size_t chunk)
      : ex_(ex), data_(reinterpret_cast<const char*>(p), n), chunk_(chunk) {}
  asio::awaitable<tv::Result<size_t>> Read(asio::mutable_buffer b) override {
    if (pos_ == data_.size()) co_return tv::Fail("EOF", tv::ErrorKind::EndOfStream);
    size_t n = std::min({b.size(), chunk_, data_.size() - pos_});
    std::memcpy(b.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<tv::Status> Write(asio::const_buffer) override { co_return tv::Status{}; }
  void Close() override {}
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
};

void CheckRoundTrip(const Message& m) {
  std::string body = EncodeBody(m);
  auto again = NewOfType(static_cast<char>(TypeOf(m)));
  if (!again || !DecodeBody(body, *again) || EncodeBody(*again) != body) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t chunk = 1 + data[0] % 32;
  bool into = data[1] & 1;
  asio::io_context ioc;
  auto conn = std::make_shared<BytesConn>(ioc.get_executor(), data + 2, size - 2, chunk);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 64; ++i) {
          if (into) {
            Message m = LoginResp{};
            if (!co_await ReadMsgInto(*conn, m)) co_return;
            CheckRoundTrip(m);
          } else {
            auto m = co_await ReadMsg(*conn);
            if (!m) co_return;
            CheckRoundTrip(*m);
          }
        }
      },
      asio::detached);
  ioc.run();
  return 0;
}
