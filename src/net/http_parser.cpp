#include "net/http_parser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "base/strings.hpp"

namespace tv::net {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

bool IsToken(char c) { return IsHttpTokenChar(c); }

// What a request target may hold: anything but the controls, SP and DEL.
bool IsTargetChar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c > 0x20 && c != 0x7f;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// What a reason or a field value may not hold: the controls but HT, and DEL.
bool IsCtl(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

// The first control in [p, last), or last. Heads are mostly values, so
// this loop is most of a head's cost: sixteen bytes at a time where the
// machine allows.
const char* FindCtl(const char* p, const char* last) {
#if defined(__SSE2__)
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i below = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i del = _mm_set1_epi8(0x7f);
  while (last - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned x < 0x20 as a signed compare of both sides with the top bit flipped.
    __m128i low = _mm_cmplt_epi8(_mm_xor_si128(x, flip), below);
    __m128i bad = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(x, tab), low), _mm_cmpeq_epi8(x, del));
    if (int m = _mm_movemask_epi8(bad)) return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  while (p < last && !IsCtl(*p)) ++p;
  return p;
}

std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t Load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether the name n (a token) is lower, a name in lower case and of the
// same length, whatever n's case. Setting bit 5 of each byte lowers a
// letter, keeps '-' and turns no other byte a token may hold into a letter
// or a '-'.
bool IsName(const char* n, const char* lower, size_t size) {
  constexpr std::uint64_t k8 = 0x2020202020202020;
  constexpr std::uint32_t k4 = 0x20202020;
  if (size < 8) return (Load4(n) | k4) == Load4(lower) && (Load4(n + size - 4) | k4) == Load4(lower + size - 4);
  for (size_t i = 0; i + 8 < size; i += 8)
    if ((Load8(n + i) | k8) != Load8(lower + i)) return false;
  return (Load8(n + size - 8) | k8) == Load8(lower + size - 8);
}

// The code of a field name: the names answers carry most by their length
// and one compare, the others by Beast's lookup.
bhttp::field FieldOf(std::string_view name) {
  using F = bhttp::field;
  const char* n = name.data();
  switch (name.size()) {
    case 4:
      if (IsName(n, "date", 4)) return F::date;
      if (IsName(n, "etag", 4)) return F::etag;
      if (IsName(n, "vary", 4)) return F::vary;
      break;
    case 6:
      if (IsName(n, "server", 6)) return F::server;
      break;
    case 10:
      if (IsName(n, "connection", 10)) return F::connection;
      if (IsName(n, "set-cookie", 10)) return F::set_cookie;
      break;
    case 12:
      if (IsName(n, "content-type", 12)) return F::content_type;
      break;
    case 13:
      if (IsName(n, "last-modified", 13)) return F::last_modified;
      if (IsName(n, "accept-ranges", 13)) return F::accept_ranges;
      if (IsName(n, "cache-control", 13)) return F::cache_control;
      break;
    case 14:
      if (IsName(n, "content-length", 14)) return F::content_length;
      break;
    case 16:
      if (IsName(n, "content-encoding", 16)) return F::content_encoding;
      break;
    case 17:
      if (IsName(n, "transfer-encoding", 17)) return F::transfer_encoding;
      break;
    default:
      break;
  }
  return bhttp::string_to_field(name);
}

// The first byte in [p, last) that is not a letter, a digit or '-', or
// last: the run that makes up nearly every field name.
const char* SkipNameChars(const char* p, const char* last) {
#if defined(__SSE2__)
  const __m128i caseBit = _mm_set1_epi8(0x20);
  const __m128i beforeA = _mm_set1_epi8('a' - 1);
  const __m128i afterZ = _mm_set1_epi8('z' + 1);
  const __m128i before0 = _mm_set1_epi8('0' - 1);
  const __m128i after9 = _mm_set1_epi8('9' + 1);
  const __m128i dash = _mm_set1_epi8('-');
  while (last - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes from 0x80 up are negative here, so no range takes them.
    __m128i lower = _mm_or_si128(x, caseBit);
    __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, beforeA), _mm_cmplt_epi8(lower, afterZ));
    __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, before0), _mm_cmplt_epi8(x, after9));
    __m128i plain = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(x, dash));
    if (int m = _mm_movemask_epi8(plain) ^ 0xffff) return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  return p;
}

