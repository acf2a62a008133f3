/*
 * Feeds bytes from a socket or a caller's read function to the HTTP/1 parser until the message, or
 * with head set just its head, is done. Both loops drain the buffer before reading again and leave
 * unparsed bytes in it for the next call. The parser rules on what an end of stream means.
 */
#include "net/http_read.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace tv::net {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

template <bool IsRequest>
asio::awaitable<void> ReadHttp(asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf,
                               Http1Parser<IsRequest>& p, bool head, error_code& ec, ReadBudget* budget) {
  ec = {};
  for (;;) {
    while (buf.size() > 0) {
      size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      // Running short of bytes is no failure here, so the code is cleared; other codes,
      // need_buffer among them, go back to the caller.
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || p.is_done() || (head && p.is_header_done())) co_return;
      if (used == 0) break;
    }
    size_t size = boost::beast::read_size(buf, 64 << 10);
    // read_size gives 0 once the buffer has reached its own maximum size.
    if (size == 0) {
      ec = bhttp::error::buffer_overflow;
      co_return;
    }
    // Asks for the whole amount before reading: 1000 bytes held, 512 to read and 300 in Besides
    // make 1812.
    if (budget && !budget->Hold(buf.size() + size + (budget->Besides ? budget->Besides->size() : 0))) {
      ec = asio::error::no_buffer_space;
      co_return;
    }
    size_t n = co_await sock.async_read_some(buf.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
    buf.commit(n);
    if (ec == asio::error::eof) {
      p.stream_ended(ec);
      co_return;
    }
    if (ec) co_return;
  }
}

asio::awaitable<Status> ReadHttpFrom(const ReadSomeFunc& read, std::string& buf, ResponseParser& p, bool head,
                                     error_code& ec) {
  ec = {};
  size_t used = 0;  // of buf, by the parser
  // Parse errors travel in ec, so the Status is a success even then.
  auto done = [&] {
    buf.erase(0, used);
    return Status{};
  };
  for (;;) {
    while (used < buf.size()) {
      size_t n = p.put(asio::buffer(buf.data() + used, buf.size() - used), ec);
      used += n;
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || p.is_done() || (head && p.is_header_done())) co_return done();
      if (n == 0) break;
    }
    // With an empty buf the loop above never runs; a parser already finished must not wait for
    // another read.
    if (p.is_done() || (head && p.is_header_done())) co_return done();
    buf.erase(0, used);
    used = 0;
    size_t old = buf.size();
    buf.resize(old + 4096);
    auto n = co_await read(asio::buffer(buf.data() + old, 4096));
    // Cuts the unfilled tail: 100 old bytes grow to 4196, and a read of 700 leaves 800, a failed
    // one 100.
    buf.resize(old + (n ? *n : 0));
    if (!n) {
      if (!n.error().Is(ErrorKind::EndOfStream)) co_return Fail(std::move(n.error()));
      p.stream_ended(ec);
      co_return done();
    }
  }
}

// The template's body is visible only here, so both kinds are instantiated for other sources to
// link to.
template asio::awaitable<void> ReadHttp<true>(asio::ip::tcp::socket&, boost::beast::flat_buffer&, Http1Parser<true>&,
                                              bool, error_code&, ReadBudget*);
template asio::awaitable<void> ReadHttp<false>(asio::ip::tcp::socket&, boost::beast::flat_buffer&,
                                               Http1Parser<false>&, bool, error_code&, ReadBudget*);

}  // namespace tv::net
