// Feeds arbitrary bytes to a yamux client session as the server's side of
// the connection, in pieces of varying size, while the application reads a
// stream it opened. Whatever arrives, the session must end cleanly.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>

#include "zavo/pkg/util/net/mux/session.hpp"

namespace asio = boost::asio;
using namespace tv::zavo::mux;

namespace {

// Plays the server from memory: reads hand out stored bytes and writes are dropped, so nothing the
// client sends changes what it receives.
class BytesConn : public tv::Conn {
 public:
  BytesConn(asio::any_io_executor ex, const uint8_t* p, size_t n, size_t chunk)
      : ex_(ex), data_(reinterpret_cast<const char*>(p), n), chunk_(chunk) {}
  asio::awaitable<tv::Result<size_t>> Read(asio::mutable_buffer b) override {
    if (closed_) co_return tv::Fail("closed", tv::ErrorKind::Cancelled);
    if (pos_ == data_.size()) co_return tv::Fail("EOF", tv::ErrorKind::EndOfStream);
    // Takes the least of the caller's room, the piece size and what is left: a 12-byte buffer,
    // pieces of 10 and 100 bytes left give 10.
    size_t n = std::min({b.size(), chunk_, data_.size() - pos_});
    std::memcpy(b.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<tv::Status> Write(asio::const_buffer) override {
    if (closed_) co_return tv::Fail("closed", tv::ErrorKind::Cancelled);
    co_return tv::Status{};
  }
  void Close() override { closed_ = true; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string data_;
  size_t chunk_, pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Gives 1 to 64 (a byte of 63 gives 64, 64 gives 1), never zero, so reads into a non-empty
  // buffer advance.
  size_t chunk = 1 + data[0] % 64;
  asio::io_context io;
  Config cfg;
  cfg.EnableKeepAlive = false;
  cfg.MaxStreamWindowSize = 1 << 20;
  auto s = Session::Client(std::make_shared<BytesConn>(io.get_executor(), data + 1, size - 1, chunk), cfg);
  if (!s) abort();
  asio::co_spawn(io, [s = *s]() -> asio::awaitable<void> {
    auto st = co_await s->Open();
    if (!st) co_return;
    char buf[512];
    while (co_await (*st)->Read(asio::buffer(buf))) {
    }
    (*st)->Close();
  }, asio::detached);
  // Returns early once no work is left; the limit covers a session that still waits.
  io.run_for(std::chrono::seconds(5));
  (*s)->Close();
  // A context that ran out of work stays stopped, and without this the second run would return
  // before handlers woken by Close could finish.
  io.restart();
  io.run_for(std::chrono::seconds(1));
  return 0;
}
