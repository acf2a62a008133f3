// The client side of the yamux stream multiplexer: many logical byte streams
// over one Conn. Every stream is itself a Conn.
//
// Flow control is credit: each stream starts with the protocol's 256 KiB
// window in both directions; a stream we open raises its receive window to
// MaxStreamWindowSize at once and tops it up as the application reads. The
// receive window is a promise, not a buffer: an idle stream holds no data
// memory, and what arrives is kept only until it is read.
//
// The session runs three tasks of its own: a reader, a writer (fed by a queue
// of WriteQueue data frames plus a small queue of control frames, which go
// first) and the keep-alive loop. Frames from the server are not trusted: a
// bad version or type, a frame for a stream id that cannot be valid, data
// beyond the granted window, or a go-away with an error code ends the session
// with an error that Err() reports; every stream then fails.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/conn.hpp"
#include "base/error.hpp"

namespace tv::zavo::mux {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct Config {
  // Streams that may await the server's ACK at once; Open waits beyond it.
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  nanoseconds KeepAliveInterval = 30s;
  // Bounds handing one frame to the physical connection (the stream write
  // fails, the session stays) and the wait for a keep-alive answer (the
  // session closes).
  nanoseconds ConnectionWriteTimeout = 10s;
  // A stream this side opened that is not acknowledged in time closes the
  // session.
  nanoseconds StreamOpenTimeout = 75s;
  // A stream this side closed that the server does not close in time is reset.
  nanoseconds StreamCloseTimeout = 300s;
  uint32_t MaxStreamWindowSize = 256 * 1024;
  // Data frames waiting for the writer.
  int WriteQueue = 64;
  // Largest data frame this side sends (also bounded by the send window).
  uint32_t MaxFrameSize = 64 * 1024;
  // Diagnostic lines (trace level), without trailing line feeds.
  std::function<void(std::string_view)> Trace;
};

// The settings of the tunnel's session.
Config TunnelConfig();

// ---- Wire format -----------------------------------------------------------

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum Flag : uint16_t { kSYN = 0x1, kACK = 0x2, kFIN = 0x4, kRST = 0x8 };
enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct Header {
  uint8_t version = kProtoVersion;
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;
};

std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h);
// Parses and checks one header: the version must be 0 and the type known.
// Stream-id rules depend on the session's state and are checked there.
Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes);

// ---- Session ---------------------------------------------------------------

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Ptr = std::shared_ptr<Session>;

  // Starts a client session over conn (which the session owns from now on).
  // Fails only on settings it cannot run with.
  static Result<Ptr> Client(Conn::Ptr conn, Config cfg);
  ~Session();

  // Opens a new stream (ids 1, 3, 5, ...). Sends SYN with the raised window
  // at once; data may follow before the ACK. Waits while AcceptBacklog opens
  // await their ACK. Fails with "session shutdown" once the session ended,
  // "remote end is not accepting connections" after the server's go-away and
  // "streams exhausted" when ids run out.
  boost::asio::awaitable<Result<Conn::Ptr>> Open();

  // Ends the session: closes the physical connection, ends the tasks and
  // fails every stream. Safe from any thread, any number of times.
  void Close();
  bool IsClosed() const;
  // Why the session ended: "session shutdown" after Close, otherwise the
  // error that ended it. Nothing while it runs.
  std::optional<Error> Err() const;
  // Completes when the session has ended.
  boost::asio::awaitable<void> Wait();

  // One ping round trip, bounded by ConnectionWriteTimeout.
  boost::asio::awaitable<Result<nanoseconds>> Ping();
  // Tells the server that no new streams will be accepted.
  void GoAway();

  std::size_t NumStreams() const;
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

  struct Impl;

 private:
  explicit Session(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tv::zavo::mux
