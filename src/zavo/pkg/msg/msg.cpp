/*
 * Converts messages to and from their JSON bodies and maps type bytes to variant alternatives.
 * Fields names each record's keys once; EncodeBody runs an Encoder over that list, while
 * DecodeBody parses the text and runs a Decoder over the list for every key found. Opaque messages
 * bypass the lists and carry their raw text. TypeOfT ties each C++ type to its type byte, and both
 * TypeOf and the lookup table in NewOfType are derived from it, so a new message needs a Fields
 * list and a TypeOfT branch as well as its place in the variant.
 */
#include "zavo/pkg/msg/msg.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <type_traits>

#include "base/format.hpp"
#include "base/json.hpp"

namespace tv::zavo::msg {

namespace {

// Each record lists its keys in wire order; the same list drives encoding
// and decoding. The macro gives a const and a mutable overload.
#define TV_MSG_FIELDS(T, ...)                  \
  template <class F>                           \
  void Fields(const T& m, F&& f) { __VA_ARGS__ } \
  template <class F>                           \
  void Fields(T& m, F&& f) { __VA_ARGS__ }

TV_MSG_FIELDS(ClientSpec, f("type", m.Type); f("always_auth_pass", m.AlwaysAuthPass);)
TV_MSG_FIELDS(Login, f("version", m.Version); f("hostname", m.Hostname); f("os", m.Os); f("arch", m.Arch);
              f("user", m.User); f("privilege_key", m.PrivilegeKey); f("timestamp", m.Timestamp);
              f("run_id", m.RunID); f("client_id", m.ClientID); f("metas", m.Metas);
              f("client_spec", m.ClientSpec); f("pool_count", m.PoolCount);)
TV_MSG_FIELDS(LoginResp, f("version", m.Version); f("run_id", m.RunID); f("error", m.Error);)
TV_MSG_FIELDS(NewProxy, f("proxy_name", m.ProxyName); f("proxy_type", m.ProxyType);
              f("use_encryption", m.UseEncryption); f("use_compression", m.UseCompression);
              f("bandwidth_limit", m.BandwidthLimit); f("bandwidth_limit_mode", m.BandwidthLimitMode);
              f("group", m.Group); f("group_key", m.GroupKey); f("metas", m.Metas);
              f("annotations", m.Annotations); f("remote_port", m.RemotePort);
              f("custom_domains", m.CustomDomains); f("subdomain", m.SubDomain); f("locations", m.Locations);
              f("http_user", m.HTTPUser); f("http_pwd", m.HTTPPwd); f("host_header_rewrite", m.HostHeaderRewrite);
              f("headers", m.Headers); f("response_headers", m.ResponseHeaders);
              f("route_by_http_user", m.RouteByHTTPUser); f("sk", m.Sk); f("allow_users", m.AllowUsers);
              f("multiplexer", m.Multiplexer);)
TV_MSG_FIELDS(NewProxyResp, f("proxy_name", m.ProxyName); f("remote_addr", m.RemoteAddr); f("error", m.Error);)
TV_MSG_FIELDS(CloseProxy, f("proxy_name", m.ProxyName);)
TV_MSG_FIELDS(NewWorkConn, f("run_id", m.RunID); f("privilege_key", m.PrivilegeKey); f("timestamp", m.Timestamp);)
TV_MSG_FIELDS(ReqWorkConn, (void)m; (void)f;)
TV_MSG_FIELDS(StartWorkConn, f("proxy_name", m.ProxyName); f("src_addr", m.SrcAddr); f("dst_addr", m.DstAddr);
              f("src_port", m.SrcPort); f("dst_port", m.DstPort); f("error", m.Error);)
TV_MSG_FIELDS(Ping, f("privilege_key", m.PrivilegeKey); f("timestamp", m.Timestamp);)
TV_MSG_FIELDS(Pong, f("error", m.Error);)
#undef TV_MSG_FIELDS

template <class T>
struct IsOpaque : std::false_type {};
// Matches every Opaque instance, which lets EncodeBody and DecodeBody pick the raw-text path at
// compile time.
template <Type T>
struct IsOpaque<Opaque<T>> : std::true_type {};

// ---- encoding ----

struct Encoder {
  std::string& out;
  // Tracks commas for one object only; a nested object needs an Encoder of its own.
  bool first = true;

