#include "proxy/obs.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <sstream>

#include "base/format.hpp"
#include "base/json.hpp"

namespace tv::proxy {
namespace {

namespace http = boost::beast::http;
using boost::asio::awaitable;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Reads a POST to /status without building the document: only the
// customer name is kept, so a large or deeply nested body costs no memory.
class StatusPostReader {
 public:
  using J = nlohmann::json;
  // As deep as the JSON decoder of the cloud side goes.
  static constexpr int kMaxDepth = 10000;

  std::string name;
  std::optional<std::string> error;

  bool null() { return scalar("null", nullptr); }
  bool boolean(bool) { return scalar("bool", nullptr); }
  bool number_integer(J::number_integer_t) { return scalar("number", nullptr); }
  bool number_unsigned(J::number_unsigned_t) { return scalar("number", nullptr); }
  bool number_float(J::number_float_t, const J::string_t&) { return scalar("number", nullptr); }
  bool string(J::string_t& s) { return scalar("string", &s); }
  bool binary(J::binary_t&) { return scalar("binary", nullptr); }
  bool start_object(std::size_t) { return open("object"); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(J::string_t& k) {
    if (depth_ == 1) named_ = EqualFold(k, "customerName");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    if (what.starts_with("[json.exception.")) what = what.substr(what.find(']') + 2);
    error = what;
    return false;
  }

 private:
  bool scalar(std::string_view type, J::string_t* s) {
    if (depth_ == 0) {
      if (type == "null") return true;  // decodes to nothing
      return fail(Sprintf("cannot decode a JSON %s as a status request", type));
    }
    if (depth_ == 1 && named_) {
      named_ = false;
      if (s) name = std::move(*s);
      else if (type != "null") return fail(Sprintf("customerName must be a string, not a JSON %s", type));
    }
    return true;
  }
  bool open(std::string_view type) {
    if (depth_ == 0 && type != "object") return fail(Sprintf("cannot decode a JSON %s as a status request", type));
    if (depth_ == 1 && named_) return fail(Sprintf("customerName must be a string, not a JSON %s", type));
    if (++depth_ > kMaxDepth) return fail("exceeded max depth");
    return true;
  }
  bool close() {
    --depth_;
    named_ = false;
    return true;
  }
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  int depth_ = 0;
  bool named_ = false;  // the next value at the top level belongs to customerName
};

// The body of a POST to /status: one JSON value holding "customerName"
// (matched without regard to case; other keys are ignored). Text after the
// first value is not looked at. Returns the name, empty when none was given.
Result<std::string> DecodeStatusPost(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Fail("EOF");
  StatusPostReader reader;
  nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  if (reader.error) return Fail(*reader.error);
  return reader.name;
}

// A JSON document as the status endpoints answer it.
struct DocumentTexts {
  const char* collectLog;
  const char* collectAnswer;
  const char* marshalLog;
  const char* marshalAnswer;
  const char* writeLog;
  const char* writeAnswer;
};

constexpr DocumentTexts kStatusTexts{
    "found an error handling the /status request, %q", "an error was found collecting the current proxy status",
    "found an error marshalling the status response, %q", "an error was found marshalling the current proxy status",
    "found an error writing the status response, %q", "found an error writing the status response"};
constexpr DocumentTexts kInfoTexts{
    "found an error handling the /info request, %q", "an error was found collecting instance info",
    "found an error marshalling the info response, %q", "an error was found marshalling the instance info",
    "found an error writing the info response, %q", "found an error writing the info response"};

template <class Doc>
awaitable<void> AnswerDocument(net::ResponseWriter& w, Result<Doc> doc, DocumentTexts t, log::LoggerPtr logger) {
  if (!doc) {
    logger->Error().Msgf(t.collectLog, doc.error());
    co_await net::WriteError(w, t.collectAnswer, 500);
    co_return;
  }
  std::string text;
  std::optional<std::string> marshalError;
  try {
    text = JsonDump(doc->ToJson());
  } catch (const std::exception& e) {
    marshalError = e.what();
  }
  if (marshalError) {
    logger->Error().Msgf(t.marshalLog, *marshalError);
    co_await net::WriteError(w, t.marshalAnswer, 500);
    co_return;
  }
  w.Header().set(http::field::content_type, "application/json");
  w.WriteHeader(200);
  if (auto st = co_await w.Write(text); !st) {
    logger->Error().Msgf(t.writeLog, st.error());
    // The 200 has gone out already; this only reaches a client that still
    // reads.
    co_await net::WriteError(w, t.writeAnswer, 500);
  }
}

}  // namespace

namespace {
// The self-check's client: every request goes through the forward proxy,
// with no time limit of its own (the health request's context bounds it).
std::shared_ptr<net::Client> ProxyClient(boost::asio::any_io_executor ex, const std::string& proxyAddr,
                                         const log::LoggerPtr& logger) {
  net::ClientOptions opts;
  // An address without a host (":8700") listens on every address; the
  // check reaches it over loopback.
  std::string host = proxyAddr.starts_with(':') ? "127.0.0.1" : "";
  std::string text = "http://" + host + proxyAddr;  // the parsed view points into it
  auto url = boost::urls::parse_uri(text);
  // An address that does not form a URL can never be reached: no client,
  // and every self-check fails.
  if (!url) return nullptr;
  opts.Proxy = net::ProxySetting::Fixed(boost::urls::url(*url));
  // Both ends of an idle connection are the agent's own, and the proxy
  // listener never closes an idle client: checks that came at once would
  // otherwise keep a connection each for good. One per event loop is
  // enough for checks that come one after another.
  opts.MaxIdleConnsPerHost = 1;
  return net::Client::New(ex, std::move(opts));
}
}  // namespace

Obs::Obs(boost::asio::any_io_executor ex, std::string proxyAddr, std::shared_ptr<metrics::Metrics> m,
         std::shared_ptr<status::Status> st, std::shared_ptr<state::State> state, log::LoggerPtr logger,
         std::shared_ptr<const RecentErrors> errs)
    : Obs(ProxyClient(ex, proxyAddr, logger), std::move(m), std::move(st), std::move(state), logger, std::move(errs)) {}

Obs::Obs(std::shared_ptr<net::Client> client, std::shared_ptr<metrics::Metrics> m, std::shared_ptr<status::Status> st,
         std::shared_ptr<state::State> state, log::LoggerPtr logger, std::shared_ptr<const RecentErrors> errs)
    : logger_(logger ? std::move(logger) : log::Default()),
      client_(std::move(client)),
      metrics_(std::move(m)),
      status_(std::move(st)),
      state_(std::move(state)),
      errs_(std::move(errs)) {}

awaitable<void> Obs::ServeHTTP(net::ResponseWriter& w, net::ServerRequest& r) {
  std::string path = r.Url.path();
  if (path == "/health") {
    co_await handleHealthReq(w, r);
  } else if (path == "/metrics") {
    co_await metrics_->ServeHTTP(w, r);
  } else if (path == "/status" && r.Method == "GET") {
    co_await doStatusResponse(w, r);
  } else if (path == "/status" && r.Method == "POST") {
    co_await handleStatusPost(w, r);
  } else if (path == "/info") {
    co_await handleInfoReq(w, r);
  } else {
    w.WriteHeader(200);
  }
}

awaitable<void> Obs::handleHealthReq(net::ResponseWriter& w, net::ServerRequest& r) {
  std::vector<std::string> errs;
  if (errs_) errs = errs_->Snapshot();
  if (!errs.empty()) {
    std::string text;
    for (size_t i = 0; i < errs.size(); ++i) text += Sprintf("Error %d: %q\n", i, errs[i]);
    logger_->Error().Msg("Found errors returning 500");
    co_await net::WriteError(w, text, 500);
    co_return;
  }

  net::Request req;
  req.Method = "GET";
  req.Url = boost::urls::url("http://" + std::string(kVouchPseudoHost) + "/ping");
  // Bounded by the health client: when it goes away the check is dropped.
  req.Ctx = r.Ctx;
  Result<net::Response> resp = std::unexpected(Error::New("invalid forward proxy address"));
  if (client_) resp = co_await client_->Do(std::move(req));
  if (!resp) {
    logger_->Error().Msgf("found an error calling the proxy from the healthcheck: %s", resp.error());
    w.WriteHeader(500);
    co_return;
  }
  if (resp->StatusCode == 200) {
    if (resp->Body) resp->Body->Close();
    w.WriteHeader(200);
    co_return;
  }
  logger_->Error().Msgf("non 200 response from tolvane proxy from healthcheck: %s",
                        Sprintf("%d %s", resp->StatusCode, resp->Reason));
  w.WriteHeader(resp->StatusCode);
  if (resp->Body) {
    char buf[16 * 1024];
    for (;;) {
      auto n = co_await resp->Body->Read(boost::asio::buffer(buf));
      if (!n) {
        if (!n.error().Is(ErrorKind::EndOfStream))
          logger_->Error().Msgf("found an error writing the response from the healthcheck: %s", n.error());
        break;
      }
      if (*n == 0) break;
      if (auto st = co_await w.Write(std::string_view(buf, *n)); !st) {
        logger_->Error().Msgf("found an error writing the response from the healthcheck: %s", st.error());
        break;
      }
    }
    resp->Body->Close();
  }
}

awaitable<void> Obs::handleStatusPost(net::ResponseWriter& w, net::ServerRequest& r) {
  auto name = DecodeStatusPost(r.Body);
  if (!name) {
    logger_->Error().Msgf("found an error parsing the json body, %q", name.error());
    w.WriteHeader(400);
    co_return;
  }
  if (!name->empty()) state_->SetCustomerName(*name);
  co_await doStatusResponse(w, r);
}

awaitable<void> Obs::doStatusResponse(net::ResponseWriter& w, net::ServerRequest& r) {
  co_await AnswerDocument(w, status_->GetStatus(), kStatusTexts, logger_);
}

awaitable<void> Obs::handleInfoReq(net::ResponseWriter& w, net::ServerRequest& r) {
  co_await AnswerDocument(w, status_->GetInfo(), kInfoTexts, logger_);
}

}  // namespace tv::proxy
