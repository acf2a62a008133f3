// The HTTP answer parser every reader of outside answers uses.
#pragma once
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace tv::net {

// Beast's response parser, except that a field a header map cannot hold
// (64 KiB or more, in the head or in a chunked body's trailer) ends the read
// with header_limit instead of throwing out of the read operation.
template <class BodyT>
class GuardedResponseParser final : public boost::beast::http::response_parser<BodyT> {
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (nameString.size() + 2 > 0xffff || value.size() + 2 > 0xffff) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, nameString, value);
  }
};

}  // namespace tv::net
