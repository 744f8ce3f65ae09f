#pragma once
// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104) of byte strings, for the few keyed
// checks the server makes itself (the login's nonces): small enough to carry rather
// than to link OpenSSL into the server for it, whose headers the box's cross build
// does not have.

#include <array>
#include <cstdint>
#include <string>

namespace util {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(const std::string& data);
Sha256Digest HmacSha256(const std::string& key, const std::string& data);

}  // namespace util