// The first byte in [p, last) a request target may not hold, or last.
const char* SkipTargetChars(const char* p, const char* last) {
#if defined(__SSE2__)
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i space = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  const __m128i del = _mm_set1_epi8(0x7f);
  while (last - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned x > 0x20 as a signed compare of both sides with the top bit flipped.
    __m128i ok = _mm_andnot_si128(_mm_cmpeq_epi8(x, del), _mm_cmpgt_epi8(_mm_xor_si128(x, flip), space));
    if (int m = _mm_movemask_epi8(ok) ^ 0xffff) return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  while (p != last && IsTargetChar(*p)) ++p;
  return p;
}

const char* SkipTokenChars(const char* p, const char* last) {
  while (p != last && IsToken(*p)) ++p;
  return p;
}

enum class Line { Ok, NeedMore, BadEnding, BadChar };

// Reads a reason's or a value's text up to its CRLF: the text ends at
// *textEnd, the next line starts at *next.
Line ToEol(const char* p, const char* last, const char*& textEnd, const char*& next) {
  const char* q = FindCtl(p, last);
  if (q == last) return Line::NeedMore;
  if (*q != '\r') return Line::BadChar;
  if (q + 1 >= last) return Line::NeedMore;
  if (q[1] != '\n') return Line::BadEnding;
  textEnd = q;
  next = q + 2;
  return Line::Ok;
}

// The error a line that could not be read gives, badChar for a control
// byte inside it; clear for Line::Ok.
error_code LineError(Line l, bhttp::error badChar) {
  switch (l) {
    case Line::Ok:
      return {};
    case Line::NeedMore:
      return bhttp::error::need_more;
    case Line::BadEnding:
      return bhttp::error::bad_line_ending;
    case Line::BadChar:
      break;
  }
  return badChar;
}

// "HTTP/1.0" or "HTTP/1.1" at p: 10 or 11, p past it; 0 with ec set
// otherwise.
int ParseVersion(const char*& p, const char* last, error_code& ec) {
  if (last - p < 8) {
    ec = bhttp::error::need_more;
    return 0;
  }
  if (std::memcmp(p, "HTTP/", 5) != 0 || !IsDigit(p[5]) || p[6] != '.' || !IsDigit(p[7])) {
    ec = bhttp::error::bad_version;
    return 0;
  }
  int version = (p[5] - '0') * 10 + (p[7] - '0');
  if (version < 10 || version > 11) {
    ec = bhttp::error::bad_version;
    return 0;
  }
  p += 8;
  return version;
}

const char* TrimBack(const char* end, const char* first) {
  while (end != first && IsBlank(end[-1])) --end;
  return end;
}

// The position after the first CRLF from p on; null when there is none yet
// (ec clear) or a CR is followed by something else (bad_line_ending).
const char* FindEol(const char* p, const char* last, error_code& ec) {
  ec = {};
  const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(last - p)));
  if (!cr || cr + 1 == last) return nullptr;
  if (cr[1] != '\n') {
    ec = bhttp::error::bad_line_ending;
    return nullptr;
  }
  return cr + 2;
}

// The position after the first blank line ("\r\n\r\n") from p on, or null.
const char* FindEndOfHead(const char* p, const char* last) {
  if (last - p < 4) return nullptr;
  std::string_view s(p, static_cast<size_t>(last - p));
  size_t at = s.find("\r\n\r\n");
  return at == std::string_view::npos ? nullptr : p + at + 4;
}

