// The tunnel's WebSocket step (RFC 6455, client side) as a byte stream.
//
// The handshake is a GET for a fixed path with exactly these headers, in this
// order: Host, Upgrade, Connection, Sec-WebSocket-Key, Origin,
// Sec-WebSocket-Version. Afterwards every Write is one final, masked text
// frame (opcode 1); Reads return the payloads of incoming data frames in
// order, frame boundaries meaning nothing. Pings are answered, a close frame
// from the server ends the stream, and frames no client may receive (masked,
// reserved bits, unknown opcodes, broken fragmentation, bad control frames)
// are answered with close 1002 and end the stream with an error. Close sends
// close 1000 and closes the layers below.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/conn.hpp"
#include "base/error.hpp"
#include "zavo/pkg/util/net/dial.hpp"

namespace tv::zavo::net {

inline constexpr const char* kWebsocketPath = "/~!zavo";

// Runs the handshake over conn (for host, the server name without a port)
// and returns the WebSocket stream on top of it. On failure conn is closed.
// Errors: "bad status", "missing or bad upgrade", "mismatch
// challenge/response", "unsupported extensions", or the I/O error below.
boost::asio::awaitable<Result<Conn::Ptr>> WebsocketClient(Conn::Ptr conn, std::string host,
                                                          std::string path = kWebsocketPath);

// The WebSocket step as an after-hook of DialContext: the handshake on
// kWebsocketPath with host (no port) in Host and Origin. The protocol names
// the transport below ("tcp"); it shapes nothing on the wire. The handshake,
// and with it the TLS handshake below that runs on first use, is bounded by
// kWebsocketHandshakeTimeout and by the dial's context.
inline constexpr std::chrono::seconds kWebsocketHandshakeTimeout{10};
AfterHookFunc DialHookWebsocket(std::string protocol, std::string host);

// The handshake request for a host and key (base64 of 16 bytes).
std::string WebsocketRequest(std::string_view host, std::string_view path, std::string_view key);
// The Sec-WebSocket-Accept value a server must answer to key.
std::string WebsocketAccept(std::string_view key);

// ---- Frame parser (exposed for tests and fuzzing) ---------------------------

enum class WsOpcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct WsFrameHeader {
  bool fin = false;
  uint8_t rsv = 0;
  uint8_t opcode = 0;
  bool masked = false;
  uint32_t maskKey = 0;
  uint64_t length = 0;
  std::size_t headerSize = 0;
};

// Parses a frame header from the front of bytes. Returns the header, or
// nothing when more bytes are needed; an error for a header no client may
// accept (the text says why; all of them are protocol errors, close 1002).
// inFragment says whether a fragmented data message is open.
struct WsParse {
  bool complete = false;
  WsFrameHeader header;
};
Result<WsParse> ParseWsFrameHeader(std::span<const uint8_t> bytes, bool inFragment);

// A masked client frame carrying payload (opcode as given), ready to send.
std::string EncodeWsClientFrame(WsOpcode op, std::span<const uint8_t> payload, uint32_t maskKey);

}  // namespace tv::zavo::net
