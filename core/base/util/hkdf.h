// HKDF-SHA256 (RFC 5869: extract, then expand) through OpenSSL's EVP_KDF.
#pragma once

#include <cstdint>
#include <span>

namespace qv::util {

// The largest output HKDF-SHA256 can give: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

// Fills out with output keying material from salt, the input keying material and info. False only
// when OpenSSL fails, which an output length within kHkdfSha256MaxOutput never makes it do; the
// callers turn that into their own panic. out is wiped on failure.
[[nodiscard]] bool hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                               std::span<const uint8_t> info, std::span<uint8_t> out);

}  // namespace qv::util