bool ParseDec(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  std::uint64_t t = 0;
  for (char c : s) {
    if (!IsDigit(c) || t > std::numeric_limits<std::uint64_t>::max() / 10) return false;
    t *= 10;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (std::numeric_limits<std::uint64_t>::max() - t < d) return false;
    t += d;
  }
  v = t;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk's size; p stops at the first byte that is not a hex digit (the
// caller has made sure one follows).
bool ParseHex(const char*& p, std::uint64_t& v) {
  int d = HexDigit(*p);
  if (d < 0) return false;
  std::uint64_t t = 0;
  do {
    if (t > std::numeric_limits<std::uint64_t>::max() / 16) return false;
    t = t * 16 + static_cast<std::uint64_t>(d);
  } while ((d = HexDigit(*++p)) >= 0);
  v = t;
  return true;
}

// Calls f with each element of a comma-separated list of tokens; empty
// elements are allowed. False when an element is not one token.
template <class F>
bool EachToken(std::string_view s, F f) {
  size_t i = 0;
  for (;;) {
    size_t comma = s.find(',', i);
    std::string_view e = s.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    while (!e.empty() && IsBlank(e.front())) e.remove_prefix(1);
    while (!e.empty() && IsBlank(e.back())) e.remove_suffix(1);
    if (!e.empty()) {
      for (char c : e)
        if (!IsToken(c)) return false;
      f(e);
    }
    if (comma == std::string_view::npos) return true;
    i = comma + 1;
  }
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;  // b is lower case letters and '-'
  return true;
}

// Whether a Transfer-Encoding value ends in chunked: its tokens are read
// up to the first that is malformed, and the first "chunked" must be the
// last of them.
bool EndsInChunked(std::string_view s) {
  size_t i = 0;
  bool needComma = false;
  bool chunkedSeen = false;
  for (;;) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i == s.size()) return chunkedSeen;
    if (IsToken(s[i])) {
      if (needComma) return chunkedSeen;
      size_t start = i;
      while (i < s.size() && IsToken(s[i])) ++i;
      if (chunkedSeen) return false;  // something follows it
      chunkedSeen = IEquals(s.substr(start, i - start), "chunked");
      needComma = true;
      continue;
    }
    if (s[i] != ',') return chunkedSeen;
    needComma = false;
    ++i;
  }
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] );
// p stops after the last well-formed extension.
void ParseChunkExtensions(const char*& it, const char* last, error_code& ec) {
  auto more = [&] {
    if (it != last) return true;
    ec = bhttp::error::need_more;
    return false;
  };
  auto skipBlanks = [&] {
    while (it != last && IsBlank(*it)) ++it;
    return more();
  };
  for (;;) {
    if (!more()) return;
    if (!IsBlank(*it) && *it != ';') return;
    if (!skipBlanks()) return;
    if (*it != ';') {
      ec = bhttp::error::bad_chunk_extension;
      return;
    }
    for (;;) {  // after a ';'
      ++it;
      if (!skipBlanks()) return;
      if (!IsToken(*it)) {
        ec = bhttp::error::bad_chunk_extension;
        return;
      }
      while (++it != last && IsToken(*it)) {
      }
      if (!more()) return;
      bool blanks = IsBlank(*it);
      if (blanks && !skipBlanks()) return;
      if (*it == ';') continue;
      if (*it != '=') {
        if (blanks) ec = bhttp::error::bad_chunk_extension;
        return;
      }
      ++it;
      if (!skipBlanks()) return;
      if (*it != '"') {
        if (!IsToken(*it)) {
          ec = bhttp::error::bad_chunk_extension;
          return;
        }
        while (++it != last && IsToken(*it)) {
        }
        if (!more()) return;
      } else {
        for (;;) {
          ++it;
          if (!more()) return;
          if (*it == '"') break;
          if (*it == '\\') {
            ++it;
            if (!more()) return;
          }
        }
        ++it;
      }
      break;
    }
  }
}

}  // namespace

template <bool IsRequest>
bool Http1Parser<IsRequest>::keep_alive() const {
  if (flags_ & kHttp11) {
    if (flags_ & kConnectionClose) return false;
  } else if (!(flags_ & kConnectionKeepAlive)) {
    return false;
  }
  return (flags_ & kNeedEof) == 0;
}

