#include "net/response_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

namespace tv::net {

namespace bhttp = boost::beast::http;

void ResponseParser::on_request_impl(bhttp::verb, string_view, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_method;
}

void ResponseParser::on_response_impl(int code, string_view reason, int, error_code&) {
  status_ = code;
  reason_ = reason;
}

void ResponseParser::on_field_impl(bhttp::field name, string_view nameString, string_view value, error_code& ec) {
  if (nameString.size() + 2 > 0xffff || value.size() + 2 > 0xffff) {
    ec = bhttp::error::header_limit;
    return;
  }
  header_.InsertTrimmed(name, nameString, value);  // Beast trims values
}

size_t ResponseParser::on_body_impl(string_view part, error_code& ec) {
  if (!body_.data) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  size_t n = std::min(part.size(), body_.size);
  if (n > 0) std::memcpy(body_.data, part.data(), n);
  body_.data = static_cast<char*>(body_.data) + n;
  body_.size -= n;
  if (n < part.size()) ec = bhttp::error::need_buffer;
  return n;
}

}  // namespace tv::net
