#include "net/tls_stream.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tv::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A full record and then some: one receive takes a record whole. A Conn's
// reader, which has no way to look before it waits, takes several.
constexpr size_t kInSize = 17 << 10;
constexpr size_t kConnInSize = 64 << 10;
// Plaintext encrypted per step of a write.
constexpr size_t kWriteChunk = 64 << 10;

bool WouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// An operation's errors are told apart from earlier ones by starting it with
// an empty queue. Clearing walks every slot of the queue: looking first is
// cheaper, and the queue is nearly always empty.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

BIO_METHOD* TlsStream::Method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tolvane tls buffers");
    BIO_meth_set_read_ex(bm, &TlsStream::BioRead);
    BIO_meth_set_write_ex(bm, &TlsStream::BioWrite);
    BIO_meth_set_ctrl(bm, &TlsStream::BioCtrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

int TlsStream::BioRead(BIO* b, char* out, size_t size, size_t* read) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  size_t have = s->inEnd_ - s->inBegin_;
  if (have == 0) {
    BIO_set_retry_read(b);
    *read = 0;
    return 0;
  }
  size_t n = std::min(have, size);
  std::memcpy(out, s->in_.get() + s->inBegin_, n);
  s->inBegin_ += n;
  if (s->inBegin_ == s->inEnd_) s->inBegin_ = s->inEnd_ = 0;
  *read = n;
  return 1;
}

int TlsStream::BioWrite(BIO* b, const char* in, size_t size, size_t* written) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  s->out_.append(in, size);
  *written = size;
  return 1;
}

long TlsStream::BioCtrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(s->inEnd_ - s->inBegin_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(s->out_.size());
    default:
      return 0;
  }
}

TlsStream::TlsStream(asio::ip::tcp::socket& sock, SSL* ssl) : TlsStream(&sock, nullptr, ssl) {}

TlsStream::TlsStream(tv::Conn& conn, SSL* ssl) : TlsStream(nullptr, &conn, ssl) {}

TlsStream::TlsStream(asio::ip::tcp::socket* sock, tv::Conn* conn, SSL* ssl)
    : sock_(sock), conn_(conn), ssl_(ssl), inSize_(sock ? kInSize : kConnInSize), in_(new char[inSize_]) {
  BIO* bio = BIO_new(Method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one BIO both ways; SSL frees it
  SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

TlsStream::Step TlsStream::After(int ret, error_code& ec) {
  int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_WANT_READ) return Step::Read;
  if (err == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
  } else if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
    auto sys = static_cast<int>(ERR_get_error());
    if (sys != 0) ec = error_code(sys, asio::error::get_ssl_category());
    else if (err == SSL_ERROR_SYSCALL) ec = asio::ssl::error::unspecified_system_error;
    else ec = asio::ssl::error::unexpected_result;
  } else {
    ec = asio::ssl::error::unexpected_result;
  }
  return Step::Failed;
}

void TlsStream::MapEof(error_code& ec) const {
  // A peer that closes without close_notify may have cut the stream short.
  if (!out_.empty() || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) ec = asio::ssl::error::stream_truncated;
}

