// Event-stream relaying: events are cut at a blank line and each one is
// written and flushed as soon as it is complete; a gzip stream is inflated
// and deflated again with a sync flush per event.
#include <zlib.h>

#include "base/format.hpp"
#include "proxy/handler.hpp"

namespace tv::proxy {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> BufferedReader::ReadLine() {
  std::string line;
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_.data() + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1 : end_ - start_;
      line.append(begin, take);
      start_ += take;
      if (nl) co_return line;
    }
    start_ = end_ = 0;
    auto n = co_await src_.Read(asio::buffer(buf_.data(), buf_.size()));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail("EOF", ErrorKind::EndOfStream);
    end_ = *n;
  }
}

asio::awaitable<std::pair<std::string, std::optional<Error>>> readSSE(BufferedReader& r) {
  std::string event;
  for (;;) {
    auto line = co_await r.ReadLine();
    if (!line) co_return std::pair{std::move(event), std::optional<Error>(line.error())};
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

// Inflates a gzip body as it is read.
class GzipReader final : public net::Body {
 public:
  explicit GzipReader(net::Body& src) : src_(src), in_(4096) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipReader() override {
    if (ok_) inflateEnd(&zs_);
  }

  // Reads the gzip header's magic so that a stream that is not gzip fails
  // before anything is relayed.
  asio::awaitable<Status> Open() {
    if (!ok_) co_return Fail("gzip: cannot initialise the decompressor");
    while (avail_ < 2) {
      auto n = co_await src_.Read(asio::buffer(in_.data() + avail_, in_.size() - avail_));
      if (!n) co_return Fail(n.error().Is(ErrorKind::EndOfStream) ? Error::New("unexpected EOF", ErrorKind::Generic)
                                                                    : n.error());
      if (*n == 0) co_return Fail("unexpected EOF");
      avail_ += *n;
    }
    if (static_cast<unsigned char>(in_[0]) != 0x1f || static_cast<unsigned char>(in_[1]) != 0x8b) {
      co_return Fail("gzip: invalid header");
    }
    co_return Status{};
  }

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (done_) co_return Fail("EOF", ErrorKind::EndOfStream);
    for (;;) {
      if (avail_ == 0) {
        auto n = co_await src_.Read(asio::buffer(in_));
        if (!n) {
          if (n.error().Is(ErrorKind::EndOfStream)) co_return Fail("unexpected EOF");
          co_return Fail(n.error());
        }
        avail_ = *n;
        consumed_ = 0;
        if (avail_ == 0) continue;
      }
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + consumed_);
      zs_.avail_in = static_cast<uInt>(avail_);
      zs_.next_out = static_cast<Bytef*>(buf.data());
      zs_.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t used = avail_ - zs_.avail_in;
      consumed_ += used;
      avail_ -= used;
      size_t produced = buf.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        done_ = true;
        if (produced > 0) co_return produced;
        co_return Fail("EOF", ErrorKind::EndOfStream);
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        co_return Fail(Sprintf("gzip: invalid data: %s", zs_.msg ? zs_.msg : "corrupt stream"));
      }
      if (produced > 0) co_return produced;
    }
  }

  void Close() override {}

 private:
  net::Body& src_;
  std::vector<char> in_;
  size_t avail_ = 0, consumed_ = 0;
  z_stream zs_{};
  bool ok_ = false;
  bool done_ = false;
};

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
  asio::awaitable<Status> Flush() { co_return co_await run({}, Z_SYNC_FLUSH); }
  // Writes the trailer.
  asio::awaitable<Status> Close() {
    if (closed_) co_return Status{};
    closed_ = true;
    co_return co_await run({}, Z_FINISH);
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
  GzipReader reader(body);
  if (auto st = co_await reader.Open(); !st) {
    body.Close();
    co_return st;
  }
  GzipWriter gz(w);
  auto result = co_await receiveSSEs(
      reader, [&gz](std::string_view d) { return gz.Write(d); },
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
