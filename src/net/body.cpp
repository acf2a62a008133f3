// Response bodies: read straight from the connection, or read whole (gunzip.cpp
// inflates them when the client asked for gzip itself).
#include <algorithm>
#include <array>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "base/format.hpp"
#include "net/client_internal.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// The body of one response, read straight from its connection.
class RawBody final : public Body {
 public:
  RawBody(std::shared_ptr<ClientImpl> client, std::shared_ptr<ClientConn> conn, Context::Ptr ctx,
          std::shared_ptr<OwnedContext> owned, bool reusable, CancelHook hook)
      : client_(std::move(client)), conn_(std::move(conn)), ctx_(std::move(ctx)), owned_(std::move(owned)),
        reusable_(reusable), hook_(std::move(hook)) {
    if (!hook_.Armed()) hook_.Arm(ctx_, conn_);
    if (conn_->parser->is_done()) {
      Finish(true);
      ended_ = true;
    }
  }
  ~RawBody() override { Close(); }

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override;
  std::optional<Result<size_t>> ReadNow(asio::mutable_buffer buf) override;
  void Close() override {
    if (conn_) Finish(false);
  }
  bool Ended() const override { return ended_; }

 private:
  void Finish(bool complete);
  // What the parser's latest input gave the reader of buf (ec: the input's
  // failure): bytes, the end or a failure; nullopt when it needs more.
  std::optional<Result<size_t>> Conclude(ClientConn& conn, asio::mutable_buffer buf, error_code ec);

  std::shared_ptr<ClientImpl> client_;
  std::shared_ptr<ClientConn> conn_;
  Context::Ptr ctx_;
  std::shared_ptr<OwnedContext> owned_;
  bool reusable_;
  CancelHook hook_;
  std::optional<Error> pending_;  // an error that came together with data
  bool ended_ = false;             // the whole body was read
};

// Parses what is at hand without waiting: the connection's buffer, and the
// records the TLS layer has received already. Stops, with ec clear, where
// the parser needs bytes that have not arrived.
void ParseReceived(ClientConn& c, Parser& p, error_code& ec) {
  for (;;) {
    if (c.buf.size() > 0) {
      c.buf.consume(p.put(c.buf.data(), ec));
      if (ec != bhttp::error::need_more) return;
      ec = {};
    }
    size_t size = beast::read_size(c.buf, 64 << 10);
    if (!c.tls || size == 0) return;  // a full buffer is ReadParsed's to report
    size_t n = c.tls->ReadReceived(c.buf.prepare(size), ec);
    c.buf.commit(n);
    if (ec == asio::error::would_block) {
      ec = {};
      return;
    }
    if (ec == asio::error::eof) {  // as in ReadParsed
      p.stream_ended(ec);
      return;
    }
    if (ec) return;
  }
}

void RawBody::Finish(bool complete) {
  hook_.Disarm();
  auto conn = std::move(conn_);
  conn_.reset();
  if (complete && reusable_ && conn->parser->keep_alive() && conn->buf.size() == 0) {
    conn->parser.reset();
    client_->Put(std::move(conn));
  } else {
    conn->Close();
  }
  client_.reset();
  owned_.reset();
}

asio::awaitable<Result<size_t>> RawBody::Read(asio::mutable_buffer buf) {
  if (pending_) {
    auto e = std::move(*pending_);
    pending_.reset();
    co_return Fail(std::move(e));
  }
  if (!conn_) co_return Fail(EofError());
  if (buf.size() == 0) co_return size_t{0};
  auto conn = conn_;  // stays alive across the suspension even if closed meanwhile
  Parser& p = *conn->parser;
  for (;;) {
    if (ctx_ && ctx_->Done()) {
      auto e = ContextError(ctx_);
      Finish(false);
      co_return Fail(std::move(e));
    }
    p.body().data = buf.data();
    p.body().size = buf.size();
    error_code ec;
    // A small answer's body comes with its head or right behind it: what
    // is at hand is parsed without the frames and the possible round
    // through the event loop of a read.
    ParseReceived(*conn, p, ec);
    if (!ec && !p.is_done() && buf.size() == p.body().size) co_await ReadParsed(*conn, p, ec);
    if (auto r = Conclude(*conn, buf, ec)) co_return std::move(*r);
  }
}

std::optional<Result<size_t>> RawBody::ReadNow(asio::mutable_buffer buf) {
  // The unusual cases are Read's.
  if (pending_ || !conn_ || buf.size() == 0 || (ctx_ && ctx_->Done())) return std::nullopt;
  auto conn = conn_;  // Conclude may hand it back to the pool
  Parser& p = *conn->parser;
  p.body().data = buf.data();
  p.body().size = buf.size();
  error_code ec;
  ParseReceived(*conn, p, ec);
  if (!ec && !p.is_done() && buf.size() == p.body().size) return std::nullopt;
  return Conclude(*conn, buf, ec);
}