template <bool IsRequest>
size_t Http1Parser<IsRequest>::put(boost::asio::const_buffer in, error_code& ec) {
  ec = {};
  const char* p0 = static_cast<const char*>(in.data());
  size_t n = in.size();
  const char* p = p0;
  switch (state_) {
    case State::Nothing:
      if (n == 0) {
        ec = bhttp::error::need_more;
        return 0;
      }
      state_ = State::Head;
      [[fallthrough]];
    case State::Head:
      return putHead(p0, n, ec);
    case State::Body: {
      size_t used = onBody(p, static_cast<size_t>(std::min<std::uint64_t>(len_, n)), ec);
      len_ -= used;
      if (!ec && len_ == 0) state_ = State::Complete;
      return used;
    }
    case State::BodyToEof: {
      if (bodyLimit_ && n > *bodyLimit_) {
        ec = bhttp::error::body_limit;
        return 0;
      }
      size_t used = onBody(p, n, ec);
      if (bodyLimit_) *bodyLimit_ -= used;
      return used;
    }
    case State::ChunkHeader:
      parseChunkHeader(p, n, ec);
      return static_cast<size_t>(p - p0);
    case State::ChunkBody: {
      size_t used = onBody(p, static_cast<size_t>(std::min<std::uint64_t>(len_, n)), ec);
      len_ -= used;
      if (len_ == 0) state_ = State::ChunkHeader;
      return used;
    }
    case State::Complete:
      ec = bhttp::error::stale_parser;
      return 0;
  }
  return 0;
}

template <bool IsRequest>
void Http1Parser<IsRequest>::put_eof(error_code& ec) {
  ec = {};
  if (state_ == State::Nothing || state_ == State::Head) {
    ec = bhttp::error::partial_message;
    return;
  }
  if (flags_ & (kContentLength | kChunked)) {
    if (state_ != State::Complete) ec = bhttp::error::partial_message;
    return;
  }
  state_ = State::Complete;
}

template <bool IsRequest>
void Http1Parser<IsRequest>::stream_ended(error_code& ec) {
  if (got_some()) put_eof(ec);
  else ec = bhttp::error::end_of_stream;
}

template <bool IsRequest>
size_t Http1Parser<IsRequest>::putHead(const char* p0, size_t n, error_code& ec) {
  const char* last = p0 + std::min<size_t>(n, headerLimit_);
  auto needMore = [&] {
    ec = n >= headerLimit_ ? error_code(bhttp::error::header_limit) : error_code(bhttp::error::need_more);
    return size_t{0};
  };
  if (skip_ > 0) {
    // An earlier look ended in the middle of the head: parse it only once
    // its end is here, looking on from where that look stopped.
    if (static_cast<size_t>(last - p0) < skip_ + 4) return needMore();
    if (!FindEndOfHead(p0 + skip_, last)) {
      skip_ = static_cast<size_t>(last - p0) - 3;
      return needMore();
    }
  }
  flags_ &= kSkipBody;
  header_.clear();  // what a look that needed more left
  const char* p = p0;
  if constexpr (IsRequest) parseRequestLine(p, last, ec);
  else parseStatusLine(p, last, ec);
  if (!ec) parseFields(p, last, ec);
  if (ec == bhttp::error::need_more) {
    if (n >= 3) skip_ = n - 3;
    return needMore();
  }
  if (ec) return 0;
  skip_ = 0;
  finishHead(ec);
  return static_cast<size_t>(p - p0);
}

template <bool IsRequest>
void Http1Parser<IsRequest>::parseStatusLine(const char*& in, const char* last, error_code& ec) {
  // HTTP-version SP 3DIGIT SP reason CRLF
  const char* p = in;
  int version = ParseVersion(p, last, ec);
  if (!version) return;
  if (p == last) {
    ec = bhttp::error::need_more;
    return;
  }
  if (*p++ != ' ') {
    ec = bhttp::error::bad_version;
    return;
  }
  if (last - p < 4) {
    ec = bhttp::error::need_more;
    return;
  }
  if (!IsDigit(p[0]) || !IsDigit(p[1]) || !IsDigit(p[2]) || p[3] != ' ') {
    ec = bhttp::error::bad_status;
    return;
  }
  int status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  p += 4;
  const char* end = nullptr;
  const char* next = nullptr;
  if (Line l = ToEol(p, last, end, next); l != Line::Ok) {
    ec = LineError(l, bhttp::error::bad_reason);
    return;
  }
  if (version == 11) flags_ |= kHttp11;
  version_ = static_cast<unsigned>(version);
  status_ = status;
  reason_.assign(p, end);
  in = next;
}

