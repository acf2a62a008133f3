// Opening connections: TCP with a time limit, the corporate proxy's CONNECT
// with its Proxy-Authorization value, and the wording of socket errors. The
// outbound HTTP client dials with these, and so can any other dialer (a
// tunnel's proxy steps) that needs the same behaviour and error texts.
#pragma once
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/url/url_view.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/headers.hpp"
#include "net/http_read.hpp"

namespace tv::net {

// The parts of an http or https URL a connection is made from.
struct Endpoint {
  bool https = false;
  std::string host;       // address or name, IPv6 without brackets
  std::string port;       // explicit or the scheme's default
  std::string authority;  // host:port as written, IPv6 in brackets, the port always there
  bool ipLiteral = false;
};
Result<Endpoint> EndpointOf(boost::urls::url_view u);

struct DialOptions {
  // Zero means no limit; the context ends the dial either way.
  std::chrono::nanoseconds ConnectTimeout{0};
  // Put before every error text ("proxyconnect tcp: " when the first hop is a proxy).
  std::string ErrorPrefix;
};

// Resolves the host (unless it is an address) and connects to the first
// address that takes the connection, on ex, with TCP_NODELAY and keep-alive.
// Errors read "dial tcp 127.0.0.1:1: connect: connection refused", "dial tcp:
// lookup name: ...", "dial tcp ...: i/o timeout" (ErrorKind::Timeout); when
// the context ends first, its error.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTcp(boost::asio::any_io_executor ex, Endpoint to,
                                                                     Context::Ptr ctx, DialOptions opts);

// "Basic " + base64(user ":" password) from the URL's decoded user info;
// empty without user info.
std::string BasicProxyAuthorization(const boost::urls::url_view& proxy);

// The start of a CONNECT request for authority ("host:port"): the request
// line and Host. The caller adds its fields and the blank line.
std::string StartConnectHead(std::string_view authority);
// A whole CONNECT request: the request line, Host, then the fields in the
// order given (those with an empty value left out), then the blank line.
std::string ConnectRequest(std::string_view authority,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// A proxy's answer to CONNECT.
struct ConnectAnswer {
  int Status = 0;
  std::string Reason;
  Headers Header;
  std::string Rest;  // what came after the answer: the tunnel's first bytes
};
// Reads the answer to a CONNECT through read with the HTTP/1 parser. With
// dropBody, the body of an answer other than 200 is read and dropped when
// the head gives its length or says chunked, so that the connection can
// carry a second CONNECT (an authentication round); one that runs until
// the close is not waited for. Errors: "malformed HTTP response %q" (the
// status line), "malformed HTTP status code %q", "malformed MIME header
// line: %s", "malformed HTTP response body", "proxy response head too
// large", "proxy closed the connection before answering: unexpected EOF"
// (ErrorKind::EndOfStream), or read's own.
boost::asio::awaitable<Result<ConnectAnswer>> ReadConnectAnswer(ReadSomeFunc read, bool dropBody);

// Asks the proxy at the other end of sock for a tunnel to authority and reads
// its answer; anything but 200 is an error ("proxyconnect tcp: 407 Proxy
// Authentication Required"). buf is the connection's read buffer.
boost::asio::awaitable<Status> ProxyConnect(boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf,
                                            std::string authority, std::string proxyAuthorization,
                                            Context::Ptr ctx);

// A reset, a broken pipe or an aborted connection.
bool IsResetCode(const boost::system::error_code& ec);
// The error a context ended with.
Error ContextError(const Context::Ptr& ctx);
// A failed read or write on an established connection, worded like "read tcp
// 127.0.0.1:5000->127.0.0.1:443: connection reset by peer" (ErrorKind::ConnReset);
// an early end of the stream is "unexpected EOF"; when ctx has ended, its error.
Error SocketError(std::string_view op, std::string_view local, std::string_view remote,
                  const boost::system::error_code& ec, const Context::Ptr& ctx);

}  // namespace tv::net
