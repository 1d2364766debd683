// SHA-256 (FIPS 180-4) over a byte string in memory: the fingerprint by
// which a station pins its transaction server's public key. Pure, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace ktn {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const Sha256Digest& digest);

}  // namespace ktn
