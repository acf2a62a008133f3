// What the fuzz targets share: a Conn that serves the fuzz bytes as the
// peer's side, in reads of a chosen size, and a log sink that drops lines.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/conn.hpp"
#include "base/log.hpp"

namespace tv::fuzz {

namespace asio = boost::asio;

// Reads hand out the script in pieces of at most `chunk` bytes, then the end
// of the stream; writes are kept in `written`.
class ScriptConn : public Conn {
 public:
  ScriptConn(asio::any_io_executor ex, std::string_view script, size_t chunk)
      : ex_(std::move(ex)), data_(script), chunk_(std::max<size_t>(chunk, 1)) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer b) override {
    if (closed_) co_return Fail("closed", ErrorKind::Cancelled);
    if (pos_ == data_.size()) co_return Fail("EOF", ErrorKind::EndOfStream);
    size_t n = std::min({b.size(), chunk_, data_.size() - pos_});
    std::memcpy(b.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Status> Write(asio::const_buffer b) override {
    if (closed_) co_return Fail("closed", ErrorKind::Cancelled);
    written.append(static_cast<const char*>(b.data()), b.size());
    co_return Status{};
  }
  void Close() override { closed_ = true; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  size_t Consumed() const { return pos_; }
  std::string written;

 private:
  asio::any_io_executor ex_;
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// The key of the seed corpus' certificates, so that the seeds read whole.
constexpr const char* kKeyPem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIHNusJ1KlH0O/ptuOzM9XuO7fccqsbJvkKolJCaaPRs8oAoGCCqGSM49\n"
    "AwEHoUQDQgAEcjaPTGkAeAbCTdKYCGTQZHewqVlCZLyUsztSZerlDJc4V51jcXiu\n"
    "NXwT3AEEZJpzBVsqA1IweZCv2pvUZ2ndvQ==\n"
    "-----END EC PRIVATE KEY-----\n";

class NullSink : public log::Sink {
 public:
  void Write(std::string_view) override {}
};

// The default logger writes nowhere (log lines are still formatted).
inline void QuietLog() { log::Default()->SetSink(std::make_shared<NullSink>()); }

// Runs a coroutine to its end on a fresh loop.
template <class F>
void RunCo(F&& f) {
  asio::io_context io;
  asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

}  // namespace tv::fuzz