asio::mutable_buffer TlsStream::InputSpace() {
  // OpenSSL takes every received byte before it asks for more, so the
  // buffer is empty here; should a part of a record ever stay behind, it
  // moves to the front rather than leave no room to read into.
  if (inBegin_ > 0) {
    std::memmove(in_.get(), in_.get() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  return asio::buffer(in_.get() + inEnd_, inSize_ - inEnd_);
}

bool TlsStream::Received(size_t n, error_code& ec) {
  inEnd_ += n;
  if (ec == asio::error::eof) MapEof(ec);
  if (!ec && n == 0) ec = asio::error::no_buffer_space;  // a full buffer OpenSSL did not take
  return !ec;
}

asio::awaitable<bool> TlsStream::Fill(error_code& ec) {
  if (sock_) {
    size_t n = co_await sock_->async_read_some(InputSpace(), asio::redirect_error(asio::use_awaitable, ec));
    co_return Received(n, ec);
  }
  auto n = co_await conn_->Read(InputSpace());
  if (!n) {
    receiveErr_ = n.error();
    if (n.error().Is(ErrorKind::EndOfStream)) ec = asio::error::eof;
    else ec = asio::error::connection_aborted;
    co_return Received(0, ec);
  }
  // A Conn may give nothing without failing: another receive then.
  inEnd_ += *n;
  co_return true;
}

bool TlsStream::SendNow(error_code& ec) {
  if (sendFailed_) {
    ec = sendFailed_;
    return true;
  }
  if (out_.empty()) return true;
  // Bytes sent beside a send in flight could overtake its own.
  if (sending_ || !sock_) return false;
  if (!nonBlocking_) {
    // Only these writes are tried synchronously; the socket's other I/O is
    // asynchronous and does not mind.
    sock_->non_blocking(true, ec);
    if (ec) return true;
    nonBlocking_ = true;
  }
  // Records nearly always fit the socket's send buffer: sent at once, they
  // need no round through the event loop.
  size_t n = sock_->write_some(asio::buffer(out_), ec);
  if (WouldBlock(ec)) {
    ec = {};
    n = 0;
  }
  if (ec) sendFailed_ = ec;
  out_.erase(0, ec ? out_.size() : n);
  return out_.empty();
}

asio::awaitable<void> TlsStream::SendOut(error_code& ec) {
  // out_ takes the records written meanwhile; the two buffers trade places
  // and keep their room.
  sending_ = true;
  inFlight_.swap(out_);
  if (sock_) {
    co_await asio::async_write(*sock_, asio::buffer(inFlight_), asio::redirect_error(asio::use_awaitable, ec));
  } else if (auto st = co_await conn_->Write(asio::buffer(inFlight_)); !st) {
    sendErr_ = st.error();
    ec = asio::error::broken_pipe;
  }
  inFlight_.clear();
  sending_ = false;
  if (ec) {
    sendFailed_ = ec;
    out_.clear();
  }
  if (sendEnded_) sendEnded_->cancel();
}

asio::awaitable<void> TlsStream::Flush(error_code& ec) {
  while (!SendNow(ec)) {
    if (!sending_) {
      co_await SendOut(ec);
      continue;
    }
    if (!sendEnded_) {
      if (sock_) sendEnded_ = std::make_unique<asio::steady_timer>(sock_->get_executor());
      else sendEnded_ = std::make_unique<asio::steady_timer>(conn_->GetExecutor());
    }
    // Cancelled when the send ends, which a closed connection ends too.
    sendEnded_->expires_at(asio::steady_timer::time_point::max());
    flushWaits_ = true;
    error_code woken;
    co_await sendEnded_->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    flushWaits_ = false;
  }
}

asio::awaitable<void> TlsStream::SendUnsent(error_code& ec) {
  if (HasUnsent() && !SendNow(ec)) co_await SendOut(ec);
}

asio::awaitable<void> TlsStream::Handshake(error_code& ec) {
  for (;;) {
    ClearErrors();
    int r = SSL_do_handshake(ssl_);
    Step step = r == 1 ? Step::Done : After(r, ec);
    // The flight OpenSSL wrote goes out before anything is awaited.
    error_code wec;
    co_await Flush(wec);
    if (step == Step::Failed) co_return;
    if (wec) {
      ec = wec;
      co_return;
    }
    if (step == Step::Done) co_return;
    if (!co_await Fill(ec)) co_return;
  }
}

size_t TlsStream::ReadReceived(asio::mutable_buffer b, error_code& ec) {
  // With nothing received and nothing held, OpenSSL could only ask for more.
  if (b.size() == 0 || (inBegin_ == inEnd_ && !SSL_has_pending(ssl_))) {
    ec = asio::error::would_block;
    return 0;
  }
  ClearErrors();
  size_t n = 0;
  int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
  Step step = r == 1 ? Step::Done : After(r, ec);
  if (!out_.empty()) {
    // What does not go at once goes out with the next read or write.
    error_code ignored;
    SendNow(ignored);
  }
  if (step == Step::Read) ec = asio::error::would_block;
  return step == Step::Done ? n : 0;
}

asio::awaitable<size_t> TlsStream::Read(asio::mutable_buffer b, error_code& ec) {
  if (b.size() == 0) co_return 0;
  for (;;) {
    ec = {};
    size_t n = ReadReceived(b, ec);
    if (HasUnsent()) {
      // An alert, or the answer to a key update, that did not all go at once.
      error_code wec;
      co_await SendUnsent(wec);
      if (wec && (!ec || ec == asio::error::would_block)) {
        ec = wec;
        co_return 0;
      }
    }
    if (ec != asio::error::would_block) co_return n;
    if (!co_await Fill(ec)) co_return 0;
  }
}

bool TlsStream::Encrypt(asio::const_buffer b, error_code& ec) {
  while (b.size() > 0) {
    ClearErrors();
    size_t n = 0;
    int r = SSL_write_ex(ssl_, b.data(), b.size(), &n);
    if (r != 1) {
      // The BIO takes every byte: a write fails only for good.
      After(r, ec);
      if (!ec) ec = asio::ssl::error::unexpected_result;
      return false;
    }
    b += n;
  }
  return true;
}

bool TlsStream::WriteNow(asio::const_buffer b1, asio::const_buffer b2, error_code& ec) {
  if (sendFailed_) {
    ec = sendFailed_;
    return true;
  }
  if (!Encrypt(b1, ec) || !Encrypt(b2, ec)) return true;
  return SendNow(ec);
}

asio::awaitable<void> TlsStream::Write(asio::const_buffer b1, asio::const_buffer b2, error_code& ec) {
  if (sendFailed_) {
    ec = sendFailed_;
    co_return;
  }
  for (auto b : {b1, b2}) {
    while (b.size() > 0) {
      // A short tail goes with the step before it rather than alone.
      size_t step = b.size() < 2 * kWriteChunk ? b.size() : kWriteChunk;
      if (!Encrypt(asio::buffer(b.data(), step), ec)) co_return;
      b += step;
      // A large body goes out as it is encrypted, not copied whole first.
      if (out_.size() >= kWriteChunk) {
        co_await Flush(ec);
        if (ec) co_return;
      }
    }
  }
  if (!SendNow(ec)) co_await Flush(ec);
}

}  // namespace tv::net
