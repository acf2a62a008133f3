// TLS over a connected TCP socket, for the outbound client's connections.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tv::net {

// OpenSSL reads the records from, and writes them to, two buffers of this
// object; the socket fills and drains them with one receive or send each.
// A read completes at once, without a round through the event loop, when
// its bytes were received already, and a write when it fits the socket's
// send buffer. Errors are worded as Asio's TLS stream words them:
// OpenSSL's errors in Asio's ssl category, asio::error::eof after the
// peer's close_notify, ssl::error::stream_truncated for a stream cut
// without one.
//
// One read and one write may run at a time, both on the socket's thread.
class TlsStream {
 public:
  // ssl: a fresh SSL object of a client context; the stream owns it.
  TlsStream(boost::asio::ip::tcp::socket& sock, SSL* ssl);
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
  // them now. True when nothing is left to send (or it failed: ec); false
  // when the rest waits for Flush. Large buffers are Write's: it encrypts
  // them in steps.
  bool WriteNow(boost::asio::const_buffer b1, boost::asio::const_buffer b2, boost::system::error_code& ec);
  // Sends what was written and not sent yet.
  boost::asio::awaitable<void> Flush(boost::system::error_code& ec);
  bool HasUnsent() const { return !out_.empty(); }

  // For the reader, who waits on the socket itself when ReadReceived finds
  // nothing: where the receive goes, and what it brought. Received is
  // false, with ec set, on a failure or at the end of the stream.
  boost::asio::mutable_buffer InputSpace();
  bool Received(size_t n, boost::system::error_code& ec);

 private:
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
  // One receive into the input buffer; false (ec set) on failure or at the
  // end of the stream.
  boost::asio::awaitable<bool> Fill(boost::system::error_code& ec);
  void MapEof(boost::system::error_code& ec) const;
  // As much of it as the socket takes without waiting; true when all of it
  // went (or the send failed: ec).
  bool SendNow(boost::system::error_code& ec);

  boost::asio::ip::tcp::socket& sock_;
  SSL* ssl_;
  // Received records not yet consumed: in_[inBegin_, inEnd_).
  std::unique_ptr<char[]> in_;
  size_t inBegin_ = 0, inEnd_ = 0;
  // Records written and not yet sent.
  std::string out_;
  bool nonBlocking_ = false;
};

}  // namespace tv::net
