// The forward proxy's request handler, its CONNECT tunnels and its
// event-stream relay. Run (proxy.hpp) wires these together; tests use them
// directly.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include "base/cert.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "caller/caller.hpp"
#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "net/http.hpp"
#include "net/server.hpp"
#include "proxy/proxy.hpp"
#include "state/state.hpp"

namespace tv::auth {
class VouchAuth;
}

namespace tv::proxy {

// The request headers removed before forwarding.
extern const std::vector<std::string_view> hopHeaders;

// The lookup of the RDC's mTLS host name (GetRDCURL): is-GDC, is-RDC, base
// URL, client certificate, time limit (s), retry wait (ms), retry count.
using RDCLookup = std::function<boost::asio::awaitable<Result<std::string>>(
    bool, bool, std::string, std::optional<TlsCertificate>, int64_t, int64_t, int64_t)>;

class proxy : public RecentErrors, public std::enable_shared_from_this<proxy> {
 public:
  proxy(std::shared_ptr<caller::Caller> c, std::string addr, log::LoggerPtr logger,
        std::shared_ptr<metrics::Metrics> m, std::shared_ptr<state::State> st, RDCLookup lookup);

  boost::asio::awaitable<void> ServeHTTP(net::ResponseWriter& w, net::ServerRequest& r);
  std::vector<std::string> Snapshot() const override;

  // Settings from the configuration (httpProxySettings, newProxyHandler).
  std::optional<boost::urls::url> httpProxy;
  std::string proxyAuthZHeader;
  // Sets httpProxy and proxyAuthZHeader from the upstream proxy's setting.
  void useUpstreamProxy(const std::optional<net::ProxySetting>& upstream);
  std::string vouchMtlsHost;

  // CONNECT (connect.cpp).
  boost::asio::awaitable<Status> handleConnectReq(net::ResponseWriter& w, net::ServerRequest& r);
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connectToDownstream(net::ServerRequest& r);

  void setRecentErrors(const Error& err);
  void clearRecentErrors();

 private:
  boost::asio::awaitable<Status> updateRDCURL(net::ResponseWriter& w, Context::Ptr ctx);
  boost::asio::awaitable<void> setHttpError(net::ResponseWriter& w, const Error& err, std::string_view description,
                                            int status);
  // The steps of ServeHTTP. Those that return an optional answer the client
  // themselves and return nothing when the request ends there.
  boost::asio::awaitable<void> serveConnect(net::ResponseWriter& w, net::ServerRequest& r);
  // Points the URL at the service its pseudo-host names, without waiting;
  // what it could not do is left to routeByHost.
  struct Routing {
    enum class Next { Routed, Refuse, LookUpRdc, Fail } next = Next::Routed;
    bool toRdc = false;           // Routed: the request goes to the RDC
    std::string_view refusal;     // Refuse: the 403's text
    std::optional<Error> failure;  // Fail
  };
  Routing routeNow(net::ServerRequest& r, bool rdcLookedUp);
  // The rest of the routing, from the outcome of routeNow: the RDC's address
  // looked up, or the client answered. True for the RDC.
  boost::asio::awaitable<std::optional<bool>> routeByHost(net::ResponseWriter& w, net::ServerRequest& r,
                                                          Routing routing);
  // The outbound request; one that may go out once more keeps what it needs
  // in r, others hand theirs over.
  static net::Request outbound(net::ServerRequest& r, bool keepForResend);
  // After the exchange with the cloud: its failure answered, or the recent
  // errors cleared.
  boost::asio::awaitable<void> forwardFailed(net::ResponseWriter& w, const Error& err);
  void forwarded();
  boost::asio::awaitable<bool> rerouteToNewRdc(net::ResponseWriter& w, net::ServerRequest& r,
                                               net::Response& unauthorized);
  boost::asio::awaitable<void> relayAnswer(net::ResponseWriter& w, net::ServerRequest& r, net::Response& resp);
  boost::asio::awaitable<void> relayEventStream(net::ResponseWriter& w, net::ServerRequest& r, net::Response& resp);

  mutable std::mutex mu_;
  std::shared_ptr<caller::Caller> caller_;
  std::string addr_;
  log::LoggerPtr logger_;
  std::vector<std::string> Errs;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<state::State> state_;
  RDCLookup lookup_;
};

// newProxyHandler. In authenticated mode the credential manager comes from
// makeAuth (the rotation starts with it).
// upstream is what httpProxySettings read.
boost::asio::awaitable<Result<std::shared_ptr<proxy>>> newProxyHandler(
    Context::Ptr ctx, std::string addr, std::shared_ptr<const config::Config> cfg,
    std::optional<net::ProxySetting> upstream, std::shared_ptr<metrics::Metrics> m, bool proxyOnly,
    std::shared_ptr<state::State> st, log::LoggerPtr logger, RDCLookup lookup = {});

// Reads "http-proxy", once for the whole proxy: the setting the caller sends
// through, and httpProxy and proxyAuthZHeader of the handler (for CONNECT)
// come from it. A value that does not parse is returned as an error (Run
// ends the process on it).
Result<std::optional<net::ProxySetting>> httpProxySettings(const config::Config& cfg);

// Appends every value of src to dst under the header's canonical name.
void copyHeader(net::Headers& dst, const net::Headers& src);
std::string CanonicalHeaderKey(std::string_view key);
// Whether CanonicalHeaderKey would return the name as it is.
bool IsCanonicalKey(std::string_view key);

// One TCP connection to "host:port", with keep-alive; cancelled with ctx.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connectToDownstream(std::string hostPort,
                                                                                  Context::Ptr ctx);
// Copies both ways until both directions ended; the clean end of one
// direction is passed on by shutting the sending side of the other socket.
// The result of the one that ended last. early is sent to down before
// anything else.
boost::asio::awaitable<Status> biTunnel(boost::asio::ip::tcp::socket& client, boost::asio::ip::tcp::socket& down,
                                        std::string early = {});

// Event streams (sse.cpp).
class BufferedReader {
 public:
  explicit BufferedReader(net::Body& src, size_t size = 4096) : src_(src), buf_(size) {}
  // Up to and including the next line feed; at a failed read the
  // incomplete line is dropped and the error returned. A line longer than
  // limit fails once that much has arrived, and TooLong says so from then on.
  boost::asio::awaitable<Result<std::string>> ReadLine(size_t limit = SIZE_MAX);
  bool TooLong() const { return tooLong_; }

 private:
  net::Body& src_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool tooLong_ = false;
};

using WriteFn = std::function<boost::asio::awaitable<Status>(std::string_view)>;
using FlushFn = std::function<boost::asio::awaitable<Status>()>;

// The most one event may hold. An upstream that sends more without a blank
// line (or a line feed) ends the stream with an error rather than make the
// relay hold it all.
constexpr size_t kMaxEventBytes = 4 << 20;

// One event: the lines up to and including the first line that is a lone
// "\n"; with an error, what was gathered before it. Past maxEvent bytes the
// complete lines gathered come with an error that says so.
boost::asio::awaitable<std::pair<std::string, std::optional<Error>>> readSSE(BufferedReader& r,
                                                                            size_t maxEvent = kMaxEventBytes);
boost::asio::awaitable<Status> receiveSSEs(net::Body& body, WriteFn write, FlushFn flush, const log::LoggerPtr& logger);
boost::asio::awaitable<Status> receiveCompressedSSE(net::Body& body, net::ResponseWriter& w, FlushFn flusher,
                                                    const log::LoggerPtr& logger);

}  // namespace tv::proxy
