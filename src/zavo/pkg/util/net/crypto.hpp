// Encryption of the control stream, keyed from the shared login token.
//
// Key: PBKDF2-HMAC-SHA1 of the token with kSalt, 64 iterations, 16 bytes.
// Each direction begins with the sender's random 16-byte IV, followed by the
// data under AES-128-CFB (128-bit feedback), the cipher state running on
// across writes; no framing, padding or tag. The first write therefore
// sends 16 bytes more than its data, later writes exactly their length.
// An error on either direction is sticky for that direction.
#pragma once
#include <array>
#include <string_view>

#include "base/conn.hpp"
#include "base/error.hpp"

namespace tv::zavo::net {

// Fixed for the deployment: the tunnel server uses the same salt.
inline constexpr std::string_view kCryptoSalt = "tvz";
inline constexpr int kCryptoIterations = 64;

std::array<unsigned char, 16> DeriveCryptoKey(std::string_view token);

// Reads decrypt and writes encrypt; Close closes `inner`. Draws the
// write IV at once (a failure of the random source is returned).
Result<tv::Conn::Ptr> NewCryptoReadWriter(tv::Conn::Ptr inner, std::string_view key);

}  // namespace tv::zavo::net
