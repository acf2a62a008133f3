// A forward proxy on loopback with a scripted upstream caller, for tests that
// drive it with raw HTTP.
#pragma once
#include <deque>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "proxy/handler.hpp"
#include "net/harness.hpp"
#include "support/log_capture.hpp"

namespace tvtest {

namespace asio = boost::asio;

// An upstream body served from chunks; a chunk may wait for a gate first.
class ScriptBody : public tv::net::Body {
 public:
  struct Chunk {
    std::string data;
    tv::Context::Ptr gate;  // opened by the test
  };
  // Like a real upstream body, reads end when the request's context does.
  ScriptBody(std::vector<Chunk> chunks, std::optional<tv::Error> end, tv::Context::Ptr reqCtx)
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)), ctx_(std::move(reqCtx)) {}
  asio::awaitable<tv::Result<size_t>> Read(asio::mutable_buffer buf) override {
    while (!chunks_.empty() && chunks_.front().data.empty() && !chunks_.front().gate) chunks_.pop_front();
    if (chunks_.empty()) {
      if (end_) co_return tv::Fail(*end_);
      co_return tv::Fail("EOF", tv::ErrorKind::EndOfStream);
    }
    auto& c = chunks_.front();
    if (c.gate) {
      using namespace asio::experimental::awaitable_operators;
      if (ctx_) co_await (c.gate->Wait() || ctx_->Wait());
      else co_await c.gate->Wait();
      if (ctx_ && ctx_->Done()) co_return tv::Fail("context canceled", tv::ErrorKind::Cancelled);
      c.gate.reset();
    }
    size_t n = std::min(buf.size(), c.data.size());
    std::memcpy(buf.data(), c.data.data(), n);
    c.data.erase(0, n);
    co_return n;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::deque<Chunk> chunks_;
  std::optional<tv::Error> end_;
  tv::Context::Ptr ctx_;
};

struct Upstream {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<ScriptBody::Chunk> body;
  bool uncompressed = false;
  std::optional<tv::Error> fail;  // Do fails with this
  std::optional<tv::Error> bodyEnd;  // the body ends with this error
};

struct Sent {
  tv::net::Request req;
};

class FakeCaller : public tv::caller::Caller {
 public:
  std::optional<tv::TlsCertificate> Certificate() override { return std::nullopt; }
  asio::awaitable<tv::Result<tv::net::Response>> Do(tv::net::Request&& req) override { return run(std::move(req)); }
  asio::awaitable<tv::Result<tv::net::Response>> run(tv::net::Request req) {
    Upstream u;
    {
      std::lock_guard lk(mu);
      sent.push_back({req});
      if (!script.empty()) {
        u = std::move(script.front());
        script.pop_front();
      }
    }
    if (u.fail) co_return tv::Fail(*u.fail);
    tv::net::Response r;
    r.StatusCode = u.status;
    for (auto& [k, v] : u.headers) r.Header.insert(k, v);
    r.Body = std::make_unique<ScriptBody>(u.body, u.bodyEnd, req.Ctx);
    r.Uncompressed = u.uncompressed;
    co_return r;
  }
  std::mutex mu;
  std::deque<Upstream> script;
  std::vector<Sent> sent;
  std::vector<Sent> Sent_() {
    std::lock_guard lk(mu);
    return sent;
  }
};

class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics_ = std::make_shared<tv::metrics::Metrics>(tv::log::Default());
    state_ = tv::state::State::NewState(io_.ex(), 5, 10, 1, true, "test", tv::log::Default());
    state_->GDCHost = "gdc.mtls.test:8443";
    caller_ = std::make_shared<FakeCaller>();
    handler_ = std::make_shared<tv::proxy::proxy>(
        caller_, "127.0.0.1:0", tv::log::Default(), metrics_, state_,
        [this](bool, bool, std::string base, std::optional<tv::TlsCertificate>, int64_t, int64_t,
               int64_t) -> asio::awaitable<tv::Result<std::string>> {
          if (lookupDelay_.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, lookupDelay_);
            co_await t.async_wait(asio::use_awaitable);
          }
          std::lock_guard lk(lookupMu_);
          lookupBases_.push_back(base);
          if (lookups_.empty()) co_return tv::Fail("no more answers");
          auto r = lookups_.front();
          lookups_.pop_front();
          co_return r;
        });
    handler_->vouchMtlsHost = "vouch.mtls.test:8443";
    auto h = handler_;
    srv_ = tv::net::Server::New(
        io_.ex(), [h](tv::net::ResponseWriter& w, tv::net::ServerRequest& r) { return h->ServeHTTP(w, r); },
        tv::log::Default());
    ASSERT_TRUE(srv_->Listen("127.0.0.1:0"));
    port_ = srv_->LocalEndpoint().port();
    served_ = asio::co_spawn(io_.ex(), srv_->Serve(), asio::use_future);
  }
  void TearDown() override {
    asio::co_spawn(io_.ex(), srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)),
                   asio::use_future)
        .get();
    served_.wait_for(std::chrono::seconds(5));
  }

  // Sends one request on a fresh connection and reads the answer.
  std::pair<std::string, std::string> Roundtrip(const std::string& request) {
    RawConn c(port_);
    c.Send(request);
    return c.ReadResponse();
  }

  double OpenedRequests() const { return metrics_->OpenedRequests.Value(); }
  double OpenedStream() const { return metrics_->OpenedStream.Value(); }
  double AuthErrorCount() const { return metrics_->AuthErrorCount.Value(); }

  IoThreads io_;
  std::shared_ptr<tv::metrics::Metrics> metrics_;
  std::shared_ptr<tv::state::State> state_;
  std::shared_ptr<FakeCaller> caller_;
  std::shared_ptr<tv::proxy::proxy> handler_;
  std::shared_ptr<tv::net::Server> srv_;
  std::future<tv::Status> served_;
  int port_ = 0;
  std::mutex lookupMu_;
  std::deque<tv::Result<std::string>> lookups_;
  std::chrono::milliseconds lookupDelay_{0};  // the lookup waits this long first
  std::vector<std::string> lookupBases_;
};

}  // namespace tvtest
