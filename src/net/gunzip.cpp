// Response bodies inflated as they are read, when the client asked for gzip
// itself (and the event-stream relay).
#include <zlib.h>

#include <memory>

#include "base/format.hpp"
#include "net/http.hpp"

namespace tv::net {

namespace asio = boost::asio;

namespace {

// Inflates a gzip body as it arrives; concatenated members are read one
// after the other, as gzip tools do.
class GzipBody final : public Body {
 public:
  explicit GzipBody(std::unique_ptr<Body> raw) : raw_(std::move(raw)) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    zs_.next_in = Z_NULL;
    zs_.avail_in = 0;
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    if (ok_) inflateEnd(&zs_);
  }
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override;
  void Close() override { raw_->Close(); }

 private:
  static constexpr size_t kInSize = 16 << 10;
  std::unique_ptr<Body> raw_;
  z_stream zs_{};
  bool ok_ = false;
  std::unique_ptr<unsigned char[]> in_;
  bool started_ = false;     // some compressed input was seen
  bool memberDone_ = false;  // the last member ended; more may follow
  bool finished_ = false;
};

asio::awaitable<Result<size_t>> GzipBody::Read(asio::mutable_buffer buf) {
  if (finished_) co_return Fail(EofError());
  if (!ok_) co_return Fail("gzip: cannot initialise the decompressor");
  if (buf.size() == 0) co_return size_t{0};
  if (!in_) in_ = std::make_unique<unsigned char[]>(kInSize);
  for (;;) {
    if (zs_.avail_in == 0) {
      auto r = co_await raw_->Read(asio::buffer(in_.get(), kInSize));
      if (!r) {
        if (r.error().Is(ErrorKind::EndOfStream)) {
          if (!started_ || memberDone_) {
            finished_ = true;
            co_return Fail(EofError());
          }
          co_return Fail("gzip: unexpected EOF");
        }
        co_return Fail(r.error());
      }
      zs_.next_in = in_.get();
      zs_.avail_in = static_cast<uInt>(*r);
      started_ = true;
      if (zs_.avail_in == 0) continue;
    }
    if (memberDone_) {
      inflateReset(&zs_);
      memberDone_ = false;
    }
    zs_.next_out = static_cast<Bytef*>(buf.data());
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    uInt before = zs_.avail_out;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t n = before - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      memberDone_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs_.msg ? zs_.msg : "invalid data";
      raw_->Close();
      finished_ = true;
      co_return Fail("gzip: " + msg);
    }
    if (n > 0) co_return n;
  }
}

}  // namespace

std::unique_ptr<Body> NewGunzipBody(std::unique_ptr<Body> raw) { return std::make_unique<GzipBody>(std::move(raw)); }

}  // namespace tv::net