  // Keys are written without escaping, so the names in the Fields lists must need none. Call it
  // only once the value is known to be written, since it also settles the comma.
  void key(std::string_view k) {
    out += first ? "" : ",";
    first = false;
    out += '"';
    out += k;
    out += "\":";
  }
  void operator()(std::string_view k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    AppendJsonString(out, v);
  }
  void operator()(std::string_view k, bool v) {
    if (!v) return;
    key(k);
    out += "true";
  }
  // Zero is indistinguishable from absent on the wire; a receiver decoding into a new message gets
  // zero back from the field's default.
  void operator()(std::string_view k, int64_t v) {
    if (v == 0) return;
    key(k);
    out += std::to_string(v);
  }
  void operator()(std::string_view k, uint16_t v) {
    if (v == 0) return;
    key(k);
    out += std::to_string(v);
  }
  void operator()(std::string_view k, const StringMap& v) {
    if (v.empty()) return;
    key(k);
    out += '{';
    bool f = true;
    // StringMap is ordered, so equal maps always produce the same text, sorted by key.
    for (const auto& [mk, mv] : v) {
      if (!f) out += ',';
      f = false;
      AppendJsonString(out, mk);
      out += ':';
      AppendJsonString(out, mv);
    }
    out += '}';
  }
  void operator()(std::string_view k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    key(k);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      AppendJsonString(out, v[i]);
    }
    out += ']';
  }
  void operator()(std::string_view k, const ClientSpec& v) {
    key(k);  // nested records are always written
    // Shares the output string but starts with its own comma state, so the first inner key gets no
    // comma even when the outer object already has keys.
    Encoder inner{out};
    out += '{';
    Fields(v, inner);
    out += '}';
  }
};

// ---- decoding ----

using J = nlohmann::json;

// Folds ASCII letters only, by adding 32 to capitals ('A' is 65, 'a' is 97), so "Run_ID" equals
// "run_id". Other bytes must match exactly.
bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string_view JsonKind(const J& v) {
  switch (v.type()) {
    case J::value_t::string: return "string";
    case J::value_t::boolean: return "bool";
    case J::value_t::object: return "object";
    case J::value_t::array: return "array";
    case J::value_t::null: return "null";
    default: return "number";
  }
}

// Numbers are quoted with their value, since a number may be refused for its range and not its
// kind: 70000 for src_port is reported as number 70000 against uint16.
Error TypeError(const J& v, std::string_view key, std::string_view want) {
  std::string what(JsonKind(v));
  if (v.is_number()) what += " " + v.dump();
  return Error::New(Sprintf("json: cannot unmarshal %s into field %q of type %s", what, key, want));
}

// Holds one key and value of the parsed object. Fields offers it every field of the record; the
// one whose name matches takes the value, and the outcome is left in st. An unknown key matches
// nothing and leaves st as success. It only refers to the key and value, so the parsed document
// must outlive it.
struct Decoder {
  std::string_view name;  // the JSON key being decoded
  const J& v;
  Status st;
  bool matched = false;

  template <class T>
  void operator()(std::string_view k, T& field) {
    if (matched || !KeyEquals(k, name)) return;
    matched = true;
    // st is still success at this point, so a null is accepted for a field of any type.
    if (v.is_null()) return;  // null leaves the field as it is
    st = decode(k, field);
  }

