/*
 * Computes SHA-256 through OpenSSL's EVP layer, either in one call or as a stream that is set up
 * by its constructor, fed by update() and closed by finish(). OpenSSL failures end in panic(), so
 * callers get no error value to check.
 */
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

struct Sha256Stream::Ctx {
  EVP_MD_CTX* md;
};

Sha256Stream::Sha256Stream() : ctx_(new Ctx{EVP_MD_CTX_new()}) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) panic("SHA-256 digest failed");
}

Sha256Stream::~Sha256Stream() {
  // The EVP context goes first: the holder stores only a raw pointer and would not free it.
  EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

void Sha256Stream::update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) panic("SHA-256 digest failed");
}

std::array<uint8_t, 32> Sha256Stream::finish() {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_->md, digest.data(), &length) != 1 || length != 32) panic("SHA-256 digest failed");
  return digest;
}

}  // namespace qv::util
