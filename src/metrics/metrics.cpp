#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/beast/http/field.hpp>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "net/server.hpp"

namespace tv::metrics {
namespace {

std::atomic<int> g_parallelism{static_cast<int>(std::thread::hardware_concurrency())};

std::mutex g_status_mu;
std::string g_status_path = "/proc/self/status";

prometheus::Gauge& NewGauge(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({});
}
prometheus::Counter& NewCounter(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r).Add({});
}

// Writable memory the process has mapped, in bytes: the kernel's VmData,
// which counts every private writable mapping (heap, anonymous maps and the
// task stacks carved from them) whether or not it is resident yet.
std::optional<double> MappedBytes() {
  std::string path;
  {
    std::lock_guard l(g_status_mu);
    path = g_status_path;
  }
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  auto pos = text->find("\nVmData:");
  if (pos == std::string::npos) return std::nullopt;
  const char* p = text->c_str() + pos + 8;
  char* end = nullptr;
  unsigned long long kib = std::strtoull(p, &end, 10);
  if (end == p || std::string_view(end).substr(0, 3) != " kB") return std::nullopt;
  return static_cast<double>(kib) * 1024.0;
}

}  // namespace

void SetParallelism(int n) { g_parallelism.store(n, std::memory_order_relaxed); }
int Parallelism() { return g_parallelism.load(std::memory_order_relaxed); }

void SetProcStatusPath(std::string path) {
  std::lock_guard l(g_status_mu);
  g_status_path = std::move(path);
}

Metrics::Metrics(log::LoggerPtr logger) : Metrics(std::move(logger), std::make_shared<prometheus::Registry>()) {}

Metrics::Metrics(log::LoggerPtr logger, std::shared_ptr<prometheus::Registry> r)
    : AuthErrorCount(NewGauge(*r, "authErrorCount", "Number of recent AuthError while making an authenticated request")),
      CertErrorCount(NewGauge(
          *r, "certErrorCount",
          "Number of recent errors while attempting to register with vouch or renew the vouch certificate")),
      CertValidFrom(NewGauge(*r, "certValidFrom", "Unix timestamp of when the vouch certificate is first valid")),
      CertExpiry(NewGauge(*r, "certExpiry", "Unix timestamp of when the vouch certificate expires")),
      OpenedRequests(NewCounter(*r, "openedRequests", "Number of opened connections")),
      OpenedStream(NewCounter(*r, "openedStream", "Number of opened connections")),
      StartTimestamp(NewGauge(*r, "startTime", "Unix timestamp when TOLVANE started")),
      MemBytes(NewGauge(*r, "memBytes", "Total memory used in bytes")),
      Threads(NewGauge(*r, "threads", "Number of os threads in use")),
      Routines(NewGauge(*r, "routines", "Number of tasks in use")),
      logger_(logger ? std::move(logger) : log::Default()),
      registry_(std::move(r)) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  StartTimestamp.Set(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

Metrics::~Metrics() = default;

void Metrics::updateProcessMetrics() {
  // Read all three first, then set them, so one scrape shows one moment.
  std::optional<double> mem = MappedBytes();
  int parallelism = Parallelism();
  int64_t tasks = TaskCount::Live().load(std::memory_order_relaxed);

  if (mem) MemBytes.Set(*mem);
  else logger_->Error().Msgf("Unable to retrieve metric: %s", "memBytes");
  if (parallelism > 0) Threads.Set(parallelism);
  else logger_->Error().Msgf("Unable to retrieve metric: %s", "threads");
  Routines.Set(static_cast<double>(tasks));
}

namespace {

// Whether an Accept-Encoding value admits gzip ("gzip" or "x-gzip", not
// with q=0).
bool AcceptsGzip(std::string_view value) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    auto semi = item.find(';');
    std::string coding = Lower(Trim(item.substr(0, semi)));
    if (coding != "gzip" && coding != "x-gzip") continue;
    if (semi == std::string_view::npos) return true;
    std::string params = Lower(item.substr(semi + 1));
    params.erase(std::remove_if(params.begin(), params.end(), [](char c) { return c == ' ' || c == '\t'; }),
                 params.end());
    if (!params.starts_with("q=")) return true;
    try {
      return std::stod(params.substr(2)) > 0;
    } catch (...) {
      return false;
    }
  }
  return false;
}

// One gzip member holding the whole text; nothing when zlib fails.
std::optional<std::string> GzipText(std::string_view text) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

std::shared_ptr<Metrics> NewMetrics(log::LoggerPtr logger) { return std::make_shared<Metrics>(std::move(logger)); }

boost::asio::awaitable<void> Metrics::ServeHTTP(net::ResponseWriter& w, net::ServerRequest& r) {
  namespace http = boost::beast::http;
  std::string text = Scrape();
  w.Header().set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  bool gzip = false;
  for (const auto& f : r.Header) {
    if (f.name() == http::field::accept_encoding && AcceptsGzip(f.value())) gzip = true;
  }
  if (gzip) {
    if (auto packed = GzipText(text)) {
      text = std::move(*packed);
      w.Header().set(http::field::content_encoding, "gzip");
    }
  }
  w.WriteHeader(200);
  if (auto st = co_await w.Write(text); !st)
    logger_->Error().Err(st.error()).Msg("found an error writing the metrics response");
}

std::string Metrics::Scrape() {
  updateProcessMetrics();
  auto families = registry_->Collect();
  std::stable_sort(families.begin(), families.end(),
                   [](const prometheus::MetricFamily& a, const prometheus::MetricFamily& b) { return a.name < b.name; });
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace tv::metrics
