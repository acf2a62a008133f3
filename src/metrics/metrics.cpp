#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/files.hpp"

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

std::atomic<int64_t>& TaskCount::Live() {
  static std::atomic<int64_t> live{0};
  return live;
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

void Metrics::updateGoMetrics() {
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

std::string Metrics::Scrape() {
  updateGoMetrics();
  auto families = registry_->Collect();
  std::stable_sort(families.begin(), families.end(),
                   [](const prometheus::MetricFamily& a, const prometheus::MetricFamily& b) { return a.name < b.name; });
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace tv::metrics
