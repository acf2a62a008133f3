// TLS over a connected TCP socket (the outbound client's connections) or
// over any Conn (the tunnel's connection, directly or inside a proxy's TLS).
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "base/conn.hpp"

namespace tv::net {

// OpenSSL reads the records from, and writes them to, two buffers of this
// object; the lower connection fills and drains them with one receive or
// send each. Over a socket, a read completes at once, without a round
// through the event loop, when its bytes were received already, and a
// write when it fits the socket's send buffer. Errors are worded as Asio's
// TLS stream words them: OpenSSL's errors in Asio's ssl category,
// asio::error::eof after the peer's close_notify, ssl::error::stream_truncated
// for a stream cut without one. Over a Conn, a failed receive or send also
// keeps the Conn's own error (ReceiveError, SendError).
//
// One read and one write may run at a time, both on the lower connection's
// executor, and side by side: a read may have records to send (the answer
// to a key update, an alert) while a write's send is in flight. One send
// is in flight at a time, from a buffer of its own, while new records
// gather behind it; whoever sends takes everything gathered so far, in
// order. A writer that finds a send in flight waits for it and then sends
// the rest; a reader never waits for a writer: what its read leaves behind
// goes with the send in flight.
class TlsStream {
 public:
  // ssl: a fresh SSL object of a client context; the stream owns it.
  TlsStream(boost::asio::ip::tcp::socket& sock, SSL* ssl);
  TlsStream(tv::Conn& conn, SSL* ssl);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() const { return ssl_; }

  boost::asio::awaitable<void> Handshake(boost::system::error_code& ec);
  // What can be read without waiting, from records received already; 0
  // with would_block when a read would have to wait.
  size_t ReadReceived(boost::asio::mutable_buffer b, boost::system::error_code& ec);
  // All of b1 and b2, as records sent together.
  boost::asio::awaitable<void> Write(boost::asio::const_buffer b1, boost::asio::const_buffer b2,
                                     boost::system::error_code& ec);
  // Write's way for small buffers (a request's head and a short body): all
  // of b1 and b2 encrypted at once, and sent as far as the socket takes
  // them now (over a Conn, nothing is sent here). True when nothing is left
  // to send (or it failed: ec); false when the rest waits for Flush. Large buffers are Write's: it encrypts
  // them in steps.
  bool WriteNow(boost::asio::const_buffer b1, boost::asio::const_buffer b2, boost::system::error_code& ec);
  // The writer's: sends what was written and not sent yet, after the send
  // in flight, if any.
  boost::asio::awaitable<void> Flush(boost::system::error_code& ec);
  // Records that no send has taken and none in flight will: the reader's
  // to send (SendUnsent) after a read.
  bool HasUnsent() const { return !out_.empty() && !sending_ && !flushWaits_; }
  // The reader's: sends what HasUnsent found, and nothing written after.
  boost::asio::awaitable<void> SendUnsent(boost::system::error_code& ec);

  // For the reader, who waits on the socket itself when ReadReceived finds
  // nothing: where the receive goes, and what it brought. Received is
  // false, with ec set, on a failure or at the end of the stream.
  boost::asio::mutable_buffer InputSpace();
  bool Received(size_t n, boost::system::error_code& ec);
  // The reader's whole round: what was received already, or else receives
  // until a record brings some; what the read has to send goes out first.
  boost::asio::awaitable<size_t> Read(boost::asio::mutable_buffer b, boost::system::error_code& ec);

  // Over a Conn: its error of the receive, or of the send, that failed.
  const std::optional<Error>& ReceiveError() const { return receiveErr_; }
  const std::optional<Error>& SendError() const { return sendErr_; }

 private:
  TlsStream(boost::asio::ip::tcp::socket* sock, tv::Conn* conn, SSL* ssl);
  static BIO_METHOD* Method();
  static int BioRead(BIO* b, char* out, size_t size, size_t* read);
  static int BioWrite(BIO* b, const char* in, size_t size, size_t* written);
  static long BioCtrl(BIO* b, int cmd, long num, void* ptr);

  enum class Step { Done, Read, Failed };
  // Hands all of b to OpenSSL, whose records gather in out_; false (ec set)
  // when it failed.
  bool Encrypt(boost::asio::const_buffer b, boost::system::error_code& ec);
  // What a failed SSL call asks for, with ec set when it failed for good.
  Step After(int ret, boost::system::error_code& ec);
  void MapEof(boost::system::error_code& ec) const;
  // One receive into the input buffer; false (ec set) on failure or at the
  // end of the stream.
  boost::asio::awaitable<bool> Fill(boost::system::error_code& ec);
  // As much of out_ as the socket takes without waiting, unless a send is
  // in flight; true when nothing is left (or the send failed: ec).
  bool SendNow(boost::system::error_code& ec);
  // One send of everything out_ holds, from sending_buf_.
  boost::asio::awaitable<void> SendOut(boost::system::error_code& ec);

  boost::asio::ip::tcp::socket* sock_;
  tv::Conn* conn_;
  SSL* ssl_;
  // Received records not yet consumed: in_[inBegin_, inEnd_).
  size_t inSize_;
  std::unique_ptr<char[]> in_;
  size_t inBegin_ = 0, inEnd_ = 0;
  // Records written and not yet sent, and those of the send in flight.
  std::string out_, inFlight_;
  bool sending_ = false;
  // A writer waits for the send in flight to end: what out_ holds is its
  // to send.
  bool flushWaits_ = false;
  // A failed send fails every later one: what it held is lost.
  boost::system::error_code sendFailed_;
  // Wakes a writer waiting for the send in flight; made when first needed.
  std::unique_ptr<boost::asio::steady_timer> sendEnded_;
  std::optional<Error> receiveErr_, sendErr_;
  bool nonBlocking_ = false;
};

}  // namespace tv::net
