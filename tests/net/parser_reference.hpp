// The HTTP/1 parser beside Beast's own, fed the same bytes in the same
// pieces: what the tests and the fuzz target compare.
#pragma once
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "net/http_parser.hpp"

namespace tv::net::testing {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Fields = std::vector<std::pair<std::string, std::string>>;

// What a reader learns from a request or an answer fed to a parser.
struct Outcome {
  std::string error;
  std::string method;
  std::string target;
  int status = 0;
  std::string reason;
  unsigned version = 0;
  Fields fields;
  std::string body;
  bool headerDone = false;
  bool done = false;
  bool keepAlive = false;
  bool needEof = false;
  size_t left = 0;  // bytes the parser did not take, once done

  bool operator==(const Outcome&) const = default;
};

inline std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c >= 0x7f) out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    else out += static_cast<char>(c);
  }
  return out;
}

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{error=" << o.error << " method=" << Escape(o.method) << " target=" << Escape(o.target)
     << " status=" << o.status << " reason=" << Escape(o.reason) << " version=" << o.version << " fields=[";
  for (const auto& [n, v] : o.fields) os << Escape(n) << ": " << Escape(v) << "; ";
  return os << "] body=" << Escape(o.body) << " headerDone=" << o.headerDone << " done=" << o.done
            << " keepAlive=" << o.keepAlive << " needEof=" << o.needEof << " left=" << o.left << "}";
}

// Beast's own parser, read the way the agent read requests and answers
// before it had a parser of its own: the reference the parser must agree
// with.
template <bool IsRequest>
class BeastParser final : public bhttp::basic_parser<IsRequest> {
 public:
  Headers fields;
  std::string body;
  std::string method;
  std::string target;
  int status = 0;
  std::string reason;
  unsigned version = 0;

 private:
  using string_view = boost::beast::string_view;
  void on_request_impl(bhttp::verb, string_view m, string_view t, int v, error_code&) override {
    method = m;
    target = t;
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int code, string_view r, int v, error_code&) override {
    status = code;
    reason = r;
    version = static_cast<unsigned>(v);
  }
  void on_field_impl(bhttp::field name, string_view nameString, string_view value, error_code& ec) override {
    if (nameString.size() + 2 > 0xffff || value.size() + 2 > 0xffff) {
      ec = bhttp::error::header_limit;
      return;
    }
    fields.InsertTrimmed(name, nameString, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view part, error_code&) override {
    body.append(part.data(), part.size());
    return part.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view part, error_code& ec) override { return on_body_impl(part, ec); }
  void on_finish_impl(error_code&) override {}
};

template <class P>
constexpr bool kIsBeast = std::is_same_v<P, BeastParser<true>> || std::is_same_v<P, BeastParser<false>>;

inline Fields All(const Headers& h) {
  Fields out;
  for (const auto& f : h)
    out.emplace_back(std::string(f.name_string()) + " (" + std::to_string(static_cast<int>(f.name())) + ")", f.value());
  return out;
}

// Feeds input in the pieces cuts gives, as the client does: whatever is
// buffered goes to put until it needs more, then the next piece comes.
// Body bytes go into buffers of the sizes bodyChunk gives.
template <class P>
Outcome Drive(P& p, std::string_view input, const std::vector<size_t>& cuts, bool eof, size_t bodyChunk) {
  Outcome o;
  std::string buf;
  std::string body;
  std::vector<char> room(bodyChunk);
  auto record = [&](error_code ec) {
    if (ec) o.error = ec.message();
    o.headerDone = p.is_header_done();
    o.done = p.is_done();
    if constexpr (kIsBeast<P>) {
      o.method = p.method;
      o.target = p.target;
      o.status = p.status;
      o.reason = p.reason;
      o.version = p.version;
      o.fields = All(p.fields);
      o.body = p.body;
    } else {
      if constexpr (std::is_same_v<P, RequestParser>) {
        o.method = p.method();
        o.target = p.target();
      } else {
        o.status = p.result_int();
        o.reason = std::string(p.reason());
      }
      o.version = p.version();
      o.fields = All(p.header());
      o.body = body;
    }
    if (o.headerDone) {
      o.keepAlive = p.keep_alive();
      o.needEof = p.need_eof();
    } else {  // nothing of a head is read before all of it is
      o.method.clear();
      o.target.clear();
      o.status = 0;
      o.reason.clear();
      o.version = 0;
      o.fields.clear();
    }
    if (o.done) o.left = buf.size();
    if (ec) {  // what was read before an error is not compared
      o = Outcome{o.error};
    }
    return o;
  };
  size_t at = 0;
  int steps = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? std::min(cuts[i], input.size()) : input.size();
    if (to < at) continue;
    buf.append(input.substr(at, to - at));
    at = to;
    for (;;) {
      if (++steps > 100000) {
        o.error = "no progress";
        return o;
      }
      if constexpr (!kIsBeast<P>) {
        p.body().data = room.data();
        p.body().size = room.size();
      }
      error_code ec;
      // The string's own pointer even when it is empty: asio::buffer gives a
      // null one then, on which Beast does pointer arithmetic.
      size_t used = p.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
      if constexpr (!kIsBeast<P>) body.append(room.data(), room.size() - p.body().size);
      buf.erase(0, used);
      if (ec == bhttp::error::need_buffer) continue;
      if (ec == bhttp::error::need_more) break;
      if (ec) return record(ec);
      if (p.is_done()) return record({});
      if (used == 0 && buf.empty()) break;
    }
  }
  error_code ec;
  if (eof) {
    if (p.got_some()) p.put_eof(ec);
    else ec = bhttp::error::end_of_stream;
  }
  return record(ec);
}

// Beast's parser and ours, set alike, fed the same message the same way:
// first Beast's outcome, then ours.
template <bool IsRequest>
std::pair<Outcome, Outcome> DriveBoth(std::string_view input, const std::vector<size_t>& cuts, bool eof, bool skip,
                                      size_t bodyChunk) {
  BeastParser<IsRequest> ref;
  ref.header_limit(1 << 20);
  ref.body_limit(boost::none);
  ref.skip(skip);
  Http1Parser<IsRequest> ours;
  ours.header_limit(1 << 20);
  ours.body_limit(std::nullopt);
  ours.skip(skip);
  Outcome want = Drive(ref, input, cuts, eof, bodyChunk);
  return {std::move(want), Drive(ours, input, cuts, eof, bodyChunk)};
}

// Whether the parser read a message as Beast's parser did. Beast finds a
// fault in a head it has read part of; the parser waits for the rest of a
// head it has looked at once, and reports the fault when the head is whole
// or the stream ends. Each finds it when the head comes in one read.
inline bool Agree(const Outcome& beast, const Outcome& ours, bool cut) {
  if (ours == beast) return true;
  return cut && !beast.error.empty() && !ours.headerDone &&
         (ours.error.empty() || ours.error == "partial message");
}

}  // namespace tv::net::testing