template <bool IsRequest>
void Http1Parser<IsRequest>::parseRequestLine(const char*& in, const char* last, error_code& ec) {
  // method SP request-target SP HTTP-version CRLF
  const char* p = in;
  const char* method = p;
  auto word = [&](auto skip, bhttp::error bad) {
    const char* first = p;
    p = skip(p, last);
    if (p == last) {
      ec = bhttp::error::need_more;
      return false;
    }
    if (*p != ' ' || p == first) {
      ec = bad;
      return false;
    }
    ++p;
    return true;
  };
  if (!word(SkipTokenChars, bhttp::error::bad_method)) return;
  const char* target = p;
  if (!word(SkipTargetChars, bhttp::error::bad_target)) return;
  const char* targetEnd = p - 1;
  int version = ParseVersion(p, last, ec);
  if (!version) return;
  if (last - p < 2) {
    ec = bhttp::error::need_more;
    return;
  }
  if (p[0] != '\r' || p[1] != '\n') {
    ec = bhttp::error::bad_version;
    return;
  }
  if (version == 11) flags_ |= kHttp11;
  version_ = static_cast<unsigned>(version);
  method_.assign(method, target - 1);
  target_.assign(target, targetEnd);
  in = p + 2;
}

template <bool IsRequest>
void Http1Parser<IsRequest>::parseFields(const char*& p, const char* last, error_code& ec) {
  constexpr size_t kMaxFolded = 4096;
  // Fields go into the map a batch at a time; what an error leaves
  // behind is never read.
  constexpr size_t kBatch = 16;
  Headers::Parsed batch[kBatch];
  size_t batched = 0;
  for (;;) {
    if (last - p < 2) {
      ec = bhttp::error::need_more;
      return;
    }
    if (p[0] == '\r') {
      if (p[1] != '\n') {
        ec = bhttp::error::bad_line_ending;
        return;
      }
      p += 2;
      header_.InsertParsed(batch, batched);
      return;
    }
    // field-name ":" OWS field-value OWS CRLF, the value maybe folded over
    // lines that start with blanks.
    const char* name = p;
    p = SkipNameChars(p, last);
    if (p == last) {
      ec = bhttp::error::need_more;
      return;
    }
    while (*p != ':') {
      if (!IsToken(*p)) {
        ec = bhttp::error::bad_field;
        return;
      }
      if (++p == last) {
        ec = bhttp::error::need_more;
        return;
      }
    }
    if (p == name) {
      ec = bhttp::error::bad_field;
      return;
    }
    std::string_view nameView(name, static_cast<size_t>(p - name));
    ++p;
    // One line of the value: its text, trimmed, in [first, end); false
    // with ec set when it cannot be read.
    const char* first = nullptr;
    const char* end = nullptr;
    auto line = [&] {
      for (;; ++p) {
        if (p == last) {
          ec = bhttp::error::need_more;
          return false;
        }
        if (!IsBlank(*p)) break;
      }
      first = p;
      const char* next = nullptr;
      if (Line l = ToEol(p, last, end, next); l != Line::Ok) {
        ec = LineError(l, bhttp::error::bad_value);
        return false;
      }
      p = next;
      if (p == last) {  // the next line's first byte says whether this one goes on
        ec = bhttp::error::need_more;
        return false;
      }
      end = TrimBack(end, first);
      return true;
    };
    std::string_view value;
    bool folded = false;
    for (;;) {
      if (!line()) return;
      if (!IsBlank(*p)) {
        value = std::string_view(first, static_cast<size_t>(end - first));
        break;
      }
      ++p;
      if (end != first) {
        folded = true;
        break;
      }
    }
    if (folded) {
      if (static_cast<size_t>(end - first) > kMaxFolded) {
        ec = bhttp::error::header_limit;
        return;
      }
      fold_.assign(first, end);
      for (;;) {
        if (!line()) return;
        if (end != first) {
          if (fold_.size() + 1 + static_cast<size_t>(end - first) > kMaxFolded) {
            ec = bhttp::error::header_limit;
            return;
          }
          fold_ += ' ';
          fold_.append(first, end);
        }
        if (!IsBlank(*p)) break;
        ++p;
      }
      value = fold_;
    }
    const bhttp::field code = onField(nameView, value, ec);
    if (ec) return;
    if (IsRequest && code == bhttp::field::host && hostSink_) {
      if (!std::exchange(hostSeen_, true)) hostSink_->assign(value);
      continue;
    }
    if (folded) {  // its text lives in fold_ only until the next fold
      header_.InsertParsed(batch, batched);
      batched = 0;
      header_.InsertTrimmed(code, nameView, value);
    } else {
      batch[batched++] = {code, nameView, value};
      if (batched == kBatch) {
        header_.InsertParsed(batch, batched);
        batched = 0;
      }
    }
  }
}

