// SHA-256 digests (OpenSSL EVP, which uses the CPU's SHA instructions).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace qv::util {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
// The digest as 64 lower-case hex characters.
std::string sha256_hex(std::span<const uint8_t> data);

}  // namespace qv::util
