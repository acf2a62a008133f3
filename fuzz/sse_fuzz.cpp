// Feeds an arbitrary upstream event stream to the relay's splitter, in reads
// of varying size: plain, with a small bound on one event, or gzip-encoded.
// Nothing is lost or made up: the events written are the stream's bytes up
// to its last complete line, each within the bound.
#include <zlib.h>

#include <cstdlib>

#include "fuzz_support.hpp"
#include "net/headers.hpp"
#include "proxy/handler.hpp"

using namespace tv;
namespace asio = boost::asio;

namespace {

class ScriptBody : public net::Body {
 public:
  ScriptBody(std::string_view s, size_t chunk) : s_(s), chunk_(chunk) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer b) override {
    if (pos_ == s_.size()) co_return Fail(EofError());
    size_t n = std::min({b.size(), chunk_, s_.size() - pos_});
    std::memcpy(b.data(), s_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string s_;
  size_t chunk_, pos_ = 0;
};

class Capture : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return h_; }
  void WriteHeader(int) override {}
  asio::awaitable<Status> Write(std::string_view d) override {
    out.append(d);
    co_return Status{};
  }
  asio::awaitable<Status> Flush() override { co_return Status{}; }
  asio::awaitable<Result<asio::ip::tcp::socket>> Hijack() override { co_return Fail("no socket"); }
  bool HeaderWritten() const override { return true; }
  std::string out;

 private:
  net::Headers h_;
};

// The stream up to and including its last line feed.
std::string_view CompleteLines(std::string_view s) {
  auto nl = s.rfind('\n');
  return nl == std::string_view::npos ? std::string_view() : s.substr(0, nl + 1);
}

// The content of a gzip stream written by the relay (one member).
std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) std::abort();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) std::abort();
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  ScriptBody body(stream, chunk);
  auto logger = log::Default();
  std::string out;
  auto write = [&](std::string_view d) -> asio::awaitable<Status> {
    out.append(d);
    co_return Status{};
  };
  auto flush = []() -> asio::awaitable<Status> { co_return Status{}; };
  switch (data[1] % 3) {
    case 0:  // the relay as it runs
      fuzz::RunCo([&]() -> asio::awaitable<void> {
        auto st = co_await proxy::receiveSSEs(body, write, flush, logger);
        if (st || !st.error().Is(ErrorKind::EndOfStream) || !body.closed) std::abort();
      });
      if (out != CompleteLines(stream)) std::abort();
      break;
    case 1: {  // events under a small bound
      const size_t bound = 1 + data[0] * 4;
      fuzz::RunCo([&]() -> asio::awaitable<void> {
        proxy::BufferedReader reader(body, 4096);
        for (;;) {
          auto [event, err] = co_await proxy::readSSE(reader, bound);
          if (event.size() > bound) std::abort();
          out += event;
          if (err) co_return;
        }
      });
      if (!stream.starts_with(out) || out.size() > CompleteLines(stream).size()) std::abort();
      if (stream.find('\n') == std::string_view::npos && !out.empty()) std::abort();
      break;
    }
    case 2: {  // a gzip stream, inflated and deflated again per event
      Capture w;
      fuzz::RunCo([&]() -> asio::awaitable<void> {
        (void)co_await proxy::receiveCompressedSSE(body, w, flush, logger);
        if (!body.closed) std::abort();
      });
      if (!w.out.empty()) {
        std::string events = Gunzip(w.out);
        if (!events.empty() && events.back() != '\n') std::abort();
      }
      break;
    }
  }
  return 0;
}