template <bool IsRequest>
bhttp::field Http1Parser<IsRequest>::onField(std::string_view name, std::string_view value, error_code& ec) {
  const bhttp::field f = FieldOf(name);
  switch (f) {
    case bhttp::field::connection:
    case bhttp::field::proxy_connection: {
      // The usual values first.
      if (IEquals(value, "keep-alive")) {
        flags_ |= kConnectionKeepAlive;
        break;
      }
      if (IEquals(value, "close")) {
        flags_ |= kConnectionClose;
        break;
      }
      bool ok = EachToken(value, [&](std::string_view t) {
        if (IEquals(t, "close")) flags_ |= kConnectionClose;
        else if (IEquals(t, "keep-alive")) flags_ |= kConnectionKeepAlive;
      });
      if (!ok) {
        ec = bhttp::error::bad_value;
        return f;
      }
      break;
    }
    case bhttp::field::content_length: {
      if (flags_ & kChunked) {
        ec = bhttp::error::bad_content_length;
        return f;
      }
      // Nearly always one number; else a list of the same number.
      if (!value.empty() && value.size() <= 19 && std::all_of(value.begin(), value.end(), [](char c) { return IsDigit(c); })) {
        std::uint64_t v = 0;
        for (char c : value) v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if ((flags_ & kContentLength) && contentLength_ != v) {
          ec = bhttp::error::multiple_content_length;
          return f;
        }
        contentLength_ = len_ = v;
        flags_ |= kContentLength;
        break;
      }
      size_t tokens = 0;
      if (!EachToken(value, [&](std::string_view) { ++tokens; }) || tokens == 0) {
        ec = bhttp::error::bad_content_length;
        return f;
      }
      std::optional<std::uint64_t> length;
      if (flags_ & kContentLength) length = contentLength_;
      error_code bad;
      EachToken(value, [&](std::string_view t) {
        std::uint64_t v = 0;
        if (bad) return;
        if (!ParseDec(t, v)) bad = bhttp::error::bad_content_length;
        else if (length && *length != v) bad = bhttp::error::multiple_content_length;
        else length = v;
      });
      if (!bad && tokens != static_cast<size_t>(std::count(value.begin(), value.end(), ',')) + 1)
        bad = bhttp::error::bad_content_length;
      if (bad) {
        ec = bad;
        return f;
      }
      contentLength_ = len_ = *length;
      flags_ |= kContentLength;
      break;
    }
    case bhttp::field::transfer_encoding:
      if (flags_ & (kChunked | kContentLength)) {
        ec = bhttp::error::bad_transfer_encoding;
        return f;
      }
      if (EndsInChunked(value)) {
        len_ = 0;
        flags_ |= kChunked;
      }
      break;
    default:
      break;
  }
  if (name.size() + 2 > 0xffff || value.size() + 2 > 0xffff) {
    ec = bhttp::error::header_limit;
    return f;
  }
  return f;
}

