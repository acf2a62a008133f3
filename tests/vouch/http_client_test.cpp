/*
 * Exercises the retrying HTTP client against a local cloud and compares what the caller gets with
 * what the server and the retry log saw. The fixture's Get builds a new client for each request
 * and runs it to its end, so variables set just before a call apply to it. Rules placed on the
 * "vouch" listener force statuses, and Count shows how many attempts really arrived. The wait
 * calculation and the parsing of host substitutions are plain functions and are tested without the
 * cloud.
 */
#include <gtest/gtest.h>

#include "vouch/fixture.hpp"

#include "base/format.hpp"
#include "vouch-client/pkg/utils/http_client.hpp"

namespace tv::vouch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tvtest::RunCo;
using tvtest::ScopedEnv;

class RetryingHttpClientTest : public tvtest::VouchCloudTest {
 protected:
  // retryMax counts the attempts after the first one, so 2 allows three requests. The lambda may
  // capture by reference because RunCo returns only once the coroutine has its answer.
  HttpAnswer Get(const std::string& url, int64_t retryMs = 10, int64_t retryMax = 2,
                 std::optional<TlsCertificate> cert = std::nullopt) {
    return RunCo([&](asio::any_io_executor ex) -> asio::awaitable<HttpAnswer> {
      auto c = NewHTTPClient(ex, cert, 20s, false, retryMs, retryMax);
      co_return co_await c->get(url);
    });
  }
  std::string Url(const std::string& path) { return cloud().Url("vouch") + path; }
};

