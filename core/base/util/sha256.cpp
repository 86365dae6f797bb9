#include "base/util/sha256.h"

#include <openssl/evp.h>

#include "base/error.h"
#include "base/util/text.h"

namespace qv::util {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    panic("SHA-256 digest failed");
  return digest;
}

std::string sha256_hex(std::span<const uint8_t> data) { return hex_lower(sha256(data)); }

}  // namespace qv::util
