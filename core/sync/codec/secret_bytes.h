// Fixed-size key material that is overwritten with zeros when it goes out of use: on destruction
// and, for the source, on a move.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>

namespace qv::sync {

template <size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(std::span<const uint8_t, N> from) { std::copy(from.begin(), from.end(), bytes_.begin()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }

 private:
  void wipe() { sodium_memzero(bytes_.data(), N); }
  std::array<uint8_t, N> bytes_;
};

}  // namespace qv::sync