  Status decode(std::string_view k, std::string& f) {
    if (!v.is_string()) return Fail(TypeError(v, k, "string"));
    f = v.get<std::string>();
    return {};
  }
  Status decode(std::string_view k, bool& f) {
    if (!v.is_boolean()) return Fail(TypeError(v, k, "bool"));
    f = v.get<bool>();
    return {};
  }
  Status decode(std::string_view k, int64_t& f) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, and
    // is_number_integer is true for both. This branch therefore takes the negatives, and the next
    // one range-checks the rest.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      f = v.get<int64_t>();
      return {};
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      f = static_cast<int64_t>(v.get<uint64_t>());
      return {};
    }
    // Reached by non-numbers, by integers above the int64 maximum and by anything the parser
    // stored as floating point, so 1.0 is refused too.
    return Fail(TypeError(v, k, "int64"));
  }
  Status decode(std::string_view k, uint16_t& f) {
    // Negative numbers are not stored as unsigned and fail here as well; 65535 is accepted and
    // 65536 is refused.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFF) {
      f = static_cast<uint16_t>(v.get<uint64_t>());
      return {};
    }
    return Fail(TypeError(v, k, "uint16"));
  }
  // Merges into the map instead of replacing it: entries under other keys remain, and those set
  // before a bad value stay set. A null value becomes an empty string.
  Status decode(std::string_view k, StringMap& f) {
    if (!v.is_object()) return Fail(TypeError(v, k, "map[string]string"));
    for (const auto& [mk, mv] : v.items()) {
      if (mv.is_null()) {
        f[mk] = "";
        continue;
      }
      // The error names the entry as well as the field, for example metas.a for a bad value under
      // "a".
      if (!mv.is_string()) return Fail(TypeError(mv, std::string(k) + "." + mk, "string"));
      f[mk] = mv.get<std::string>();
    }
    return {};
  }
  Status decode(std::string_view k, std::vector<std::string>& f) {
    if (!v.is_array()) return Fail(TypeError(v, k, "[]string"));
    // Collected separately so that a bad element leaves the field untouched; on success the old
    // list is replaced as a whole, unlike the map case.
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) return Fail(TypeError(e, k, "string"));
      out.push_back(e.get<std::string>());
    }
    f = std::move(out);
    return {};
  }
  // Defined after DecodeObject, because the two call each other for nested records.
  Status decode(std::string_view k, ClientSpec& f);
};

// Walks the keys present in the JSON, not the record's fields, which is why absent fields keep
// their values. The first error stops the walk. Keys come in sorted order, so if both "User" and
// "user" are present, "user" is applied last and wins.
template <class M>
Status DecodeObject(const J& obj, std::string_view what, M& m) {
  if (!obj.is_object()) {
    std::string kind(JsonKind(obj));
    return Fail(Sprintf("json: cannot unmarshal %s into value of type msg.%s", kind, what));
  }
  for (const auto& [k, v] : obj.items()) {
    Decoder d{k, v, Status{}, false};
    Fields(m, d);
    if (!d.st) return d.st;
  }
  return {};
}

Status Decoder::decode(std::string_view k, ClientSpec& f) { return DecodeObject(v, "ClientSpec", f); }

// TypeName searches this table; a type left out of it shows up as "Unknown" in names and decode
// errors.
constexpr std::pair<Type, std::string_view> kNames[] = {
    {Type::Login, "Login"},
    {Type::LoginResp, "LoginResp"},
    {Type::NewProxy, "NewProxy"},
    {Type::NewProxyResp, "NewProxyResp"},
    {Type::CloseProxy, "CloseProxy"},
    {Type::NewWorkConn, "NewWorkConn"},
    {Type::ReqWorkConn, "ReqWorkConn"},
    {Type::StartWorkConn, "StartWorkConn"},
    {Type::NewVisitorConn, "NewVisitorConn"},
    {Type::NewVisitorConnResp, "NewVisitorConnResp"},
    {Type::Ping, "Ping"},
    {Type::Pong, "Pong"},
    {Type::UDPPacket, "UDPPacket"},
    {Type::NatHoleVisitor, "NatHoleVisitor"},
    {Type::NatHoleClient, "NatHoleClient"},
    {Type::NatHoleResp, "NatHoleResp"},
    {Type::NatHoleSid, "NatHoleSid"},
    {Type::NatHoleReport, "NatHoleReport"},
};

