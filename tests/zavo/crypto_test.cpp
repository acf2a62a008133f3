#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include "support/process.hpp"
#include "zavo/pkg/util/net/crypto.hpp"
#include "zavo/zavo_test_util.hpp"

namespace tv::zavo::net {
namespace {

namespace asio = boost::asio;
using zavotest::RunCo;

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (size_t i = 0; i < n; ++i) o += {d[p[i] >> 4], d[p[i] & 15]};
  return o;
}

// What one side wrote, as the wire saw it, chunk by chunk.
struct Wire : tv::Conn {
  explicit Wire(asio::any_io_executor ex) : ex(ex) {}
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer) override { co_return Fail("EOF", ErrorKind::EndOfStream); }
  asio::awaitable<Status> Write(asio::const_buffer b) override {
    if (broken) co_return Fail("broken pipe", ErrorKind::ConnReset);
    writes.emplace_back(static_cast<const char*>(b.data()), b.size());
    co_return Status{};
  }
  void Close() override {}
  asio::any_io_executor GetExecutor() const override { return ex; }
  asio::any_io_executor ex;
  std::vector<std::string> writes;
  bool broken = false;
};

TEST(ZavoCryptoTest, KeyDerivationMatchesPbkdf2) {
  // Computed independently: hashlib.pbkdf2_hmac("sha1", token, b"tvz", 64, 16).
  auto k = DeriveCryptoKey("");
  EXPECT_EQ(Hex(k.data(), k.size()), "1898a0f75007e0ac60befe639c0a76e9");
  k = DeriveCryptoKey("secret-token");
  EXPECT_EQ(Hex(k.data(), k.size()), "68db9aef36bb65a228b4cff63f4cd502");
}

TEST(ZavoCryptoTest, WireFormatAndIndependentDecryption) {
  auto wires = RunCo([](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::vector<std::string>>> {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < 2; ++i) {
      auto w = std::make_shared<Wire>(ex);
      auto c = NewCryptoReadWriter(w, "");
      co_await (*c)->Write(asio::buffer(std::string("abc")));
      co_await (*c)->Write(asio::buffer(std::string("defgh")));
      out.push_back(w->writes);
    }
    co_return out;
  });
  ASSERT_EQ(wires[0].size(), 2u);
  EXPECT_EQ(wires[0][0].size(), 19u);  // IV + 3
  EXPECT_EQ(wires[0][1].size(), 5u);
  EXPECT_NE(wires[0][0].substr(0, 16), wires[1][0].substr(0, 16));  // fresh IV per stream
  EXPECT_NE(wires[0][0].substr(16), wires[1][0].substr(16));

  // The openssl command decrypts the stream with the derived key and IV.
  tvtest::TempDir dir;
  dir.Write("ct", wires[0][0].substr(16) + wires[0][1]);
  auto key = DeriveCryptoKey("");
  auto iv = wires[0][0].substr(0, 16);
  auto r = tvtest::Run({"openssl", "enc", "-d", "-aes-128-cfb", "-K", Hex(key.data(), 16), "-iv",
                        Hex(reinterpret_cast<const unsigned char*>(iv.data()), 16), "-in", dir.File("ct")});
  EXPECT_EQ(r.out, "abcdefgh") << r.err;
}

TEST(ZavoCryptoTest, BothDirectionsOverAPipeAndStickyErrors) {
  auto got = RunCo([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto [a, b] = ConnPipe(ex);
    auto ca = *NewCryptoReadWriter(a, "tok");
    auto cb = *NewCryptoReadWriter(b, "tok");
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    co_await ca->Write(asio::buffer(big));
    co_await cb->Write(asio::buffer(std::string("back")));
    std::string got(big.size(), '\0');
    auto st = co_await ReadFull(*cb, asio::buffer(got));
    char back[4];
    auto st2 = co_await ReadFull(*ca, asio::buffer(back));
    std::string out = (st && got == big ? "fwd ok;" : "fwd bad;") + std::string(st2 ? std::string(back, 4) : "back bad");

    // A stream that ends before the peer's IV is complete.
    auto [c, d] = ConnPipe(ex);
    auto cd = *NewCryptoReadWriter(d, "tok");
    co_await c->Write(asio::buffer(std::string("0123456789")));
    c->Close();
    char one;
    auto r = co_await cd->Read(asio::buffer(&one, 1));
    out += ";" + (r ? std::string("read") : r.error().Text());
    auto r2 = co_await cd->Read(asio::buffer(&one, 1));
    out += ";" + (r2 ? std::string("read") : r2.error().Text());

    // A failed write is recorded.
    auto w = std::make_shared<Wire>(ex);
    auto cw = *NewCryptoReadWriter(w, "tok");
    w->broken = true;
    auto w1 = co_await cw->Write(asio::buffer(std::string("x")));
    w->broken = false;
    auto w2 = co_await cw->Write(asio::buffer(std::string("y")));
    out += ";" + (w1 ? std::string("ok") : w1.error().Text()) + "/" + (w2 ? std::string("ok") : w2.error().Text());
    out += "/" + std::to_string(w->writes.size());
    co_return out;
  });
  EXPECT_EQ(got, "fwd ok;back;EOF;EOF;broken pipe/broken pipe/0");
}

}  // namespace
}  // namespace tv::zavo::net
