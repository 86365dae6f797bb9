// Per-user secret protection: keys that are written into a space database or a settings file are
// first sealed under a key that belongs to this user on this machine, so a copied database or a
// backup alone reveals no key.
//
// The protector of the running program keeps a 32-byte key in a 0600 file (in the configuration
// directory; in test mode beside the main database), created on first protection. The protected
// bytes are nonce (24) || XChaCha20-Poly1305 ciphertext || tag (16): always 40 bytes longer than the
// plain bytes, so a protected 32-byte key is never 32 bytes long and its hex never 64 characters
// (that length is read as an unprotected key by the sync configuration).
//
// Losing the key file makes every protected value unreadable: a space bound to an account then
// loads as damaged, and only a restore or clearing its sync configuration helps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv::platform {

// One implementation for the program (key_file_protector) and one fake for tests (fake_protector).
// Implementations are safe to call from any thread.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // Throws qv::Error when the per-user key cannot be read or created.
  virtual std::vector<uint8_t> protect(std::span<const uint8_t> plain) = 0;
  // Absent when the bytes were not protected by this user's key, or were altered. Throws qv::Error
  // when an existing key file cannot be read.
  virtual std::optional<std::vector<uint8_t>> unprotect(std::span<const uint8_t> sealed) = 0;
};

// A suggested name for the key file inside the directory the desktop layer chooses.
inline constexpr std::string_view kKeyFileName = "secret-protect.key";

// The protector over the key file at key_file. The file is read once and cached; protecting with no
// file creates it (and missing parent directories with mode 0700) atomically with a fresh random
// key; unprotecting with no file opens nothing.
std::shared_ptr<SecretProtector> key_file_protector(std::filesystem::path key_file);

// For tests: no file and no key; the output is a fixed tag and the plain bytes masked, 40 bytes
// longer than the input like the real form. Only this fake opens what it made.
std::shared_ptr<SecretProtector> fake_protector();

// Installs the process's protector; the start-up calls it once (tests may replace it).
void set_protector(std::shared_ptr<SecretProtector> protector);
// Shorthand of set_protector(key_file_protector(key_file)): what the desktop layer calls at start-up.
void use_key_file(const std::filesystem::path& key_file);

// Through the installed protector. Using them before start-up installed one is a bug (a panic).
std::vector<uint8_t> protect(std::span<const uint8_t> plain);
std::optional<std::vector<uint8_t>> unprotect(std::span<const uint8_t> sealed);

}  // namespace qv::platform
