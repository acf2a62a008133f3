// The pieces of a CONNECT request to a proxy and the reading of its answer,
// shared by the proxy dialers (the tunnel's too).
#include <boost/beast/http/error.hpp>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "net/dial.hpp"
#include "net/http_parser.hpp"
#include "net/http_read.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

std::string BasicProxyAuthorization(const boost::urls::url_view& proxy) {
  if (!proxy.has_userinfo()) return {};
  return "Basic " + Base64Encode(proxy.user() + ":" + proxy.password());
}

std::string StartConnectHead(std::string_view authority) {
  std::string head;
  // The authority goes in twice and the fixed text takes 27 bytes, so 64 leaves 37 for fields
  // before the string has to grow: "example.com:443" reserves 94 and fills 57.
  head.reserve(2 * authority.size() + 64);
  head += "CONNECT ";
  head += authority;
  head += " HTTP/1.1\r\nHost: ";
  head += authority;
  head += "\r\n";
  return head;
}

std::string ConnectRequest(std::string_view authority,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string head = StartConnectHead(authority);
  for (const auto& [name, value] : fields) {
    // An absent credential can be passed as an empty string; no bare "Proxy-Authorization: " line
    // goes out for it.
    if (value.empty()) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

namespace {

// The words for what the parser found wrong in an answer head, quoting
// the part at fault from the bytes it read.
Error ConnectAnswerError(const error_code& ec, std::string_view bytes) {
  auto eol = bytes.find("\r\n");
  std::string_view status = bytes.substr(0, eol);
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return Error::New("proxy closed the connection before answering: unexpected EOF", ErrorKind::EndOfStream);
  if (ec == bhttp::error::header_limit) return Error::New("proxy response head too large");
  // "HTTP/1.1 " is nine characters, so "HTTP/1.1 2x0 OK" is quoted as "2x0".
  if (ec == bhttp::error::bad_status) return Error::New(Sprintf("malformed HTTP status code %q", status.substr(9, 3)));
  if (ec == bhttp::error::bad_field || ec == bhttp::error::bad_value) {
    // The first field line the parser could not take: no name before a
    // colon, or a character no field may hold.
    std::string_view rest = eol == std::string_view::npos ? std::string_view{} : bytes.substr(eol + 2);
    while (!rest.empty() && !rest.starts_with("\r\n")) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      auto colon = line.find(':');
      bool ok = colon != std::string_view::npos && colon > 0;
      // The name must be made of HTTP token characters: "Bad Name: x" fails at the space, index 3.
      for (size_t i = 0; ok && i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        ok = c > 32 && c < 127 && std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
      }
      if (!ok || ec == bhttp::error::bad_value) return Error::New(Sprintf("malformed MIME header line: %s", line));
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    }
    return Error::New("malformed MIME header line");
  }
  // A bad length or Transfer-Encoding field stands in the head, yet gets the body's wording: it
  // leaves the body's extent unknown.
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension || ec == bhttp::error::body_limit ||
      ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length ||
      ec == bhttp::error::bad_transfer_encoding)
    return Error::New("malformed HTTP response body");
  return Error::New(Sprintf("malformed HTTP response %q", status));
}

}  // namespace

asio::awaitable<Result<ConnectAnswer>> ReadConnectAnswer(ReadSomeFunc read, bool dropBody) {
  std::string buf;
  std::string body;  // dropped
  ResponseParser p;
  p.header_limit(64 << 10);
  p.body_limit(1 << 20);
  p.body_to(&body);
  error_code ec;
  // Two failures are kept apart: st is the read function's own error, passed on unchanged, while
  // ec is the parser's and gets its words from ConnectAnswerError.
  if (auto st = co_await ReadHttpFrom(read, buf, p, true, ec); !st) co_return Fail(std::move(st.error()));
  if (ec) co_return Fail(ConnectAnswerError(ec, buf));
  ConnectAnswer a;
  a.Status = p.result_int();
  a.Reason = std::string(p.reason());
  // A 200 is not read past its head, as what follows belongs to the tunnel. A 407 with
  // Content-Length: 12 has its body read off here; one with neither a length nor chunks ends only
  // at the close, so need_eof() is true and it is returned at once.
  if (dropBody && a.Status != 200 && !p.is_done() && !p.need_eof()) {
    if (auto st = co_await ReadHttpFrom(read, buf, p, false, ec); !st) co_return Fail(std::move(st.error()));
    if (ec) co_return Fail(ConnectAnswerError(ec, buf));
  }
  // Taken after the last read, as the parser is in use until then.
  a.Header = std::move(p.header());
  a.Rest = std::move(buf);
  co_return a;
}

}  // namespace tv::net
