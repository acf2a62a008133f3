// Feeds arbitrary answers of a corporate proxy to the tunnel's proxy steps,
// in reads of varying size: SOCKS5 (with and without a password), CONNECT
// through an HTTP proxy, and CONNECT with NTLM. After a step succeeds, the
// stream it hands on gives exactly the bytes the proxy sent after its answer.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "zavo/pkg/util/net/steps.hpp"

using namespace tv;
using namespace tv::zavo::net;
namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view script(reinterpret_cast<const char*>(data + 2), size - 2);
  std::optional<ProxyAuth> auth;
  if (data[1] & 4) auth = ProxyAuth{"DOMAIN\\user", "secret"};
  const char* target = data[1] & 8 ? "[2001:db8::1]:443" : data[1] & 16 ? "10.0.0.1:443" : "tunnel.example.com:443";
  asio::io_context io;
  auto conn = std::make_shared<fuzz::ScriptConn>(io.get_executor(), script, chunk);
  std::string after;
  bool ok = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Result<Conn::Ptr> c = Fail("unset");
    switch (data[1] % 3) {
      case 0: c = co_await Socks5Connect(conn, target, auth); break;
      case 1: c = co_await HttpConnect(conn, target, auth); break;
      case 2: c = co_await NtlmConnect(conn, target, auth); break;
    }
    if (!c) {
      if (c.error().Text().empty()) std::abort();
      co_return;
    }
    ok = true;
    char buf[100];
    for (;;) {
      auto n = co_await (*c)->Read(asio::buffer(buf));
      if (!n) break;
      after.append(buf, *n);
    }
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  if (ok && (after.size() > script.size() || script.substr(script.size() - after.size()) != after)) std::abort();
  return 0;
}
