// The agent's ten metrics in a registry of their own.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "base/loops.hpp"

namespace tv::net {
class ResponseWriter;
struct ServerRequest;
}  // namespace tv::net

namespace prometheus {
class Registry;
class Gauge;
class Counter;
}  // namespace prometheus

namespace tv::metrics {

class Metrics;
std::shared_ptr<Metrics> NewMetrics(log::LoggerPtr logger);

class Metrics {
 public:
  explicit Metrics(log::LoggerPtr logger);  // NewMetrics
  ~Metrics();

  // Refreshes memBytes, threads and routines.
  void updateProcessMetrics();
  // The exposition text (Prometheus text format 0.0.4) after a refresh.
  std::string Scrape();
  // The /metrics handler: the exposition text, gzip-compressed when the
  // scraper accepts gzip (as Prometheus does).
  boost::asio::awaitable<void> ServeHTTP(net::ResponseWriter& w, net::ServerRequest& r);

  prometheus::Gauge& AuthErrorCount;
  prometheus::Gauge& CertErrorCount;
  prometheus::Gauge& CertValidFrom;
  prometheus::Gauge& CertExpiry;
  prometheus::Counter& OpenedRequests;
  prometheus::Counter& OpenedStream;
  prometheus::Gauge& StartTimestamp;
  prometheus::Gauge& MemBytes;
  prometheus::Gauge& Threads;
  prometheus::Gauge& Routines;

 private:
  Metrics(log::LoggerPtr logger, std::shared_ptr<prometheus::Registry> registry);
  log::LoggerPtr logger_;
  std::shared_ptr<prometheus::Registry> registry_;
};

// The number of threads that run the agent's tasks, reported as `threads`.
// The application sets it to the size of its worker pool; until then it is
// the number of usable processors. A value below 1 means unknown.
void SetParallelism(int n);
int Parallelism();

// Where the mapped-memory figure is read from (a /proc/<pid>/status file);
// tests point it elsewhere.
void SetProcStatusPath(std::string path);

// The live-task count the routines gauge reports (it lives beside the loops).
using TaskCount = tv::TaskCount;

}  // namespace tv::metrics