// Resolved at compile time. Named records are compared one by one; for an Opaque the inner lambda
// deduces the type value from a pointer type, and the null pointer is never dereferenced. A record
// with no branch here does not compile, because the lambda accepts nothing but Opaque.
template <class M>
constexpr Type TypeOfT() {
  if constexpr (std::is_same_v<M, Login>) return Type::Login;
  else if constexpr (std::is_same_v<M, LoginResp>) return Type::LoginResp;
  else if constexpr (std::is_same_v<M, NewProxy>) return Type::NewProxy;
  else if constexpr (std::is_same_v<M, NewProxyResp>) return Type::NewProxyResp;
  else if constexpr (std::is_same_v<M, CloseProxy>) return Type::CloseProxy;
  else if constexpr (std::is_same_v<M, NewWorkConn>) return Type::NewWorkConn;
  else if constexpr (std::is_same_v<M, ReqWorkConn>) return Type::ReqWorkConn;
  else if constexpr (std::is_same_v<M, StartWorkConn>) return Type::StartWorkConn;
  else if constexpr (std::is_same_v<M, Ping>) return Type::Ping;
  else if constexpr (std::is_same_v<M, Pong>) return Type::Pong;
  else return [] {
    // Opaque<T>
    return []<Type T>(Opaque<T>*) { return T; }(static_cast<M*>(nullptr));
  }();
}

}  // namespace

Type TypeOf(const Message& m) {
  return std::visit([](const auto& v) { return TypeOfT<std::decay_t<decltype(v)>>(); }, m);
}

std::string_view TypeName(Type t) {
  for (const auto& [k, n] : kNames)
    if (k == t) return n;
  return "Unknown";
}

// Goes from type byte to variant index to a default-built message. For 'h' the table holds 10, the
// position of Ping in Message, and the tenth index after Login's 0 is the one constructed.
std::optional<Message> NewOfType(char b) {
  // Built once: for each type byte the index of its alternative.
  static const auto table = [] {
    std::array<int8_t, 256> t;
    // -1 marks bytes that name no message; int8_t leaves room for indexes up to 127.
    t.fill(-1);
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((t[static_cast<unsigned char>(TypeOfT<std::variant_alternative_t<I, Message>>())] = int8_t(I)), ...);
    }(std::make_index_sequence<std::variant_size_v<Message>>());
    return t;
  }();
  // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
  int idx = table[static_cast<unsigned char>(b)];
  if (idx < 0) return std::nullopt;
  std::optional<Message> out;
  // emplace needs its index at compile time, so the fold compares idx with every possible index
  // and constructs only the one that matches.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((idx == int(I) ? (out.emplace(std::in_place_index<I>), 0) : 0), ...);
  }(std::make_index_sequence<std::variant_size_v<Message>>());
  return out;
}

std::string EncodeBody(const Message& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using M = std::decay_t<decltype(v)>;
        if constexpr (IsOpaque<M>::value) {
          // Sent exactly as stored, without the escaping applied to the other records.
          return v.Json;
        } else {
          std::string out = "{";
          Encoder e{out};
          Fields(v, e);
          out += '}';
          return JsonHtmlEscape(out);
        }
      },
      m);
}

Status DecodeBody(std::string_view body, Message& into) {
  J doc;
  try {
    // Opaque bodies are parsed too, although only their text is kept, so malformed JSON fails for
    // every type.
    doc = J::parse(body);
  } catch (const std::exception& e) {
    // An empty or blank body gets its own message instead of the parser's text.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return Fail("unexpected end of JSON input");
    return Fail(Sprintf("invalid JSON body: %s", e.what()));
  }
  return std::visit(
      [&](auto& v) -> Status {
        using M = std::decay_t<decltype(v)>;
        if constexpr (IsOpaque<M>::value) {
          v.Json = std::string(body);
          return {};
        } else {
          // A body of just null succeeds and changes nothing, as a null field does.
          if (doc.is_null()) return {};
          return DecodeObject(doc, TypeName(TypeOfT<M>()), v);
        }
      },
      into);
}

}  // namespace tv::zavo::msg
