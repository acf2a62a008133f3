// An HTTP/1.1 server in the style the agent's handlers are written in: a
// handler gets a ResponseWriter and a request, may stream and flush, and may
// take the connection over (CONNECT).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "net/headers.hpp"

namespace tv::net {

struct ServerRequest {
  std::string Method;
  std::string Target;    // the request-target as received
  boost::urls::url Url;  // parsed target; absolute for proxy requests
  std::string Host;      // the Host header (or the authority of an absolute target)
  Headers Header;
  std::string Body;
  unsigned Version = 11;  // 10 or 11
  std::string RemoteAddr;
  // Cancelled when the client goes away or the handler returns.
  Context::Ptr Ctx;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and headers at the first Write or Flush; later
  // calls are ignored.
  virtual void WriteHeader(int status) = 0;
  virtual boost::asio::awaitable<Status> Write(std::string_view data) = 0;
  // Write, taking the bytes over rather than copying them (an answer relayed
  // whole).
  virtual boost::asio::awaitable<Status> WriteOwned(std::string data) { co_return co_await Write(data); }
  virtual boost::asio::awaitable<Status> Flush() = 0;
  // WriteOwned and then Flush.
  virtual boost::asio::awaitable<Status> WriteOwnedAndFlush(std::string data) {
    auto st = co_await WriteOwned(std::move(data));
    if (st) st = co_await Flush();
    co_return st;
  }
  // Takes the connection over: the head written so far (if any) is sent
  // first, then the server forgets the socket.
  virtual boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Hijack() = 0;
  // After Hijack: the bytes the client sent behind the request that the
  // server had already read; they belong to whoever took the connection.
  virtual std::string Buffered() { return {}; }
  virtual bool HeaderWritten() const = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, ServerRequest&)>;

// A plain-text error answer: the text and a newline, with "Content-Type"
// "text/plain; charset=utf-8" and "X-Content-Type-Options" "nosniff".
boost::asio::awaitable<void> WriteError(ResponseWriter& w, std::string_view text, int status);

// Request heads above MaxHeaderBytes get 431; bodies are read whole before
// the handler runs, up to 64 MiB (413 above). There are no read, write or
// idle timeouts. The Host header moves from Header to ServerRequest::Host;
// "Expect: 100-continue" is answered by the server and removed.
//
// The heads and bodies of all requests the server holds at once (being read
// or being served) share MemoryBudget bytes: a request that would take more
// than is left gets 503 and its connection is closed. A request's first
// kRequestFreeBytes do not count, so small requests never wait on or touch
// the shared count; the budget is larger than one request of the largest
// head and body, which therefore always gets through on its own.
constexpr size_t kRequestFreeBytes = 16 << 10;
struct ServerOptions {
  size_t MaxHeaderBytes = 1 << 20;
  size_t MemoryBudget = 128 << 20;
};

class Server {
 public:
  static std::shared_ptr<Server> New(boost::asio::any_io_executor ex, Handler h, log::LoggerPtr logger,
                                     ServerOptions opts = {});
  virtual ~Server() = default;
  // Binds and listens on "host:port".
  virtual Status Listen(const std::string& addr) = 0;
  virtual boost::asio::ip::tcp::endpoint LocalEndpoint() const = 0;
  // Accepts until Shutdown; returns an error unless closed by Shutdown.
  virtual boost::asio::awaitable<Status> Serve() = 0;
  // Stops accepting, closes idle connections and waits for active requests
  // until the deadline. Hijacked connections are not waited for.
  virtual boost::asio::awaitable<Status> Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace tv::net
