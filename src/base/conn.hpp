// A byte stream as the tunnel's layers see one another. TCP, a tunnel through
// a corporate proxy, TLS, WebSocket, a multiplexed stream and an encrypted
// stream are all Conns, and each layer wraps the one below it.
//
// Rules every implementation keeps:
// - One Read and one Write may be in flight at the same time (from different
//   coroutines); two concurrent Reads (or Writes) are a caller bug.
// - Close may be called from any thread, any number of times. It ends the
//   stream: pending and later Reads and Writes fail promptly (so Close is how
//   a waiting peer is cancelled), and the layer below is closed too.
// - Read returns at least one byte, or an error; the peer's clean end of the
//   stream is an error of kind EndOfStream.
// - Write sends all of the buffer or fails.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tv {

class Conn {
 public:
  using Ptr = std::shared_ptr<Conn>;
  virtual ~Conn() = default;

  virtual boost::asio::awaitable<Result<std::size_t>> Read(boost::asio::mutable_buffer buf) = 0;
  virtual boost::asio::awaitable<Status> Write(boost::asio::const_buffer buf) = 0;
  virtual void Close() = 0;
  // The executor the stream's operations complete on.
  virtual boost::asio::any_io_executor GetExecutor() const = 0;
  // "host:port" of each end, for log lines; empty where a layer has none.
  virtual std::string LocalAddr() const { return {}; }
  virtual std::string RemoteAddr() const { return {}; }
};

// The error for a failed socket operation: a reset or broken pipe is
// ConnReset, an aborted operation Cancelled, the end of the stream
// EndOfStream ("EOF"); anything else carries its code.
Error IoError(const boost::system::error_code& ec);

// "host:port" of a TCP endpoint, with an IPv6 address in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// Reads exactly buf.size() bytes (an end of stream before that is an error).
boost::asio::awaitable<Status> ReadFull(Conn& c, boost::asio::mutable_buffer buf);

// A connected TCP socket as a Conn. Close shuts the socket down on its own
// executor.
Conn::Ptr NewTcpConn(boost::asio::ip::tcp::socket socket);

// Two Conns joined back to back in memory (what one writes the other reads),
// on the given executor; for tests and in-process plumbing. Writes complete
// once the bytes are queued for the other side.
std::pair<Conn::Ptr, Conn::Ptr> ConnPipe(boost::asio::any_io_executor ex);

}  // namespace tv
