// Event-stream relaying: events are cut at a blank line and each one is
// written and flushed as soon as it is complete; a gzip stream is inflated
// and deflated again with a sync flush per event.
#include <zlib.h>

#include <cstring>

#include "base/format.hpp"
#include "proxy/handler.hpp"

namespace tv::proxy {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> BufferedReader::ReadLine(size_t limit) {
  std::string line;
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_.data() + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1 : end_ - start_;
      if (take > limit - line.size()) {
        tooLong_ = true;
        co_return Fail(Sprintf("a line is longer than %d bytes", limit));
      }
      line.append(begin, take);
      start_ += take;
      if (nl) co_return line;
    }
    start_ = end_ = 0;
    auto n = co_await src_.Read(asio::buffer(buf_.data(), buf_.size()));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail(EofError());
    end_ = *n;
  }
}

asio::awaitable<std::pair<std::string, std::optional<Error>>> readSSE(BufferedReader& r, size_t maxEvent) {
  std::string event;
  for (;;) {
    auto line = co_await r.ReadLine(maxEvent - event.size());
    if (!line) {
      if (r.TooLong()) {
        // Held back, the event would grow as long as the upstream sends:
        // the stream ends here, and says why.
        co_return std::pair{std::move(event), std::optional<Error>(Error::New(
            Sprintf("an event of the stream is larger than %d bytes", maxEvent)))};
      }
      co_return std::pair{std::move(event), std::optional<Error>(line.error())};
    }
    event += *line;
    if (*line == "\n") co_return std::pair{std::move(event), std::optional<Error>()};
  }
}

asio::awaitable<Status> receiveSSEs(net::Body& body, WriteFn write, FlushFn flush, const log::LoggerPtr& logger) {
  BufferedReader reader(body, 4096);
  Status result;
  for (;;) {
    auto [event, err] = co_await readSSE(reader);
    if (auto st = co_await write(event); !st) {
      result = st;
      break;
    }
    if (auto st = co_await flush(); !st) {
      result = st;
      break;
    }
    logger->Debug().Msgf("wrote data: %s", event);
    if (err) {
      result = Fail(*err);
      break;
    }
  }
  body.Close();
  co_return result;
}

namespace {

// The upstream body with the bytes already taken from its front put back;
// closing is left to the relay, which owns the body.
class Refed final : public net::Body {
 public:
  Refed(std::string front, net::Body& src) : front_(std::move(front)), src_(src) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (front_.empty()) co_return co_await src_.Read(buf);
    size_t n = std::min(buf.size(), front_.size());
    std::memcpy(buf.data(), front_.data(), n);
    front_.erase(0, n);
    co_return n;
  }
  void Close() override {}

 private:
  std::string front_;
  net::Body& src_;
};

// Reads the gzip magic so that a stream that is not gzip fails before
// anything is relayed, then inflates as the body arrives.
asio::awaitable<Result<std::unique_ptr<net::Body>>> OpenGunzip(net::Body& body) {
  std::string front;
  char buf[2];
  while (front.size() < 2) {
    auto n = co_await body.Read(asio::buffer(buf, 2 - front.size()));
    if (!n) co_return Fail(n.error().Is(ErrorKind::EndOfStream) ? Error::New("unexpected EOF") : n.error());
    if (*n == 0) co_return Fail("unexpected EOF");
    front.append(buf, *n);
  }
  if (static_cast<unsigned char>(front[0]) != 0x1f || static_cast<unsigned char>(front[1]) != 0x8b) {
    co_return Fail("gzip: invalid header");
  }
  co_return net::NewGunzipBody(std::make_unique<Refed>(std::move(front), body));
}

// Deflates into the response with a gzip header and trailer.
class GzipWriter {
 public:
  explicit GzipWriter(net::ResponseWriter& w) : w_(w), out_(16384) {
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipWriter() {
    if (ok_) deflateEnd(&zs_);
  }

  asio::awaitable<Status> Write(std::string_view data) { co_return co_await run(data, Z_NO_FLUSH); }
  // Emits everything compressed so far as complete deflate blocks.
  asio::awaitable<Status> Flush() { co_return co_await run(std::string_view(), Z_SYNC_FLUSH); }
  // Writes the trailer.
  asio::awaitable<Status> Close() {
    if (closed_) co_return Status{};
    closed_ = true;
    co_return co_await run(std::string_view(), Z_FINISH);
  }

 private:
  asio::awaitable<Status> run(std::string_view data, int mode) {
    if (!ok_) co_return Fail("gzip: cannot initialise the compressor");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&zs_, mode);
      if (rc == Z_STREAM_ERROR) co_return Fail("gzip: compressor failed");
      size_t n = out_.size() - zs_.avail_out;
      if (n > 0) {
        if (auto st = co_await w_.Write(std::string_view(out_.data(), n)); !st) co_return st;
      }
      if (zs_.avail_out != 0 && zs_.avail_in == 0) break;
    }
    co_return Status{};
  }

  net::ResponseWriter& w_;
  std::vector<char> out_;
  z_stream zs_{};
  bool ok_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<Status> receiveCompressedSSE(net::Body& body, net::ResponseWriter& w, FlushFn flusher,
                                             const log::LoggerPtr& logger) {
  auto reader = co_await OpenGunzip(body);
  if (!reader) {
    body.Close();
    co_return Fail(reader.error());
  }
  GzipWriter gz(w);
  auto result = co_await receiveSSEs(
      **reader, [&gz](std::string_view d) { return gz.Write(d); },
      [&gz, &flusher]() -> asio::awaitable<Status> {
        if (auto st = co_await gz.Flush(); !st) co_return st;
        co_return co_await flusher();
      },
      logger);
  (void)co_await gz.Close();
  body.Close();
  co_return result;
}

}  // namespace tv::proxy
