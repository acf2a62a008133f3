// NTLM (MS-NLMP) messages for proxies that authenticate with Negotiate:
// a negotiate message without domain or workstation, the server's
// challenge, and an authenticate message with NTLMv2 responses.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>

#include "base/format.hpp"
#include "zavo/pkg/util/net/steps.hpp"

namespace tv::zavo::net::ntlm {

namespace {

// Builds the two client messages of an NTLM exchange and parses the server message between them.
// NegotiateMessage goes first, ParseChallenge turns the reply into a Challenge, and
// AuthenticateMessage combines that with the credentials, a client challenge and a clock value.
// Password hashing runs from UTF-16LE text through MD4 and then HMAC-MD5. No state is kept between
// calls, so the caller carries the Challenge from one step to the next.
constexpr uint32_t kUnicode = 0x00000001;
constexpr uint32_t kOEM = 0x00000002;
constexpr uint32_t kRequestTarget = 0x00000004;
constexpr uint32_t kNTLM = 0x00000200;
constexpr uint32_t kAlwaysSign = 0x00008000;
constexpr uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kTargetInfo = 0x00800000;
constexpr uint32_t kVersion = 0x02000000;
constexpr uint32_t k128 = 0x20000000;
constexpr uint32_t kKeyExch = 0x40000000;
constexpr uint32_t k56 = 0x80000000;

// The explicit length keeps the trailing NUL as the eighth byte. Without it every field after the
// signature would sit one byte too early.
constexpr std::string_view kSignature{"NTLMSSP\0", 8};

void PutU16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
// Shifting writes the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34
// 12.
void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The casts to unsigned char stop bytes of 0x80 and above from sign-extending into the upper bits.
// Nothing is bounds-checked here, so callers must know that at + 1 is inside s.
uint16_t U16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t U32(std::string_view s, size_t at) { return U16(s, at) | (uint32_t(U16(s, at + 2)) << 16); }

// UTF-8 to UTF-16LE; invalid bytes become U+FFFD.
std::string Utf16le(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = in[i];
    uint32_t cp = 0xFFFD;
    // These defaults stand when no branch below matches, such as a sequence cut off by the end of
    // input: one U+FFFD is written and decoding resumes at the next byte.
    size_t len = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6 && i + 1 < in.size()) cp = ((c & 0x1F) << 6) | (in[i + 1] & 0x3F), len = 2;
    else if ((c >> 4) == 14 && i + 2 < in.size())
      cp = ((c & 0x0F) << 12) | ((in[i + 1] & 0x3F) << 6) | (in[i + 2] & 0x3F), len = 3;
    else if ((c >> 3) == 30 && i + 3 < in.size())
      cp = ((c & 0x07) << 18) | ((in[i + 1] & 0x3F) << 12) | ((in[i + 2] & 0x3F) << 6) | (in[i + 3] & 0x3F), len = 4;
    i += len;
    // Code points past the 16-bit range need a surrogate pair: U+1F600 leaves 0xF600, which gives
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      PutU16(out, static_cast<uint16_t>(0xD800 + (cp >> 10)));
      PutU16(out, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      PutU16(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through intact for
// Utf16le.
std::string Upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return o;
}

std::array<unsigned char, 16> HmacMd5(const unsigned char* key, size_t keyLen, std::string_view data) {
  std::array<unsigned char, 16> out{};
  unsigned int n = 0;
  HMAC(EVP_md5(), key, static_cast<int>(keyLen), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out.data(), &n);
  return out;
}

// The view does not own the bytes; the array must outlive it. Callers here copy it into a string
// at once.
std::string_view View(const std::array<unsigned char, 16>& a) { return {reinterpret_cast<const char*>(a.data()), a.size()}; }
std::string_view View(const std::array<unsigned char, 8>& a) { return {reinterpret_cast<const char*>(a.data()), a.size()}; }

// ---- MD4 (RFC 1320); not every OpenSSL build offers it ----
uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

}  // namespace

std::array<unsigned char, 16> MD4(std::string_view data) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::string msg(data);
  // Taken from data before padding, because the trailer must hold the unpadded length in bits.
  uint64_t bits = uint64_t(data.size()) * 8;
  // Padding leaves exactly 8 bytes for the length: a 3-byte input fills one 64-byte block, while a
  // 56-byte input is already too long after this byte and grows to 128.
  msg += '\x80';
  while (msg.size() % 64 != 56) msg += '\0';
  PutU64(msg, bits);
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = U32(msg, off + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    static constexpr int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
      uint32_t t = Rotl(a + F(b, c, d) + x[i], r1[i % 4]);
      // The roles rotate so that each step can use the same formula. The order matters: every
      // variable is copied onward before it is overwritten. After 16 steps the four are back in
      // their own places.
      a = d, d = c, c = b, b = t;
    }
    static constexpr int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; ++i) {
      uint32_t t = Rotl(a + G(b, c, d) + x[o2[i]] + 0x5a827999, r2[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      uint32_t t = Rotl(a + H(b, c, d) + x[o3[i]] + 0x6ed9eba1, r3[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    // Adding to the previous state chains the blocks, so each digest word depends on the whole
    // message.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  std::array<unsigned char, 16> out{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>((h[i] >> (8 * j)) & 0xFF);
  return out;
}

std::string NegotiateMessage() {
  std::string m(kSignature);
  PutU32(m, 1);
  PutU32(m, kUnicode | kOEM | kRequestTarget | kNTLM | kAlwaysSign | kExtendedSessionSecurity | kTargetInfo | k128 | k56);
  // Empty domain and workstation fields.
  for (int i = 0; i < 2; ++i) {
    PutU16(m, 0);
    PutU16(m, 0);
    // 32 is the size of the whole message: 8 signature, 4 type, 4 flags and two 8-byte fields. The
    // empty fields therefore point at its end.
    PutU32(m, 32);
  }
  return m;
}

Result<Challenge> ParseChallenge(std::string_view msg) {
  // 32 bytes cover every fixed read below, the last being the 8-byte challenge at offset 24.
  if (msg.size() < 32 || msg.substr(0, 8) != kSignature) return Fail("not an NTLM message");
  if (U32(msg, 8) != 2) return Fail(Sprintf("NTLM message type %d, want a challenge (2)", int(U32(msg, 8))));
  Challenge c;
  c.Flags = U32(msg, 20);
  std::memcpy(c.ServerChallenge.data(), msg.data() + 24, 8);
  // The target information descriptor ends at byte 48. A shorter challenge is still accepted, with
  // empty TargetInfo and no Timestamp.
  if (msg.size() >= 48) {
    uint16_t len = U16(msg, 40);
    uint32_t off = U32(msg, 44);
    if (len > 0) {
      // Comparing against the remaining space avoids adding two untrusted numbers, and the first
      // test keeps the subtraction from wrapping.
      if (off > msg.size() || len > msg.size() - off) return Fail("NTLM challenge: target information out of bounds");
      c.TargetInfo = std::string(msg.substr(off, len));
      // Walk the AV pairs for the server's timestamp.
      std::string_view av = c.TargetInfo;
      while (av.size() >= 4) {
        uint16_t id = U16(av, 0), l = U16(av, 2);
        // Guards both the 8-byte timestamp read and the remove_prefix below.
        if (av.size() - 4 < l) return Fail("NTLM challenge: malformed target information");
        if (id == 0) break;
        if (id == 7 && l == 8) {
          uint64_t t = 0;
          // Reads from the highest byte down, since the value is little-endian.
          for (int i = 7; i >= 0; --i) t = (t << 8) | static_cast<unsigned char>(av[4 + i]);
          c.Timestamp = t;
        }
        av.remove_prefix(4 + l);
      }
    }
  }
  return c;
}

// For user "alice" and domain "CORP" the HMAC input is "ALICECORP" in UTF-16LE: the user is
// upper-cased, the domain kept as given. The MD4 of the password is the key.
std::array<unsigned char, 16> NTOWFv2(std::string_view user, std::string_view password, std::string_view domain) {
  auto nt = MD4(Utf16le(password));
  return HmacMd5(nt.data(), nt.size(), Utf16le(Upper(user) + std::string(domain)));
}

uint64_t FileTimeNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // FILETIME counts 100 ns ticks from 1601, so the constant shifts the 1970 epoch. One second
  // after 1970 gives 116444736010000000.
  return static_cast<uint64_t>(ns / 100) + 116444736000000000ULL;
}

std::string AuthenticateMessage(const Challenge& ch, std::string_view userIn, std::string_view password,
                                const std::array<unsigned char, 8>& clientChallenge, uint64_t now) {
  std::string_view user = userIn, domain;
  // Splits at the first backslash: "CORP\alice" gives domain "CORP" and user "alice". Without one,
  // the domain is empty and the whole input is the user.
  if (auto p = userIn.find('\\'); p != std::string_view::npos) {
    domain = userIn.substr(0, p);
    user = userIn.substr(p + 1);
  }
  auto key = NTOWFv2(user, password, domain);
  // The server's own timestamp wins over the caller's clock when the challenge carried one.
  uint64_t ts = ch.Timestamp.value_or(now);

  std::string temp;
  temp += '\x01';
  temp += '\x01';
  temp.append(6, '\0');
  PutU64(temp, ts);
  temp += View(clientChallenge);
  temp.append(4, '\0');
  temp += ch.TargetInfo;
  temp.append(4, '\0');
  // The proof covers the server challenge followed by temp. temp is then sent in clear after the
  // proof, so the server can repeat the calculation.
  auto proof = HmacMd5(key.data(), key.size(), std::string(View(ch.ServerChallenge)) + temp);
  std::string nt = std::string(View(proof)) + temp;
  std::string lm;
  if (ch.Timestamp) {
    lm.assign(24, '\0');
  } else {
    auto l = HmacMd5(key.data(), key.size(), std::string(View(ch.ServerChallenge)) + std::string(View(clientChallenge)));
    // 16 bytes of HMAC plus the 8-byte client challenge make 24, the same length as the
    // zero-filled form.
    lm = std::string(View(l)) + std::string(View(clientChallenge));
  }

  // The cleared bits match what is sent: no session key, no version field, and strings in UTF-16
  // rather than OEM.
  uint32_t flags = (ch.Flags | kUnicode) & ~(kKeyExch | kVersion | kOEM);
  std::string dom16 = Utf16le(domain), user16 = Utf16le(user), ws16;
  // 8 signature, 4 type, six 8-byte descriptors and 4 flags add up to 64, where the payload
  // starts.
  const uint32_t header = 64;
  std::string m(kSignature);
  PutU32(m, 3);
  uint32_t off = header;
  // Writes the length twice, as used and maximum size, then the offset, and moves off past the
  // payload. With a 24-byte LM response at 64, the NT response starts at 88.
  auto field = [&](const std::string& payload) {
    PutU16(m, static_cast<uint16_t>(payload.size()));
    PutU16(m, static_cast<uint16_t>(payload.size()));
    PutU32(m, off);
    off += static_cast<uint32_t>(payload.size());
  };
  // Payload order: LM, NT, domain, user, workstation, session key (empty).
  field(lm);
  field(nt);
  field(dom16);
  field(user16);
  field(ws16);
  field(std::string());
  PutU32(m, flags);
  // The payloads must be appended in the order of the field calls above, or the recorded offsets
  // would point at the wrong data.
  m += lm;
  m += nt;
  m += dom16;
  m += user16;
  m += ws16;
  return m;
}

}  // namespace tv::zavo::net::ntlm