template <bool IsRequest>
void Http1Parser<IsRequest>::finishHead(error_code& ec) {
  if ((flags_ & kSkipBody) || (!IsRequest && (status_ / 100 == 1 || status_ == 204 || status_ == 304))) {
    state_ = State::Complete;  // whatever the head says of a body
  } else if (flags_ & kContentLength) {
    if (len_ == 0) {
      state_ = State::Complete;
    } else if (bodyLimit_ && len_ > *bodyLimit_) {
      state_ = State::Body;
      ec = bhttp::error::body_limit;
    } else {
      state_ = State::Body;
    }
  } else if (flags_ & kChunked) {
    state_ = State::ChunkHeader;
  } else if (IsRequest) {
    state_ = State::Complete;  // a request without a length has no body
  } else {
    flags_ |= kNeedEof;
    state_ = State::BodyToEof;
  }
}

template <bool IsRequest>
void Http1Parser<IsRequest>::parseChunkHeader(const char*& p0, size_t n, error_code& ec) {
  // chunk = size [ext] CRLF data CRLF; the last chunk = "0" [ext] CRLF,
  // then trailer fields and a blank line. The CRLF behind a chunk's data
  // is read as the start of the next chunk's header.
  const char* p = p0;
  const char* pend = p0 + n;
  const char* eol = nullptr;
  if (!(flags_ & kFinalChunk)) {
    if (n < skip_ + 2) {
      ec = bhttp::error::need_more;
      return;
    }
    if (flags_ & kExpectCrlf) {
      if (p[0] != '\r' || p[1] != '\n') {
        ec = bhttp::error::bad_chunk;
        return;
      }
      p += 2;
    }
    eol = FindEol(p0 + skip_, pend, ec);
    if (ec) return;
    if (!eol) {
      ec = bhttp::error::need_more;
      skip_ = n - 1;
      return;
    }
    skip_ = static_cast<size_t>(eol - 2 - p0);
    std::uint64_t size = 0;
    if (!ParseHex(p, size)) {
      ec = bhttp::error::bad_chunk;
      return;
    }
    if (size != 0) {
      if (bodyLimit_) {
        if (size > *bodyLimit_) {
          ec = bhttp::error::body_limit;
          return;
        }
        *bodyLimit_ -= size;
      }
      ParseChunkExtensions(p, pend, ec);
      if (ec) return;
      if (p != eol - 2) {
        ec = bhttp::error::bad_chunk_extension;
        return;
      }
      len_ = size;
      skip_ = 2;
      p0 = eol;
      flags_ |= kExpectCrlf;
      state_ = State::ChunkBody;
      return;
    }
    flags_ |= kFinalChunk;
  } else {
    // Back for the trailer: the last chunk's line was read before.
    if (flags_ & kExpectCrlf) p += 2;
    std::uint64_t size = 0;
    ParseHex(p, size);
    eol = FindEol(p, pend, ec);
  }
  const char* eom = FindEndOfHead(p0 + skip_, pend);
  if (!eom) {
    skip_ = n - 3;
    ec = bhttp::error::need_more;
    return;
  }
  ParseChunkExtensions(p, pend, ec);
  if (ec) return;
  if (p != eol - 2) {
    ec = bhttp::error::bad_chunk_extension;
    return;
  }
  p = eol;
  parseFields(p, eom, ec);
  if (ec) return;
  p0 = eom;
  state_ = State::Complete;
}

template <bool IsRequest>
size_t Http1Parser<IsRequest>::onBody(const char* p, size_t n, error_code& ec) {
  if (bodySink_) {
    bodySink_->append(p, n);
    return n;
  }
  if (!body_.data) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  size_t used = std::min(n, body_.size);
  if (used > 0) std::memcpy(body_.data, p, used);
  body_.data = static_cast<char*>(body_.data) + used;
  body_.size -= used;
  if (used < n) ec = bhttp::error::need_buffer;
  return used;
}

template class Http1Parser<true>;
template class Http1Parser<false>;

}  // namespace tv::net
