// The tunnel's typed messages and their type bytes. A message travels as a
// frame: the type byte, the body length as a signed 64-bit big-endian
// number, and the body, a compact JSON object (see frame.hpp).
//
// Encoding writes keys in the order the records below declare them and
// leaves out every empty field (nested records excepted). Decoding matches
// keys without regard to letter case, ignores keys it does not know and
// leaves absent fields as they were.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tv::zavo::msg {

enum class Type : char {
  Login = 'o',
  LoginResp = '1',
  NewProxy = 'p',
  NewProxyResp = '2',
  CloseProxy = 'c',
  NewWorkConn = 'w',
  ReqWorkConn = 'r',
  StartWorkConn = 's',
  NewVisitorConn = 'v',
  NewVisitorConnResp = '3',
  Ping = 'h',
  Pong = '4',
  UDPPacket = 'u',
  NatHoleVisitor = 'i',
  NatHoleClient = 'n',
  NatHoleResp = 'm',
  NatHoleSid = '5',
  NatHoleReport = '6',
};

using StringMap = std::map<std::string, std::string>;

struct ClientSpec {
  std::string Type;
  bool AlwaysAuthPass = false;
};

struct Login {
  std::string Version;
  std::string Hostname;
  std::string Os;
  std::string Arch;
  std::string User;
  std::string PrivilegeKey;
  int64_t Timestamp = 0;
  std::string RunID;
  std::string ClientID;
  StringMap Metas;
  msg::ClientSpec ClientSpec;
  int64_t PoolCount = 0;
};

struct LoginResp {
  std::string Version;
  std::string RunID;
  std::string Error;
};

struct NewProxy {
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string BandwidthLimit;
  std::string BandwidthLimitMode;
  std::string Group;
  std::string GroupKey;
  StringMap Metas;
  StringMap Annotations;
  int64_t RemotePort = 0;
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  StringMap Headers;
  StringMap ResponseHeaders;
  std::string RouteByHTTPUser;
  std::string Sk;
  std::vector<std::string> AllowUsers;
  std::string Multiplexer;
};

struct NewProxyResp {
  std::string ProxyName;
  std::string RemoteAddr;
  std::string Error;
};

struct CloseProxy {
  std::string ProxyName;
};

struct NewWorkConn {
  std::string RunID;
  std::string PrivilegeKey;
  int64_t Timestamp = 0;
};

struct ReqWorkConn {};

struct StartWorkConn {
  std::string ProxyName;
  std::string SrcAddr;
  std::string DstAddr;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::string Error;
};

// The messages of features this system does not configure. Their frames
// are read like any other and then dropped; their bodies are kept as the
// raw JSON text.
template <Type T>
struct Opaque {
  std::string Json = "{}";
};
using NewVisitorConn = Opaque<Type::NewVisitorConn>;
using NewVisitorConnResp = Opaque<Type::NewVisitorConnResp>;
using UDPPacket = Opaque<Type::UDPPacket>;
using NatHoleVisitor = Opaque<Type::NatHoleVisitor>;
using NatHoleClient = Opaque<Type::NatHoleClient>;
using NatHoleResp = Opaque<Type::NatHoleResp>;
using NatHoleSid = Opaque<Type::NatHoleSid>;
using NatHoleReport = Opaque<Type::NatHoleReport>;

struct Ping {
  std::string PrivilegeKey;
  int64_t Timestamp = 0;
};

struct Pong {
  std::string Error;
};

using Message = std::variant<Login, LoginResp, NewProxy, NewProxyResp, CloseProxy, NewWorkConn, ReqWorkConn,
                             StartWorkConn, NewVisitorConn, NewVisitorConnResp, Ping, Pong, UDPPacket,
                             NatHoleVisitor, NatHoleClient, NatHoleResp, NatHoleSid, NatHoleReport>;

// The type byte of a message.
Type TypeOf(const Message& m);
// A message of the type the byte names, with empty fields; nothing for a
// byte outside the catalogue.
std::optional<Message> NewOfType(char typeByte);
// The name of a message type ("Login", ...), for log lines.
std::string_view TypeName(Type t);

// The JSON body of a message.
std::string EncodeBody(const Message& m);
// Decodes a JSON body into the message, whatever its type. A body that is
// not a JSON object, or a value of the wrong JSON type for a field, fails
// with the decoder's error; fields already decoded stay set.
Status DecodeBody(std::string_view body, Message& into);

}  // namespace tv::zavo::msg
