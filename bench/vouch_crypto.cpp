// In-process cost of the credential library's crypto and of one
// registration round trip. Built on request only:
//   ninja -C build vouch_crypto_bench
// Run through bench/vouch_crypto.sh, which also times the openssl command.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/files.hpp"
#include "vouch-client/logging/logging.hpp"
#include "vouch-client/pkg/utils/tls.hpp"
#include "vouch-client/pkg/vouchclient/vouchclient.hpp"

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

void measure(const char* name, int n, const std::function<bool()>& op) {
  auto w0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  for (int i = 0; i < n; ++i) {
    if (!op()) {
      std::fprintf(stderr, "%s failed\n", name);
      std::exit(1);
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  double cpu = cpuSeconds() - c0;
  std::printf("%-22s n=%-5d wall_us_per_op=%.1f cpu_us_per_op=%.1f\n", name, n, wall / n * 1e6, cpu / n * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tv::vouch;
  const int scale = argc > 1 ? std::atoi(argv[1]) : 1;
  logging::Logger().Discard();
  const char* bundlePath = std::getenv("BENCH_BUNDLE");  // a PEM bundle with a URI-named leaf
  if (!bundlePath) {
    std::fprintf(stderr, "BENCH_BUNDLE must name a PEM bundle\n");
    return 2;
  }
  std::string pem = *tv::ReadFile(bundlePath);
  auto pair = LoadPemKeyPair(pem, pem);
  if (!pair) {
    std::fprintf(stderr, "%s\n", pair.error().Text().c_str());
    return 2;
  }
  std::string chain = pem.substr(pem.find("-----BEGIN CERTIFICATE-----"));
  std::string der = *EncodePKCS12(pair->PrivateKey.get(), chain);

  measure("key+csr", 300 * scale, [] { return GenerateNewKeyAndCSR().has_value(); });
  measure("pem-decode", 2000 * scale, [&] { return LoadPemKeyPair(pem, pem).has_value(); });
  measure("pkcs12-encode", 50 * scale, [&] { return EncodePKCS12(pair->PrivateKey.get(), chain).has_value(); });
  measure("pkcs12-decode", 50 * scale, [&] { return DecodePKCS12(der).has_value(); });

  if (const char* token = std::getenv("BENCH_TOKEN")) {
    ClientArguments args;
    args.Token = token;
    args.NewCertificatePath = std::string(std::getenv("BENCH_DIR") ? std::getenv("BENCH_DIR") : "/tmp") + "/reg.pem";
    args.HTTPTimeout = 20;
    args.ForceRegister = true;
    measure("registration", 20 * scale, [&] {
      boost::asio::io_context ioc;
      bool ok = false;
      boost::asio::co_spawn(
          ioc,
          [&]() -> boost::asio::awaitable<void> {
            auto c = vouchclient::NewVouchClient(ioc.get_executor(), args);
            auto r = co_await c->RefreshCredentials(args);
            ok = !r.Err;
            if (r.Err) std::fprintf(stderr, "%s\n", r.Err->Text().c_str());
          },
          boost::asio::detached);
      ioc.run();
      return ok;
    });
  }
  return 0;
}
