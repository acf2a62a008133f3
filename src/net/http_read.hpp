// Reading one HTTP/1 request or answer from a plain socket.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "net/http_parser.hpp"

namespace tv::net {

// Parses what buf holds, then reads and parses until the parser has the
// head (head) or the whole message. The stream's end gives end_of_stream
// before the message's first byte and partial_message inside it, as
// Beast's read operations do.
template <bool IsRequest>
boost::asio::awaitable<void> ReadHttp(boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf,
                                      Http1Parser<IsRequest>& p, bool head, boost::system::error_code& ec);

extern template boost::asio::awaitable<void> ReadHttp<true>(boost::asio::ip::tcp::socket&,
                                                            boost::beast::flat_buffer&, Http1Parser<true>&, bool,
                                                            boost::system::error_code&);
extern template boost::asio::awaitable<void> ReadHttp<false>(boost::asio::ip::tcp::socket&,
                                                             boost::beast::flat_buffer&, Http1Parser<false>&, bool,
                                                             boost::system::error_code&);

}  // namespace tv::net
