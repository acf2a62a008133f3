/*
 * Turns a URL into the parts needed to connect, opens TCP connections from them, asks a proxy for
 * a tunnel and words the failures. DialTcp runs the name lookup and then the connect as two races
 * against the context, and hands back a connected socket. ClientImpl::Dial wraps that socket in a
 * ClientConn, while ProxyConnect works on a socket that is already connected. An ended context
 * takes precedence in the errors, so callers see its error rather than the socket's.
 */
#include "net/dial.hpp"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>

#include "base/conn.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "net/client_internal.hpp"
#include "net/http_parser.hpp"
#include "net/http_read.hpp"
#include "net/tls.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

Result<Endpoint> EndpointOf(boost::urls::url_view u) {
  Endpoint e;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") e.https = true;
  else if (scheme != "http") return Fail(Sprintf("unsupported protocol scheme %q", scheme));
  if (u.encoded_host().empty()) return Fail("no Host in request URL");
  // An address is written back from its parsed form and marked, so that DialTcp skips the lookup;
  // any other host goes in percent-decoded.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      e.host = u.host_ipv4_address().to_string();
      e.ipLiteral = true;
      break;
    case boost::urls::host_type::ipv6:
      e.host = u.host_ipv6_address().to_string();
      e.ipLiteral = true;
      break;
    default:
      e.host = u.host_address();
      break;
  }
  e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (e.https ? "443" : "80");
  e.authority = std::string(u.encoded_host_and_port());
  if (!u.has_port()) e.authority += ":" + e.port;
  return e;
}

namespace {

// Races an operation against the context and an optional time limit.
// Returns 0 when the operation finished, 1 when the context ended first, 2
// when the time ran out.
asio::awaitable<void> SleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The first awaitable to finish cancels the others, and || resumes only when those have wound up,
// so what op refers to need last no longer than Race. op has to report failure through an out
// parameter: an exception would not count as finishing, and the race would go on without it. A
// context already over gives 1 with op never started.
template <class Op>
asio::awaitable<int> Race(Op op, const Context::Ptr& ctx, std::chrono::nanoseconds limit) {
  if (ctx && ctx->Done()) co_return 1;
  bool timed = limit.count() > 0;
  if (ctx && timed) {
    auto r = co_await (std::move(op) || ctx->Wait() || SleepFor(limit));
    co_return static_cast<int>(r.index());
  }
  if (ctx) {
    auto r = co_await (std::move(op) || ctx->Wait());
    co_return static_cast<int>(r.index());
  }
  if (timed) {
    auto r = co_await (std::move(op) || SleepFor(limit));
    // Without a context the timer is the second awaitable, index 1, and is mapped to the 2 that
    // callers expect.
    co_return r.index() == 0 ? 0 : 2;
  }
  co_await std::move(op);
  co_return 0;
}

// Tries the addresses in order; out ends as success or the last address's error. The starting
// value keeps an empty list from passing for success.
asio::awaitable<void> ConnectAll(tcp::socket& sock, const std::vector<tcp::endpoint>& eps, error_code& out) {
  out = asio::error::host_not_found;
  for (const auto& ep : eps) {
    error_code ec;
    // async_connect opens a closed socket for the endpoint's own protocol. One left open by a
    // failed IPv6 attempt could not be used for an IPv4 address.
    if (sock.is_open()) sock.close(ec);
    co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    out = ec;
    if (!ec) co_return;
  }
}

asio::awaitable<void> ResolveInto(tcp::resolver& res, const std::string& host, const std::string& port,
                                  std::vector<tcp::endpoint>& eps, error_code& out) {
  auto results = co_await res.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, out));
  if (!out)
    for (const auto& r : results) eps.push_back(r.endpoint());
}

}  // namespace

