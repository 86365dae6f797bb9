// A minisign key pair made for a test with libsodium, and signatures in minisign's file format, so
// tests never depend on a key kept anywhere.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/util/base64.h"

namespace qv::test {

class MinisignSigner {
 public:
  MinisignSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }
  // The same key pair every time for one seed (fuzz targets, whose kept inputs must verify); the key
  // id is the seed's first 8 bytes.
  explicit MinisignSigner(const std::array<uint8_t, crypto_sign_SEEDBYTES>& seed) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed.data());
    std::copy_n(seed.begin(), key_id_.size(), key_id_.begin());
  }

  // The public-key file's text, and its base64 (the updater setting's form, 152 characters).
  std::string public_key_file() const {
    std::vector<uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), pk_.begin(), pk_.end());
    char id[17];
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | key_id_[i];
    std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(n));
    return std::string("untrusted comment: minisign public key: ") + id + "\n" + util::base64_encode(raw) + "\n";
  }
  std::string public_key_setting() const {
    std::string file = public_key_file();
    return util::base64_encode(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  }

  // The signature file of data: "ED" signs the BLAKE2b-512 digest, "Ed" the data itself.
  std::string sign(std::span<const uint8_t> data, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1765000000") const {
    std::array<uint8_t, crypto_sign_BYTES> sig{};
    if (prehashed) {
      uint8_t digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest, sizeof digest, sk_.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk_.data());
    }
    std::vector<uint8_t> line{'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), sig.begin(), sig.end());
    std::vector<uint8_t> global_input(sig.begin(), sig.end());
    global_input.insert(global_input.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), sk_.data());
    return "untrusted comment: signature from minisign secret key\n" + util::base64_encode(line) +
           "\ntrusted comment: " + trusted_comment + "\n" + util::base64_encode(global) + "\n";
  }

 private:
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk_{};
  std::array<uint8_t, 8> key_id_{};
};

inline std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace qv::test
