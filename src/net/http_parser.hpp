// The HTTP/1 parser every reader of outside requests and answers uses.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/system/error_code.hpp>

#include "net/headers.hpp"

namespace tv::net {

// Reads an HTTP/1.0 or 1.1 request or answer as it arrives. The interface
// and the framing rules are those of Beast's basic_parser (put and
// put_eof, errors from boost::beast::http::error, one step per put: the
// head, a chunk's header or a piece of body), so that readers written for
// one serve the other. The head is read in one pass once it is all at
// hand, its fields going straight into the header map.
//
// Where it differs from Beast's parser:
// - A head is taken whole or not at all: until its end has arrived, put
//   uses no bytes and says need_more. header_limit bounds the whole head,
//   however many reads it came in (Beast's bound applies to each read's
//   unparsed rest, so a slow stream of small fields never met it).
// - A field of 64 KiB or more, in the head or in a chunked body's trailer,
//   ends the read with header_limit (a header map cannot hold it).
//
// The body goes into a buffer the reader hands in before each read (as
// Beast's buffer_body: data and size advance as bytes arrive; with no
// buffer, or a full one, the read stops with need_buffer), or is appended
// to a string (body_to).
template <bool IsRequest>
class Http1Parser {
 public:
  using error_code = boost::system::error_code;

  struct BodyBuffer {
    void* data = nullptr;
    size_t size = 0;
  };

  // Parses from the front of in and returns the number of bytes used.
  // need_more: nothing more can be done before more bytes arrive.
  size_t put(boost::asio::const_buffer in, error_code& ec);
  // The stream ended: completes a body read until the close, or reports a
  // message cut short (partial_message). Only after got_some().
  void put_eof(error_code& ec);
  // The stream ended where a message may start or go on: put_eof after the
  // message's first byte, end_of_stream before it (as Beast's reads say).
  void stream_ended(error_code& ec);

  bool got_some() const { return state_ != State::Nothing; }
  bool is_header_done() const { return state_ > State::Head; }
  bool is_done() const { return state_ == State::Complete; }
  // The body ends where the stream does.
  bool need_eof() const { return (flags_ & kNeedEof) != 0; }
  // The length the head gives the body, if it gives one.
  std::optional<std::uint64_t> content_length() const {
    if (flags_ & kContentLength) return contentLength_;
    return std::nullopt;
  }
  // The connection may carry another exchange after this one.
  bool keep_alive() const;
  // The message has no body whatever its head says (the answer to HEAD or
  // CONNECT). Before the first put.
  void skip(bool v) { flags_ = v ? flags_ | kSkipBody : flags_ & ~kSkipBody; }
  void header_limit(std::uint32_t v) { headerLimit_ = v; }
  void body_limit(std::optional<std::uint64_t> v) { bodyLimit_ = v; }
  // The body is appended to *s, which must outlive the parse.
  void body_to(std::string* s) { bodySink_ = s; }
  // A request's Host goes to *s instead of the header map (the first one
  // if there are several; the others are dropped), for readers that keep
  // the host apart anyway. *s must outlive the parse.
  void host_to(std::string* s) { hostSink_ = s; }

  // An answer's status and reason.
  int result_int() const { return status_; }
  std::string_view reason() const { return reason_; }
  // A request's method and target; version() is 10 or 11 for both.
  std::string& method() { return method_; }
  std::string& target() { return target_; }
  unsigned version() const { return version_; }
  Headers& header() { return header_; }
  BodyBuffer& body() { return body_; }

 private:
  enum class State : std::uint8_t { Nothing, Head, Body, BodyToEof, ChunkHeader, ChunkBody, Complete };

  static constexpr unsigned kSkipBody = 1u << 0;
  static constexpr unsigned kHttp11 = 1u << 1;
  static constexpr unsigned kContentLength = 1u << 2;
  static constexpr unsigned kChunked = 1u << 3;
  static constexpr unsigned kNeedEof = 1u << 4;
  static constexpr unsigned kConnectionClose = 1u << 5;
  static constexpr unsigned kConnectionKeepAlive = 1u << 6;
  static constexpr unsigned kExpectCrlf = 1u << 7;
  static constexpr unsigned kFinalChunk = 1u << 8;

  size_t putHead(const char* p0, size_t n, error_code& ec);
  void parseStatusLine(const char*& p, const char* last, error_code& ec);
  void parseRequestLine(const char*& p, const char* last, error_code& ec);
  void parseFields(const char*& p, const char* last, error_code& ec);
  // Reads what the field says of the framing; returns its code.
  boost::beast::http::field onField(std::string_view name, std::string_view value, error_code& ec);
  void finishHead(error_code& ec);
  void parseChunkHeader(const char*& p0, size_t n, error_code& ec);
  size_t onBody(const char* p, size_t n, error_code& ec);

  State state_ = State::Nothing;
  unsigned flags_ = 0;
  int status_ = 0;
  unsigned version_ = 11;
  std::uint32_t headerLimit_ = 8192;
  std::optional<std::uint64_t> bodyLimit_ = IsRequest ? 1 << 20 : 8 << 20;
  std::uint64_t len_ = 0;  // what is left of the body or of the chunk
  std::uint64_t contentLength_ = 0;
  size_t skip_ = 0;  // where to look on for the end of a head, a line or a trailer
  std::string reason_;
  std::string method_;
  std::string target_;
  std::string* bodySink_ = nullptr;
  std::string* hostSink_ = nullptr;
  bool hostSeen_ = false;
  std::string fold_;  // a value continued over several lines
  Headers header_;
  BodyBuffer body_;
};

extern template class Http1Parser<true>;
extern template class Http1Parser<false>;
using RequestParser = Http1Parser<true>;
using ResponseParser = Http1Parser<false>;

}  // namespace tv::net
