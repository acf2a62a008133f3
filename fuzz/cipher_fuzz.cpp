// Feeds arbitrary bytes to the control stream's decrypting reader, as the
// tunnel server could send them, in reads of varying size: whatever the
// pieces, the reader gives the bytes a single decryption of the whole stream
// gives. What the writer sends decrypts back to what was written.
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "fuzz_support.hpp"
#include "zavo/pkg/util/net/crypto.hpp"

using namespace tv;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kToken = "fuzz-token";

// AES-128-CFB over a whole stream: the 16-byte IV, then the data.
std::string Decrypt(std::string_view stream) {
  if (stream.size() < 16) return {};
  auto key = zavo::net::DeriveCryptoKey(kToken);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto iv = reinterpret_cast<const unsigned char*>(stream.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, key.data(), iv) != 1) std::abort();
  std::string out(stream.size() - 16, '\0');
  int n = 0;
  if (!out.empty() && (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                         reinterpret_cast<const unsigned char*>(stream.data() + 16),
                                         static_cast<int>(out.size())) != 1 ||
                       size_t(n) != out.size()))
    std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 64, room = 1 + data[1] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  asio::io_context io;
  auto inner = std::make_shared<fuzz::ScriptConn>(io.get_executor(), stream, chunk);
  auto c = zavo::net::NewCryptoReadWriter(inner, kToken);
  if (!c) std::abort();
  std::string got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<char> buf(room);
    for (;;) {
      auto n = co_await (*c)->Read(asio::buffer(buf));
      if (!n) {
        if (!n.error().Is(ErrorKind::EndOfStream)) std::abort();
        // The error stays.
        if (co_await (*c)->Read(asio::buffer(buf))) std::abort();
        break;
      }
      if (*n == 0 || *n > buf.size()) std::abort();
      got.append(buf.data(), *n);
    }
    // What we write reads back through a single decryption.
    if (!co_await (*c)->Write(asio::buffer(stream.substr(0, stream.size() / 2)))) std::abort();
    if (!co_await (*c)->Write(asio::buffer(stream.substr(stream.size() / 2)))) std::abort();
  }, asio::detached);
  io.run();
  if (got != Decrypt(stream)) std::abort();
  if (inner->written.size() != 16 + stream.size() || Decrypt(inner->written) != stream) std::abort();
  return 0;
}