asio::awaitable<Result<tcp::socket>> DialTcp(asio::any_io_executor ex, Endpoint to, Context::Ptr ctx,
                                             DialOptions opts) {
  const std::string& prefix = opts.ErrorPrefix;
  std::vector<tcp::endpoint> eps;
  if (to.ipLiteral) {
    error_code ec;
    auto addr = asio::ip::make_address(to.host, ec);
    auto port = ParsePort(to.port);
    if (ec || !port || *port == 0)
      co_return Fail(Sprintf("%sdial tcp %s: invalid address", prefix, JoinHostPort(to.host, to.port)));
    eps.emplace_back(addr, *port);
  } else {
    tcp::resolver res(co_await asio::this_coro::executor);
    error_code ec;
    // Zero, because ConnectTimeout does not cover the lookup, which only the context can cut
    // short.
    int who = co_await Race(ResolveInto(res, to.host, to.port, eps, ec), ctx, std::chrono::nanoseconds(0));
    if (who == 1) co_return Fail(ContextError(ctx));
    if (ec || eps.empty())
      co_return Fail(Sprintf("%sdial tcp: lookup %s: %s", prefix, to.host,
                             ec ? LowerFirst(ec.message()) : std::string("no such host")));
  }
  tcp::socket sock(ex);
  error_code ec;
  // One limit covers the whole list: with 10 s and three addresses, a first one that hangs for 10
  // s leaves nothing for the others.
  int who = co_await Race(ConnectAll(sock, eps, ec), ctx, opts.ConnectTimeout);
  if (who == 1) co_return Fail(ContextError(ctx));
  // A sole address is named itself; with several, the host and port as asked for, since the error
  // stands for the whole list.
  std::string where = eps.size() == 1 ? EndpointText(eps.front()) : JoinHostPort(to.host, to.port);
  if (who == 2) co_return Fail(Sprintf("%sdial tcp %s: i/o timeout", prefix, where), ErrorKind::Timeout);
  if (ec) co_return Fail(Sprintf("%sdial tcp %s: connect: %s", prefix, where, LowerFirst(ec.message())));
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  co_return std::move(sock);
}

asio::awaitable<Status> ProxyConnect(tcp::socket& sock, beast::flat_buffer& buf, std::string authority,
                                     std::string proxyAuthorization, Context::Ptr ctx) {
  error_code ig;
  // Taken before any traffic: once the peer has reset the connection, the socket may no longer
  // give its remote end.
  const std::string local = EndpointText(sock.local_endpoint(ig));
  const std::string remote = EndpointText(sock.remote_endpoint(ig));
  auto failed = [&](std::string_view op, const error_code& ec) {
    auto e = SocketError(op, local, remote, ec, ctx);
    // SocketError has then returned the context's own error, which goes out without the proxy
    // prefix.
    if (ctx && ctx->Done()) return e;
    return Error::New("proxyconnect tcp: " + e.Text(), e.Kind());
  };
  std::string head = ConnectRequest(authority, {{"Proxy-Authorization", proxyAuthorization}});
  error_code ec;
  co_await asio::async_write(sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(failed("write", ec));
  ResponseParser p;
  p.skip(true);  // the answer to CONNECT has no body
  co_await ReadHttp(sock, buf, p, true, ec);
  if (ec) co_return Fail(failed("read", ec));
  if (p.result_int() != 200) {
    co_return Fail(Sprintf("proxyconnect tcp: %d %s", p.result_int(), std::string(p.reason())));
  }
  buf.consume(buf.size());
  co_return Status{};
}

bool IsResetCode(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

// ctx must be set; one that gives no error of its own counts as cancelled.
Error ContextError(const Context::Ptr& ctx) {
  auto e = ctx->Err();
  return e ? *e : Error::New("context canceled", ErrorKind::Cancelled);
}

Error SocketError(std::string_view op, std::string_view local, std::string_view remote, const error_code& ec,
                  const Context::Ptr& ctx) {
  // Comes first, so that an ended context wins over whatever code the socket gave.
  if (ctx && ctx->Done()) return ContextError(ctx);
  if (IsResetCode(ec))
    return Error::New(Sprintf("%s tcp %s->%s: connection reset by peer", op, local, remote), ErrorKind::ConnReset);
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == ssl::error::stream_truncated)
    return Error::New("unexpected EOF");
  return Error::New(Sprintf("%s tcp %s->%s: %s", op, local, remote, TlsErrorReason(ec)));
}

// r.proxy picks the first hop, and the prefix makes its errors read as the proxy's. Only the TCP
// connection is made: neither CONNECT nor TLS happens here.
asio::awaitable<Result<std::shared_ptr<ClientConn>>> ClientImpl::Dial(const Route& r, const Context::Ptr& ctx) {
  DialOptions opts;
  opts.ConnectTimeout = opts_.ConnectTimeout;
  if (r.proxy) opts.ErrorPrefix = "proxyconnect tcp: ";
  auto loop = LoopOf(co_await asio::this_coro::executor);
  auto sock = co_await DialTcp(loop, r.proxy ? r.proxyEp : r.target, ctx, std::move(opts));
  if (!sock) co_return Fail(sock.error());
  auto conn = std::make_shared<ClientConn>(std::move(*sock));
  // Room for a whole TLS record's plaintext: a read takes it in one go,
  // rather than in pieces of the buffer's first size.
  conn->buf.reserve(16 << 10);
  error_code ignored;
  conn->local = EndpointText(conn->sock.local_endpoint(ignored));
  conn->remote = EndpointText(conn->sock.remote_endpoint(ignored));
  conn->key = r.key;
  co_return conn;
}

}  // namespace tv::net