std::optional<Result<size_t>> RawBody::Conclude(ClientConn& conn, asio::mutable_buffer buf, error_code ec) {
  Parser& p = *conn.parser;
  size_t n = buf.size() - p.body().size;
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec == ssl::error::stream_truncated && p.need_eof()) {
    // A TLS peer that ends a read-until-close body without close_notify.
    error_code eofEc;
    p.put_eof(eofEc);
    ec = eofEc;
  }
  if (ec) {
    auto e = StreamError(conn, "read", ec, ctx_);
    Finish(false);
    if (n > 0) {
      pending_ = std::move(e);
      return n;
    }
    return Fail(std::move(e));
  }
  if (p.is_done()) {
    Finish(true);
    ended_ = true;
    if (n > 0) return n;
    return Fail(EofError());
  }
  if (n > 0) return n;
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> ReadParsed(ClientConn& c, Parser& p, error_code& ec, bool wholeHead) {
  ec = {};
  // What the buffer holds first: a small answer's body often came with its
  // head, and a TLS read returns at once what was received already.
  bool parse = c.buf.size() > 0;
  for (;;) {
    if (parse) {
      c.buf.consume(p.put(c.buf.data(), ec));
      if (ec != bhttp::error::need_more && (ec || !wholeHead || p.is_header_done())) co_return;
      ec = {};
    }
    parse = true;
    size_t size = beast::read_size(c.buf, 64 << 10);
    if (size == 0) {
      ec = bhttp::error::buffer_overflow;
      co_return;
    }
    size_t n = 0;
    if (!c.tls) {
      // One frame less per read than a function of its own for this.
      n = co_await c.sock.async_read_some(c.buf.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // What was received already, or else one receive and another look.
      n = c.tls->ReadReceived(c.buf.prepare(size), ec);
      if (c.tls->HasUnsent()) {
        // An alert, or the answer to a key update, that did not all go at once.
        error_code wec;
        co_await c.tls->SendUnsent(wec);
        if (wec && (!ec || ec == asio::error::would_block)) {
          ec = wec;
          n = 0;
        }
      }
      if (ec == asio::error::would_block) {
        ec = {};
        size_t got =
            co_await c.sock.async_read_some(c.tls->InputSpace(), asio::redirect_error(asio::use_awaitable, ec));
        if (c.tls->Received(got, ec)) {
          parse = false;  // nothing new for the parser yet
          continue;
        }
      }
    }
    c.buf.commit(n);
    if (ec == asio::error::eof) {
      // The end of a body read until the close, or of the stream.
      p.stream_ended(ec);
      co_return;
    }
    if (ec) co_return;
  }
}

std::unique_ptr<Body> NewConnBody(std::shared_ptr<ClientImpl> client, std::shared_ptr<ClientConn> conn,
                                  Context::Ptr ctx, std::shared_ptr<OwnedContext> owned, bool reusable,
                                  CancelHook hook) {
  return std::make_unique<RawBody>(std::move(client), std::move(conn), std::move(ctx), std::move(owned), reusable,
                                   std::move(hook));
}

asio::mutable_buffer Response::MoreRoom() {
  std::string& out = readSoFar_;
  if (out.capacity() < 16) {
    size_t expect = 16 << 10;
    if (auto it = Header.find(bhttp::field::content_length); it != Header.end()) {
      // One byte more than announced, so the end shows without another buffer.
      expect = std::min<size_t>(std::strtoull(std::string(it->value()).c_str(), nullptr, 10) + 1, 64 << 20);
    }
    out.reserve(expect);
  }
  if (out.size() == out.capacity()) {
    size_t more = std::max<size_t>(out.capacity() * 2, 16 << 10);
    // Room for one byte past a bound, which shows the body is too large.
    if (ReadAllLimit > 0) more = std::max(std::min(more, ReadAllLimit + 1), out.size() + 1);
    out.reserve(more);
  }
  size_t old = out.size();
  // Room up to the capacity, left uninitialised: the read fills it.
  out.resize_and_overwrite(out.capacity(), [](char*, size_t n) { return n; });
  return asio::buffer(out.data() + old, out.size() - old);
}

Error Response::TooLarge() {
  readSoFar_ = {};
  Body->Close();
  return Error::New(Sprintf("the answer is larger than %d bytes once inflated", ReadAllLimit));
}

std::optional<Result<std::string>> Response::ReadAllNow() {
  if (!Body) return std::string();
  while (!Body->Ended()) {
    size_t old = readSoFar_.size();
    auto r = Body->ReadNow(MoreRoom());
    if (!r) {
      readSoFar_.resize(old);
      return std::nullopt;  // the rest is not here yet
    }
    if (!*r) {
      readSoFar_.resize(old);
      Body->Close();
      if (r->error().Is(ErrorKind::EndOfStream)) return std::exchange(readSoFar_, {});
      return Fail(r->error());
    }
    readSoFar_.resize(old + **r);
    if (ReadAllLimit > 0 && readSoFar_.size() > ReadAllLimit) return Fail(TooLarge());
  }
  Body->Close();
  return std::exchange(readSoFar_, {});
}

asio::awaitable<Result<std::string>> Response::ReadAll() {
  for (;;) {
    // A small body is at hand with its head: taken without a read's frame.
    if (auto r = ReadAllNow()) co_return std::move(*r);
    size_t old = readSoFar_.size();
    auto r = co_await Body->Read(MoreRoom());
    if (!r) {
      readSoFar_.resize(old);
      Body->Close();
      if (r.error().Is(ErrorKind::EndOfStream)) co_return std::exchange(readSoFar_, {});
      co_return Fail(r.error());
    }
    readSoFar_.resize(old + *r);
    if (ReadAllLimit > 0 && readSoFar_.size() > ReadAllLimit) co_return Fail(TooLarge());
  }
}

asio::awaitable<Result<std::string>> Response::ReadAtMost(size_t limit, std::string_view what) {
  std::string out;
  std::array<char, 16384> buf;
  while (Body) {
    auto n = co_await Body->Read(asio::buffer(buf));
    if (!n) {
      if (n.error().Is(ErrorKind::EndOfStream)) break;
      Body->Close();
      co_return Fail(n.error());
    }
    if (out.size() + *n > limit) {
      Body->Close();
      co_return Fail(Sprintf("the %s is larger than %d bytes", what, limit));
    }
    out.append(buf.data(), *n);
  }
  if (Body) Body->Close();
  co_return out;
}

}  // namespace tv::net
