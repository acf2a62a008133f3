// The dialer's steps, shared between its files and open to tests.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/conn.hpp"
#include "base/context.hpp"
#include "base/decode.hpp"
#include "base/strings.hpp"
#include "net/tls.hpp"  // TlsClientBuilder, for the TLS settings
#include "zavo/pkg/util/net/dial.hpp"

namespace tv::zavo::net {

// Resolves and connects host:port within the timeout (or until ctx ends),
// with TCP keep-alive (a zero period keeps the system's timing).
boost::asio::awaitable<Result<tv::Conn::Ptr>> DialTCP(tv::Context::Ptr ctx, boost::asio::any_io_executor ex,
                                                      std::string addr, std::chrono::nanoseconds timeout,
                                                      std::chrono::nanoseconds keepAlive);

// CONNECT through an HTTP proxy on c; the returned Conn carries any bytes
// the proxy sent after its answer.
boost::asio::awaitable<Result<tv::Conn::Ptr>> HttpConnect(tv::Conn::Ptr c, std::string target,
                                                          std::optional<ProxyAuth> auth);
boost::asio::awaitable<Result<tv::Conn::Ptr>> HttpsProxyConnect(tv::Conn::Ptr c, std::string proxyAddr,
                                                                std::string target, std::optional<ProxyAuth> auth,
                                                                TLSConfigPtr proxyTls);
boost::asio::awaitable<Result<tv::Conn::Ptr>> NtlmConnect(tv::Conn::Ptr c, std::string target,
                                                          std::optional<ProxyAuth> auth);
boost::asio::awaitable<Result<tv::Conn::Ptr>> Socks5Connect(tv::Conn::Ptr c, std::string target,
                                                            std::optional<ProxyAuth> auth);

using tv::Base64Decode;
using tv::Base64Encode;

// Splits "host:port" / "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// NTLM (MS-NLMP) messages, NTLMv2 responses.
namespace ntlm {
std::string NegotiateMessage();
struct Challenge {
  uint32_t Flags = 0;
  std::array<unsigned char, 8> ServerChallenge{};
  std::string TargetInfo;  // raw AV pairs
  std::optional<uint64_t> Timestamp;  // MsvAvTimestamp from the AV pairs
};
Result<Challenge> ParseChallenge(std::string_view msg);
std::array<unsigned char, 16> NTOWFv2(std::string_view user, std::string_view password, std::string_view domain);
std::array<unsigned char, 16> MD4(std::string_view data);
// user may be "DOMAIN\user". clientChallenge and now (Windows FILETIME) are
// parameters so that the published vectors can be checked.
std::string AuthenticateMessage(const Challenge& ch, std::string_view user, std::string_view password,
                                const std::array<unsigned char, 8>& clientChallenge, uint64_t now);
// The current time as a Windows FILETIME (100 ns since 1601).
uint64_t FileTimeNow();
}  // namespace ntlm

}  // namespace tv::zavo::net
