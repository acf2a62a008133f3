// Reading one HTTP/1 request or answer from a plain socket.
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "net/http_parser.hpp"

namespace tv::net {

// One reader's share of a byte budget that many readers draw from (a
// server's memory for the requests it holds). The first `free` bytes a
// reader holds are not drawn from the budget, so that ordinary small
// messages never touch the shared count. The share goes back when the
// object is destroyed.
class ReadBudget {
 public:
  ReadBudget(std::atomic<size_t>* used, size_t cap, size_t free) : used_(used), cap_(cap), free_(free) {}
  ~ReadBudget() { Release(); }
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Makes the share cover n bytes held; false, and nothing more taken, when
  // the budget has no room for them.
  bool Hold(size_t n) {
    if (!used_ || n <= free_ + held_) return true;
    size_t more = n - free_ - held_;
    size_t cur = used_->load(std::memory_order_relaxed);
    do {
      if (cur > cap_ || more > cap_ - cur) return false;
    } while (!used_->compare_exchange_weak(cur, cur + more, std::memory_order_relaxed));
    held_ += more;
    return true;
  }
  void Release() {
    if (used_ && held_ > 0) used_->fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
  }
  // Held by the reader besides its read buffer (a body gathered there).
  const std::string* Besides = nullptr;

 private:
  std::atomic<size_t>* used_;
  size_t cap_, free_;
  size_t held_ = 0;  // drawn from the budget
};

// Parses what buf holds, then reads and parses until the parser has the
// head (head) or the whole message. The stream's end gives end_of_stream
// before the message's first byte and partial_message inside it, as
// Beast's read operations do. With a budget, each read is first drawn from
// it; when it has no room the read fails with no_buffer_space.
template <bool IsRequest>
boost::asio::awaitable<void> ReadHttp(boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf,
                                      Http1Parser<IsRequest>& p, bool head, boost::system::error_code& ec,
                                      ReadBudget* budget = nullptr);

extern template boost::asio::awaitable<void> ReadHttp<true>(boost::asio::ip::tcp::socket&,
                                                            boost::beast::flat_buffer&, Http1Parser<true>&, bool,
                                                            boost::system::error_code&, ReadBudget*);
extern template boost::asio::awaitable<void> ReadHttp<false>(boost::asio::ip::tcp::socket&,
                                                             boost::beast::flat_buffer&, Http1Parser<false>&, bool,
                                                             boost::system::error_code&, ReadBudget*);

// Reads some bytes of a stream into the buffer it is given (at least one,
// or an error; the stream's end is an ErrorKind::EndOfStream error).
using ReadSomeFunc = std::function<boost::asio::awaitable<Result<std::size_t>>(boost::asio::mutable_buffer)>;

// ReadHttp over any stream (a tunnel's layers, a TLS session to a proxy):
// parses what buf holds, then reads through read and parses until the
// parser has the head (head) or the whole message; buf keeps what was read
// beyond it. A parser error, and the stream's end (end_of_stream before the
// message, partial_message inside it), set parseError; another read error
// is returned as the stream gave it.
boost::asio::awaitable<Status> ReadHttpFrom(const ReadSomeFunc& read, std::string& buf, ResponseParser& p, bool head,
                                            boost::system::error_code& parseError);

}  // namespace tv::net
