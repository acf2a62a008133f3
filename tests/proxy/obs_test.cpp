/*
 * Drives the HTTP endpoints of Obs in memory: a fake client takes the place of the outgoing
 * self-check, a fake writer records the answer, and a capturing sink collects the log. A test sets
 * up the fakes, runs one request through ServeHTTP on its own thread until the io_context has no
 * work left, and then reads the results. State carries over between requests within a test: the
 * log text piles up, and so does the client's request list.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <mutex>

#include "proxy/obs.hpp"

namespace tv::proxy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using CaptureSink = tvtest::CaptureLog;

// Records what a handler answers, like a server connection would send it.
class FakeWriter : public net::ResponseWriter {
 public:
  tv::net::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  asio::awaitable<tv::Status> Write(std::string_view data) override {
    // The implied 200 is recorded before the failure check, so a failed write still leaves
    // HeaderWritten() true and Status() 200, while body stays as it was.
    if (!status_) status_ = 200;
    if (failWrites) co_return std::unexpected(Error::New("broken pipe"));
    body += data;
    co_return tv::Status{};
  }
  asio::awaitable<tv::Status> Flush() override {
    if (!status_) status_ = 200;
    co_return tv::Status{};
  }
  asio::awaitable<Result<asio::ip::tcp::socket>> Hijack() override {
    co_return std::unexpected(Error::New("not supported"));
  }
  bool HeaderWritten() const override { return status_ != 0; }

  int Status() const { return status_ ? status_ : 200; }  // a handler that wrote nothing answers 200
  std::string ContentType() const { return std::string(header_[http::field::content_type]); }

  std::string body;
  bool failWrites = false;

 private:
  tv::net::Headers header_;
  int status_ = 0;
};

// Hands out a string in pieces of at most 3 bytes, so a reader that stops after one Read loses
// data: the 17 bytes of "upstream is down\n" take six reads, and a seventh reports the end.
class FakeBody : public net::Body {
 public:
  FakeBody(std::string data, bool* closed) : data_(std::move(data)), closed_(closed) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    // The end comes as an error of kind EndOfStream on the read after the last byte, never
    // together with data. An empty body gives it on the first read.
    if (pos_ == data_.size()) co_return std::unexpected(Error::New("EOF", ErrorKind::EndOfStream));
    size_t n = std::min(buf.size(), std::min<size_t>(data_.size() - pos_, 3));  // small reads
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  void Close() override { *closed_ = true; }

 private:
  std::string data_;
  size_t pos_ = 0;
  // Points at a flag outside this object, because the response owns the body and may have
  // destroyed it by the time a test looks. The flag's owner must outlive the body.
  bool* closed_;
};

// Answers the self-check without a network.
class FakeClient : public net::Client {
 public:
  asio::awaitable<Result<net::Response>> Do(net::Request req) override {
    requests.push_back(req.Method + " " + std::string(req.Url.buffer()));
    if (fail) co_return std::unexpected(Error::New("dial tcp 127.0.0.1:8700: connection refused"));
    net::Response r;
    r.StatusCode = status;
    r.Reason = reason;
    r.Body = std::make_unique<FakeBody>(body, &bodyClosed);
    co_return r;
  }
  void CloseIdle() override {}

  std::vector<std::string> requests;
  bool fail = false;
  int status = 200;
  std::string reason = "OK";
  std::string body;
  bool bodyClosed = false;
};

class FakeErrors : public RecentErrors {
 public:
  std::vector<std::string> list;
  std::vector<std::string> Snapshot() const override { return list; }
};

class ObsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DEPLOYED_ENVIRONMENT");
    state_ = state::State::NewState(ioc_.get_executor(), 0, 0, 0, false, "2.3.2", logger_);
    metrics_ = std::make_shared<metrics::Metrics>(logger_);
    status_ = std::make_shared<status::Status>(state_, config::ReverseTunnel{}, logger_);
    // Built last because it takes the other objects. The fixture keeps its own pointers to client_
    // and errs_, so a test can change their fields between requests.
    obs_ = std::make_shared<Obs>(client_, metrics_, status_, state_, logger_, errs_);
  }

  // w and r live in this frame and the coroutine uses them by reference, so it has to finish
  // before the return. run() comes back when no work is left, and done.get() rethrows an exception
  // that escaped the handler.
  FakeWriter Serve(std::string method, std::string target, std::string body = "") {
    FakeWriter w;
    net::ServerRequest r;
    r.Method = std::move(method);
    r.Target = target;
    r.Url = boost::urls::url(target);
    r.Body = std::move(body);
    r.Ctx = Context::Background();
    auto done = asio::co_spawn(ioc_, obs_->ServeHTTP(w, r), asio::use_future);
    // A context that ran out of work counts as stopped, and run() would then return at once.
    // Without restart() the second request of a test would never run and done.get() would wait
    // forever.
    ioc_.restart();
    ioc_.run();
    done.get();
    return w;
  }

  asio::io_context ioc_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(sink_);
  std::shared_ptr<state::State> state_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<status::Status> status_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<FakeErrors> errs_ = std::make_shared<FakeErrors>();
  std::shared_ptr<Obs> obs_;
};

TEST_F(ObsTest, HealthChecksThroughTheProxy) {
  auto ok = Serve("GET", "/health");
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(client_->requests, std::vector<std::string>{"GET http://tolvane-vouch/ping"});
  EXPECT_TRUE(client_->bodyClosed);
  EXPECT_EQ(sink_->Text(), "");

  // The proxy answers something else: same status, its body relayed.
  client_->status = 502;
  client_->reason = "Bad Gateway";
  client_->body = "upstream is down\n";
  // Left true by the first check; without the reset the expectation below would hold even if this
  // body were never closed.
  client_->bodyClosed = false;
  auto bad = Serve("GET", "/health");
  EXPECT_EQ(bad.Status(), 502);
  EXPECT_EQ(bad.body, "upstream is down\n");
  EXPECT_TRUE(client_->bodyClosed);
  EXPECT_NE(sink_->Text().find("\"message\":\"non 200 response from tolvane proxy from healthcheck: 502 Bad Gateway\""),
            std::string::npos)
      << sink_->Text();

  // The relay itself fails.
  FakeWriter broken;
  // Serve() makes its own writer, so the request is sent by hand here to have failWrites set
  // beforehand. The client still answers 502 with a body, which gives the handler something to
  // write.
  broken.failWrites = true;
  net::ServerRequest r;
  r.Method = "GET";
  r.Url = boost::urls::url("/health");
  auto done = asio::co_spawn(ioc_, obs_->ServeHTTP(broken, r), asio::use_future);
  ioc_.restart();
  ioc_.run();
  done.get();
  EXPECT_NE(sink_->Text().find("\"message\":\"found an error writing the response from the healthcheck: broken pipe\""),
            std::string::npos)
      << sink_->Text();

  // The proxy cannot be reached.
  client_->fail = true;
  auto down = Serve("GET", "/health");
  EXPECT_EQ(down.Status(), 500);
  EXPECT_EQ(down.body, "");
  EXPECT_NE(sink_->Text().find("\"message\":\"found an error calling the proxy from the healthcheck: dial tcp "
                               "127.0.0.1:8700: connection refused\""),
            std::string::npos)
      << sink_->Text();
}

TEST_F(ObsTest, HealthReportsRecentAuthFailures) {
  errs_->list = {"2024-03-05 14:07:09 +0100 CET: no certificate \"bundle.pem\"", "t2: tab\there"};
  auto w = Serve("GET", "/health");
  EXPECT_EQ(w.Status(), 500);
  // Entries are numbered from 0 and quoted with escapes: the inner quotes become \" and the tab
  // becomes the two characters \t. One more newline follows the last entry.
  EXPECT_EQ(w.body,
            "Error 0: \"2024-03-05 14:07:09 +0100 CET: no certificate \\\"bundle.pem\\\"\"\n"
            "Error 1: \"t2: tab\\there\"\n\n");
  EXPECT_EQ(w.ContentType(), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header()["X-Content-Type-Options"], "nosniff");
  EXPECT_TRUE(client_->requests.empty()) << "no self-check while failures are listed";
  EXPECT_NE(sink_->Text().find("{\"level\":\"error\",\"time\":"), std::string::npos);
  EXPECT_NE(sink_->Text().find("\"message\":\"Found errors returning 500\""), std::string::npos);

  errs_->list.clear();
  EXPECT_EQ(Serve("GET", "/health").Status(), 200);
}

TEST_F(ObsTest, RoutesAndFallbacks) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;  // nullptr: the body is empty
  };
  // Paths match exactly and with case, while the query is ignored: /status?verbose=1 gives the
  // document, but /Status and /health/ fall through to an empty 200. So does PUT on /status, a
  // method the path does not take.
  const Case cases[] = {
      {"GET", "/status", 200, "application/json"},
      {"GET", "/status?verbose=1", 200, "application/json"},
      {"HEAD", "/info", 200, "application/json"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"PUT", "/status", 200, nullptr},
      {"GET", "/health/", 200, nullptr},
      {"GET", "/healthz", 200, nullptr},
      {"GET", "/Status", 200, nullptr},
      {"GET", "/", 200, nullptr},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.target);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
    if (c.contentType) {
      EXPECT_EQ(w.ContentType(), c.contentType) << c.target;
      EXPECT_FALSE(w.body.empty()) << c.target;
    } else {
      EXPECT_EQ(w.body, "") << c.method << " " << c.target;
    }
  }
  EXPECT_TRUE(client_->requests.empty());
  auto metrics = Serve("GET", "/metrics");
  EXPECT_NE(metrics.body.find("# TYPE openedRequests counter\nopenedRequests 0\n"), std::string::npos)
      << metrics.body;
  auto status = Serve("GET", "/status");
  EXPECT_TRUE(status.body.starts_with("{\"certificateExpiry\":-62135596800000,")) << status.body;
  EXPECT_FALSE(status.body.ends_with("\n"));
}

TEST_F(ObsTest, StatusPostStoresTheCustomerName) {
  struct Step {
    std::string body;
    int status;
    std::string stored;  // the customer name afterwards
  };
  // The steps build on each other, so their order matters: stored is what this body and the ones
  // before it leave behind. Keys match without regard to case, a missing or null name keeps the
  // old one, and a 400 changes nothing.
  const Step steps[] = {
      {R"({"customerName":"Smith & Sons"})", 200, "Smith & Sons"},
      {R"({"customerName":""})", 200, "Smith & Sons"},  // empty keeps the old one
      {R"({"other":1})", 200, "Smith & Sons"},
      {R"({"CUSTOMERNAME":"Acme", "x":[1,2]})", 200, "Acme"},
      {R"({"customername":"Beta"} trailing)", 200, "Beta"},  // one value is read
      {"null", 200, "Beta"},
      {"", 400, "Beta"},
      {"  \n", 400, "Beta"},
      {"{\"customerName\":", 400, "Beta"},
      {"not json", 400, "Beta"},
      {R"("just a string")", 400, "Beta"},
      {R"({"customerName":42})", 400, "Beta"},
      {R"({"customerName":{"first":"A"}})", 400, "Beta"},
      {R"({"a":{"customerName":"Nested"},"customerName":null})", 200, "Beta"},  // only the top level counts
      {"{\"x\":" + std::string(20000, '['), 400, "Beta"},  // refused by depth, not by running out of memory
  };
  for (const auto& s : steps) {
    auto w = Serve("POST", "/status", s.body);
    EXPECT_EQ(w.Status(), s.status) << s.body;
    EXPECT_EQ(state_->CustomerName(), s.stored) << s.body;
    if (s.status == 200) {
      EXPECT_EQ(w.ContentType(), "application/json") << s.body;
      EXPECT_TRUE(w.body.starts_with("{\"certificateExpiry\":")) << s.body;
    } else {
      EXPECT_EQ(w.body, "") << s.body;
    }
  }
  EXPECT_NE(sink_->Text().find("\"message\":\"found an error parsing the json body, \\\"EOF\\\"\""), std::string::npos)
      << sink_->Text();
  // The brackets sit under a key that is not used and are never closed, so this message shows that
  // the depth limit also covers skipped values and ended the parse before the input ran out.
  EXPECT_NE(sink_->Text().find("found an error parsing the json body, \\\"exceeded max depth\\\""), std::string::npos)
      << sink_->Text();
  auto info = Serve("GET", "/info");
  EXPECT_NE(info.body.find(",\"customerName\":\"Beta\","), std::string::npos) << info.body;
}

// A failed write comes too late to change the answer, so the log is where the failure shows.
// Target is left unset, as routing goes by Url.
TEST_F(ObsTest, DocumentWriteFailureIsLogged) {
  for (const char* path : {"/status", "/info"}) {
    FakeWriter w;
    w.failWrites = true;
    net::ServerRequest r;
    r.Method = "GET";
    r.Url = boost::urls::url(path);
    auto done = asio::co_spawn(ioc_, obs_->ServeHTTP(w, r), asio::use_future);
    ioc_.restart();
    ioc_.run();
    done.get();
    EXPECT_EQ(w.Status(), 200) << "the status already sent stays";
  }
  std::string logged = sink_->Text();
  EXPECT_NE(logged.find("\"message\":\"found an error writing the status response, \\\"broken pipe\\\"\""),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("\"message\":\"found an error writing the info response, \\\"broken pipe\\\"\""),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace tv::proxy
