/*
 * Wraps a stream so that reads decrypt and writes encrypt, using one key for both directions and a
 * separate cipher state for each. NewCryptoReadWriter derives the key and prepares the writer
 * before handing out the connection; the reader is prepared by the first Read, once the peer's IV
 * has arrived. Since the cipher state runs on through the stream, bytes must be processed exactly
 * once and in stream order, so neither direction may have two operations overlapping.
 */
#include "zavo/pkg/util/net/crypto.hpp"

#include <boost/asio/buffer.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <mutex>
#include <optional>

namespace tv::zavo::net {

namespace asio = boost::asio;

// Stretches or condenses a token of any length into the 16 bytes AES-128 takes; both ends must use
// the same salt and iteration count to arrive at the same key.
std::array<unsigned char, 16> DeriveCryptoKey(std::string_view token) {
  std::array<unsigned char, 16> key{};
  PKCS5_PBKDF2_HMAC_SHA1(token.data(), static_cast<int>(token.size()),
                         reinterpret_cast<const unsigned char*>(kCryptoSalt.data()), static_cast<int>(kCryptoSalt.size()),
                         kCryptoIterations, static_cast<int>(key.size()), key.data());
  return key;
}

namespace {

// AES-128-CFB with 128-bit feedback, one direction.
class CfbStream {
 public:
  CfbStream() = default;
  // The object owns ctx_, and a copy would free it twice.
  CfbStream(const CfbStream&) = delete;
  ~CfbStream() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  }
  // Call once, before Apply; a second call would replace ctx_ without freeing the first.
  Status Init(const std::array<unsigned char, 16>& key, const unsigned char* iv, bool encrypt) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
      return Fail("crypto: cannot set up AES-128-CFB");
    return {};
  }
  // Continues from where the last call stopped. in and out may be the same buffer, as Read does.
  // OpenSSL takes an int length, so large inputs go in pieces of at most 1 GiB: 3 GiB takes three
  // rounds.
  bool Apply(const unsigned char* in, unsigned char* out, std::size_t n) {
    while (n > 0) {
      int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
      int outl = 0;
      if (EVP_CipherUpdate(ctx_, out, &outl, in, chunk) != 1 || outl != chunk) return false;
      in += chunk;
      out += chunk;
      n -= static_cast<std::size_t>(chunk);
    }
    return true;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

class CryptoConn : public tv::Conn {
 public:
  CryptoConn(tv::Conn::Ptr inner, std::array<unsigned char, 16> key) : inner_(std::move(inner)), key_(key) {}

  Status InitWriter() {
    if (RAND_bytes(wiv_.data(), static_cast<int>(wiv_.size())) != 1) return Fail("crypto: no random bytes for the IV");
    return enc_.Init(key_, wiv_.data(), true);
  }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override {
    if (rerr_) co_return Fail(*rerr_);
    // Waits for the peer's IV, which comes only with the peer's first write.
    if (!decReady_) {
      std::array<unsigned char, 16> iv;
      if (auto st = co_await ReadFull(*inner_, asio::buffer(iv)); !st) {
        rerr_ = st.error();
        co_return Fail(st.error());
      }
      if (auto st = dec_.Init(key_, iv.data(), false); !st) {
        rerr_ = st.error();
        co_return Fail(st.error());
      }
      decReady_ = true;
    }
    auto n = co_await inner_->Read(b);
    if (!n) {
      rerr_ = n.error();
      co_return Fail(n.error());
    }
    auto* p = static_cast<unsigned char*>(b.data());
    // Decrypts in place, and only the bytes that actually arrived.
    if (!dec_.Apply(p, p, *n)) {
      rerr_ = Error::New("crypto: decryption failed");
      co_return Fail(*rerr_);
    }
    co_return *n;
  }

  asio::awaitable<Status> Write(asio::const_buffer b) override {
    if (werr_) co_return Fail(*werr_);
    std::string out;
    std::size_t at = 0;
    if (!ivSent_) {
      // The IV goes out with the first write, even an empty one.
      out.assign(reinterpret_cast<const char*>(wiv_.data()), wiv_.size());
      at = wiv_.size();
      // Set before the write is known to succeed; a failure is kept in werr_, so the IV is never
      // needed again.
      ivSent_ = true;
    }
    out.resize(at + b.size());
    if (!enc_.Apply(static_cast<const unsigned char*>(b.data()), reinterpret_cast<unsigned char*>(out.data() + at), b.size())) {
      werr_ = Error::New("crypto: encryption failed");
      co_return Fail(*werr_);
    }
    // Only an empty write after the IV has gone out ends here.
    if (out.empty()) co_return Status{};
    auto st = co_await inner_->Write(asio::buffer(out));
    if (!st) werr_ = st.error();
    co_return st;
  }

  void Close() override { inner_->Close(); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  tv::Conn::Ptr inner_;
  std::array<unsigned char, 16> key_;
  // Writer side.
  std::array<unsigned char, 16> wiv_{};
  bool ivSent_ = false;
  CfbStream enc_;
  std::optional<Error> werr_;
  // Reader side.
  bool decReady_ = false;
  CfbStream dec_;
  std::optional<Error> rerr_;
};

}  // namespace

Result<tv::Conn::Ptr> NewCryptoReadWriter(tv::Conn::Ptr inner, std::string_view key) {
  auto c = std::make_shared<CryptoConn>(std::move(inner), DeriveCryptoKey(key));
  if (auto st = c->InitWriter(); !st) return Fail(st.error());
  return tv::Conn::Ptr(std::move(c));
}

}  // namespace tv::zavo::net
