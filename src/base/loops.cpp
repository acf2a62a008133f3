/*
 * Runs a set of io_contexts, one thread each, and hands out their executors. Run blocks its caller
 * on the first loop and starts threads for the others; Stop makes them all return, and the
 * destructor joins the threads. Install publishes one Loops through a process-wide pointer, which
 * the free functions consult.
 */
#include "base/loops.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>

namespace tv {

namespace asio = boost::asio;

namespace {
std::atomic<Loops*> installed{nullptr};
thread_local asio::io_context* runningLoop = nullptr;
}

Loops::Loops(int n) {
  if (n < 1) n = 1;
  for (int i = 0; i < n; ++i) ctxs_.push_back(std::make_unique<asio::io_context>(1));
}

Loops::~Loops() {
  Loops* self = this;
  // Clears the pointer only while it still names this object, so loops installed later stay
  // installed.
  installed.compare_exchange_strong(self, nullptr);
  Stop();
  for (auto& t : threads_) t.join();
}

void Loops::Install() { installed.store(this); }

void Loops::Run() {
  // A loop may have nothing to do for a while (no connection lives on it):
  // it keeps running until stopped.
  for (size_t i = 1; i < ctxs_.size(); ++i) {
    threads_.emplace_back([c = ctxs_[i].get()] {
      runningLoop = c;
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  }
  auto guard = asio::make_work_guard(*ctxs_.front());
  runningLoop = ctxs_.front().get();
  ctxs_.front()->run();
  runningLoop = nullptr;
}

void Loops::Stop() {
  for (auto& c : ctxs_) c->stop();
}

asio::any_io_executor Loops::next() {
  // With three loops, successive calls get 0, 1, 2, 0. Relaxed order is enough because the counter
  // guards no other data.
  unsigned i = next_.fetch_add(1, std::memory_order_relaxed);
  return ctxs_[i % ctxs_.size()]->get_executor();
}

asio::any_io_executor NextLoop(const asio::any_io_executor& fallback) {
  if (Loops* l = installed.load()) return l->next();
  return asio::make_strand(fallback);
}

bool Loops::Owns(const asio::execution_context* ctx) const {
  for (auto& c : ctxs_) {
    if (ctx == c.get()) return true;
  }
  return false;
}

bool IsLoop(const asio::any_io_executor& ex) {
  Loops* l = installed.load();
  return l && l->Owns(&asio::query(ex, asio::execution::context));
}

asio::any_io_executor ThisThreadLoop(const asio::any_io_executor& fallback) {
  Loops* l = installed.load();
  // The ownership check matters when this thread runs a loop of a Loops that is not the installed
  // one.
  if (runningLoop && l && l->Owns(runningLoop)) return runningLoop->get_executor();
  return fallback;
}

std::atomic<int64_t>& TaskCount::Live() {
  static std::atomic<int64_t> live{0};
  return live;
}

}  // namespace tv
