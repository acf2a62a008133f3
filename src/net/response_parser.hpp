// The HTTP answer parser every reader of outside answers uses.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "net/headers.hpp"

namespace tv::net {

// An answer's status, reason and fields, with its body read into a buffer
// the reader hands in before each read (as Beast's buffer_body: data and
// size advance as bytes arrive; with no buffer, or a full one, the read
// stops with need_buffer). A field of 64 KiB or more, in the head or in a
// chunked body's trailer, ends the read with header_limit.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  struct BodyBuffer {
    void* data = nullptr;
    size_t size = 0;
  };

  int result_int() const { return status_; }
  std::string_view reason() const { return reason_; }
  Headers& header() { return header_; }
  BodyBuffer& body() { return body_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code& ec) override;
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view nameString, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view part, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view part, error_code& ec) override { return on_body_impl(part, ec); }
  void on_finish_impl(error_code&) override {}

  int status_ = 0;
  std::string reason_;
  Headers header_;
  BodyBuffer body_;
};

}  // namespace tv::net
