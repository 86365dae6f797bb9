// SHA-256 digests (OpenSSL EVP, which uses the CPU's SHA instructions).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qv::util {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
// The digest as 64 lower-case hex characters.
std::string sha256_hex(std::span<const uint8_t> data);

// A digest over a stream, fed piece by piece (a backup file's plaintext).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::span<const uint8_t> data);
  // REQUIRES: called once; no update afterwards.
  std::array<uint8_t, 32> finish();

 private:
  struct Ctx;
  Ctx* ctx_;  // an EVP_MD_CTX, kept out of this header
};

}  // namespace qv::util