TEST_F(RetryingHttpClientTest, StatusRuleAndRetriesAsThePeerSeesThem) {
  struct Case {
    int status;
    int64_t retryMax;
    size_t attempts;
    int reportedStatus;
    std::string error;  // a part of the error's text; empty: none
  };
  // 429, 500 and 503 may be tried again; 404 and 501 are final at once. When the attempts run out,
  // 429 is still handed over with its status and body, while 500 and 503 become a failed request
  // with status 0 and no body. The row for 500 shows that this holds even when no retry was
  // allowed.
  const Case cases[] = {
      {200, 2, 1, 200, ""},
      {201, 2, 1, 201, ""},
      {204, 2, 1, 204, ""},
      {404, 2, 1, 404, "received back response code 404"},
      {501, 2, 1, 501, "received back response code 501"},
      {429, 2, 3, 429, "received back response code 429"},
      {503, 2, 3, 0, "unexpected HTTP status 503 Service Unavailable"},
      {500, 0, 1, 0, "unexpected HTTP status 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // All cases use the same path, so the previous rule and the recorded requests must go before
    // the next case.
    cloud().Reset();
    cloud().ClearRequests();
    Rule("vouch", {{"path", "/x"}, {"status", c.status}, {"body", "the body"}});
    auto a = Get(Url("/x"), 1, c.retryMax);
    EXPECT_EQ(Count("/x"), c.attempts);
    EXPECT_EQ(a.Status, c.reportedStatus);
    if (c.error.empty()) {
      EXPECT_FALSE(a.Err) << a.Err->Text();
    } else {
      ASSERT_TRUE(a.Err);
      EXPECT_NE(a.Err->Text().find(c.error), std::string::npos) << a.Err->Text();
    }
    // The caller keeps the body for its messages unless the request failed.
    EXPECT_EQ(a.Body, c.reportedStatus == 0 ? "" : (c.status == 204 ? "" : "the body"));
    if (c.reportedStatus == 0) {
      EXPECT_NE(a.Err->Text().find("failed to send GET request to " + Url("/x")), std::string::npos);
    }
  }
}

TEST_F(RetryingHttpClientTest, WaitsDoubleFromTheShortestAndFollowRetryAfter) {
  // The rule has no "times", so all three attempts get 503. The waits are 100 ms and then 200 ms,
  // and the number in brackets is what was left before each retry.
  Rule("vouch", {{"path", "/x"}, {"status", 503}});
  Get(Url("/x"), 100, 2);
  auto lines = retryLines_->Text();
  EXPECT_NE(lines.find("[DEBUG] GET " + Url("/x") + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("(status: 503): retrying in 100ms (2 left)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("(status: 503): retrying in 200ms (1 left)"), std::string::npos) << lines;

  cloud().Reset();
  Rule("vouch", {{"path", "/y"}, {"status", 429}, {"times", 1}, {"headers", {{"Retry-After", "1"}}}});
  // The server's one second replaces the configured shortest wait of 5000 ms, so Retry-After can
  // also shorten a wait.
  auto a = Get(Url("/y"), 5000, 1);
  EXPECT_EQ(a.Status, 404);  // the second attempt reached the real (unknown) path
  EXPECT_NE(retryLines_->Text().find("(status: 429): retrying in 1s (1 left)"), std::string::npos);
}

TEST(BackoffTest, Waits) {
  // This is 22:13:20 GMT on 14 Nov 2023. The "date" row names 22:13:25 and so expects 5 s.
  auto now = std::chrono::system_clock::from_time_t(1700000000);
  auto withHeader = [](int status, std::string v) {
    net::Response r;
    r.StatusCode = status;
    if (!v.empty()) r.Header.set("Retry-After", v);
    return r;
  };
  struct Case {
    const char* name;
    std::chrono::nanoseconds min;
    int64_t attempt;
    std::optional<net::Response> resp;
    std::chrono::nanoseconds want;
  };
  // Without a usable header the wait is the shortest one doubled per attempt and capped: 100 ms at
  // attempt 2 gives 400 ms, and attempt 80 must end at the 30 s cap instead of overflowing.
  // Retry-After counts only with 429 and 503, is not held to that cap but to 1000000000 s, and a
  // date already past means no wait. An unreadable value falls back to doubling.
  const Case cases[] = {
      {"first", 100ms, 0, std::nullopt, 100ms},
      {"third", 100ms, 2, std::nullopt, 400ms},
      {"capped", 60000ms, 0, std::nullopt, 30s},
      {"huge attempt", 1ms, 80, std::nullopt, 30s},
      {"no wait", 0ms, 3, std::nullopt, 0ms},
      {"seconds on 503", 100ms, 0, withHeader(503, "2"), 2s},
      {"seconds on 429", 0ms, 0, withHeader(429, "7"), 7s},
      {"date", 100ms, 0, withHeader(503, "Tue, 14 Nov 2023 22:13:25 GMT"), 5s},
      {"past date", 100ms, 0, withHeader(429, "Tue, 14 Nov 2023 22:00:00 GMT"), 0s},
      // Past the clock's range (2262): bounded like the seconds form.
      {"far date", 100ms, 0, withHeader(503, "Fri, 31 Dec 9999 23:59:59 GMT"), 1000000000s},
      {"huge seconds", 100ms, 0, withHeader(503, "99999999999"), 1000000000s},
      {"ignored on 500", 100ms, 0, withHeader(500, "9"), 100ms},
      {"unreadable", 100ms, 1, withHeader(503, "soon"), 200ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Backoff(c.min, 30s, c.attempt, c.resp ? &*c.resp : nullptr, now), c.want) << c.name;
  }
}

TEST(HostSubstitutionsTest, Parses) {
  // Five entries leave three keys: the one without an arrow is dropped and "a:1" occurs twice. An
  // empty left side is kept as a key.
  auto m = ParseHostSubstitutions("a:1->b:2,c->d->e,no-arrow,a:1->z,->empty");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["a:1"], "z");  // a later entry wins
  EXPECT_EQ(m["c"], "d");    // further arrows are ignored
  EXPECT_EQ(m[""], "empty");
}

TEST_F(RetryingHttpClientTest, HostSubstitutionKeepsTheHostHeaderAndMatchesHostAndPortAsWritten) {
  const std::string port = std::to_string(cloud().VouchPort());
  const std::string named = std::string(tvtest::DevCloud::kGdcMtlsHost) + ":" + port;
  {
    // The entry redirects only the connection. The URL keeps its name, and the echoed Host header
    // must still show it with the port.
    ScopedEnv subs("HOST_SUBSTITUTIONS", (named + "->127.0.0.1:" + port).c_str());
    auto a = Get("https://" + named + "/echo", 1, 0);
    ASSERT_FALSE(a.Err) << a.Err->Text();
    auto echo = Json::parse(a.Body);
    EXPECT_EQ(tvtest::HeaderOf(echo, "Host"), named);
    EXPECT_EQ(tvtest::HeaderOf(echo, "Content-Type"), "application/json");
  }
  {
    // Written without the port, the entry does not match a URL with one.
    ScopedEnv subs("HOST_SUBSTITUTIONS", (std::string(tvtest::DevCloud::kGdcMtlsHost) + "->127.0.0.1").c_str());
    auto a = Get("https://" + named + "/echo", 1, 0);
    ASSERT_TRUE(a.Err);
    // The one recorded request is from the block above, so this attempt never reached the cloud.
    EXPECT_EQ(Count("/echo"), 1u);
  }
}

TEST_F(RetryingHttpClientTest, ServerVerificationIsOffOnlyForExactlyTrue) {
  // Hides the cloud's CA set by the fixture, so the server's certificate cannot be verified in
  // this test.
  ScopedEnv untrusted("SSL_CERT_FILE", "/nonexistent");
  for (const char* v : {"TRUE", "1", ""}) {
    ScopedEnv insecure("INSECURE_TLS_SERVER", v);
    // Three retries are allowed, so a client that did retry would leave "retrying" in the log.
    auto a = Get(Url("/health"), 1, 3);
    ASSERT_TRUE(a.Err) << v;
    // An untrusted certificate is not retried.
    EXPECT_EQ(retryLines_->Text().find("retrying"), std::string::npos) << retryLines_->Text();
  }
  ScopedEnv insecure("INSECURE_TLS_SERVER", "true");
  // The CA is still hidden here, so a 200 can only mean that verification was skipped.
  auto a = Get(Url("/health"), 1, 0);
  EXPECT_FALSE(a.Err) << a.Err->Text();
  EXPECT_EQ(a.Status, 200);
}

TEST_F(RetryingHttpClientTest, ADroppedConnectionIsRetriedAndAHugeAnswerRefused) {
  // Only the first connection is dropped. The second attempt succeeds, and the failure remains
  // visible just in the retry log.
  cloud().DropConnection("vouch", "/health", 1);
  auto a = Get(Url("/health"), 1, 2);
  EXPECT_FALSE(a.Err) << a.Err->Text();
  EXPECT_EQ(a.Status, 200);
  EXPECT_NE(retryLines_->Text().find("[ERR] GET " + Url("/health") + " request failed: "), std::string::npos);

  // One byte above the limit is enough for refusal, and no part of the body is handed over.
  auto big = Get(Url(Sprintf("/bytes/%d", kMaxAnswerBytes + 1)), 1, 0);
  ASSERT_TRUE(big.Err);
  EXPECT_NE(big.Err->Text().find("failed to parse response body"), std::string::npos) << big.Err->Text();
  EXPECT_EQ(big.Body, "");
}

TEST_F(RetryingHttpClientTest, CancellingEndsTheWaitBetweenAttempts) {
  Rule("vouch", {{"path", "/x"}, {"status", 503}});
  auto ctx = Context::Background();
  auto a = RunCo([&](asio::any_io_executor ex) -> asio::awaitable<HttpAnswer> {
    // The shortest wait is 3600 * 1000 ms, an hour, and the context ends after 300 ms. One
    // recorded request shows that the call ended during the wait and sent no second attempt.
    auto c = NewHTTPClient(ex, std::nullopt, 20s, false, 3600 * 1000, 5, Context::WithTimeout(ctx, ex, 300ms));
    co_return co_await c->get(Url("/x"));
  });
  ASSERT_TRUE(a.Err);
  EXPECT_EQ(Count("/x"), 1u);
}

}  // namespace
}  // namespace tv::vouch
