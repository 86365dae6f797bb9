/*
 * Seals secrets with XChaCha20-Poly1305 under a 32-byte key kept in a file, or, in the test
 * variant, merely masks them behind a fixed tag. The free protect() and unprotect() fetch the
 * installed protector under one mutex and call it after releasing that mutex. The key-file variant
 * gets its key from load_key(), which reads the file on first need, lets only protect() create it,
 * and then serves a cached copy. A protector must be installed before either free function is
 * called, or current_protector() panics.
 */
#include "base/platform/protect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/util/text.h"

namespace qv::platform {
namespace {

constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Sealed values add 24 + 16 = 40 bytes; the fake's tag is checked against the same sum.
static_assert(kKeyBytes == 32 && kNonceBytes == 24 && kTagBytes == 16);

// Binds every protected value to this facility, so bytes sealed for another purpose never open here.
constexpr std::string_view kAssociatedData = "quorvel/secret-protect/v1";

using Key = std::array<uint8_t, kKeyBytes>;

// The function-local static runs sodium_init() once even when threads race here. load_key() calls
// this before any random bytes are drawn or anything is sealed or opened.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) panic("libsodium 初始化失败");
}

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Owns one descriptor. release() leaves -1 behind, so a caller can close the descriptor itself and
// check the result without the destructor closing it again.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[noreturn]] void fail_read(const std::filesystem::path& file, int err) {
  throw Error(fmt::format("无法读取本机密钥文件 {}:{}", file.string(), os_error_text(err)));
}
[[noreturn]] void fail_write(const std::filesystem::path& file, int err) {
  throw Error(fmt::format("无法写入本机密钥文件 {}:{}", file.string(), os_error_text(err)));
}

// Reads the key file into key; false when it does not exist. The file must hold exactly the key.
bool read_key_file(const std::filesystem::path& file, Key& key) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file counts as absent. Any other failure throws, so load_key() does not go on
    // to create a key when one may exist but cannot be opened.
    if (errno == ENOENT) return false;
    fail_read(file, errno);
  }
  // One byte of room beyond the key tells a longer file from an exact one.
  std::array<uint8_t, kKeyBytes + 1> buf{};
  size_t got = 0;
  // A read may return fewer bytes than asked, so this goes on until the end of the file or a full
  // buffer. A 32-byte file ends with got == 32; a 50-byte file stops at 33 and is rejected below.
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the wiping call may change errno.
      int err = errno;
      sodium_memzero(buf.data(), buf.size());
      fail_read(file, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == kKeyBytes) std::memcpy(key.data(), buf.data(), kKeyBytes);
  sodium_memzero(buf.data(), buf.size());
  if (got != kKeyBytes) throw Error(fmt::format("本机密钥文件 {} 已损坏(长度不是 {} 字节)", file.string(), kKeyBytes));
  return true;
}

// Creates every missing directory above file with mode 0700 (existing ones are left as they are).
void make_parent_dirs(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) return;
  std::filesystem::path partial;
  // For "a/b/k" this tries "a", then "a/b". EEXIST is accepted, which also covers another process
  // creating the same directory meanwhile.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw Error(fmt::format("无法创建密钥目录 {}:{}", partial.string(), os_error_text(errno)));
  }
}

void write_all(int fd, const uint8_t* data, size_t size, const std::filesystem::path& file) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_write(file, errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void fsync_dir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent, which means the current directory. Failures here are
  // ignored: the key file is already in place.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes a fresh key to a private temporary file and links it into place, so the key file appears
// complete or not at all. When another process linked its key first, that key wins.
void create_key_file(const std::filesystem::path& file) {
  make_parent_dirs(file);
  std::array<uint8_t, 8> suffix{};
  randombytes_buf(suffix.data(), suffix.size());
  std::filesystem::path temp = file;
  // Eight random bytes give 16 hex digits, keeping concurrent creators apart. The name stays in
  // the target's directory because link() cannot cross file systems.
  temp += ".tmp-" + util::hex_lower(suffix);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail_write(temp, errno);
  Key key;
  randombytes_buf(key.data(), key.size());
  try {
    write_all(fd.get(), key.data(), key.size(), temp);
    sodium_memzero(key.data(), key.size());
    // The data is flushed before the final name exists, so a crash cannot leave that name on an
    // incomplete key.
    if (::fsync(fd.get()) != 0) fail_write(temp, errno);
    if (::close(fd.release()) != 0) fail_write(temp, errno);
    // link() never replaces an existing file. EEXIST means another creator won; this key is then
    // discarded with its temporary name, and load_key() reads the winner's.
    if (::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) fail_write(file, errno);
  } catch (...) {
    sodium_memzero(key.data(), key.size());
    ::unlink(temp.c_str());
    throw;
  }
  ::unlink(temp.c_str());
  fsync_dir(file.parent_path());
}

class KeyFileProtector final : public SecretProtector {
 public:
  explicit KeyFileProtector(std::filesystem::path file) : file_(std::move(file)) {}
  ~KeyFileProtector() override { sodium_memzero(key_.data(), key_.size()); }

  std::vector<uint8_t> protect(std::span<const uint8_t> plain) override {
    Key key;
    load_key(/*create=*/true, key);
    // Layout is nonce, ciphertext, tag: 5 plain bytes give 45. The nonce is drawn afresh for each
    // call, since reusing one under the same key would break the encryption.
    std::vector<uint8_t> out(kNonceBytes + plain.size() + kTagBytes);
    randombytes_buf(out.data(), kNonceBytes);
    unsigned long long written = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data() + kNonceBytes, &written, plain.data(), plain.size(),
        reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(), nullptr, out.data(),
        key.data());
    sodium_memzero(key.data(), key.size());
    if (rc != 0 || written != plain.size() + kTagBytes) panic("XChaCha20-Poly1305 加密失败(必是 bug)");
    return out;
  }

  std::optional<std::vector<uint8_t>> unprotect(std::span<const uint8_t> sealed) override {
    // Exactly 40 bytes is a sealed empty value; anything shorter would make the size subtraction
    // below wrap around.
    if (sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
    Key key;
    if (!load_key(/*create=*/false, key)) return std::nullopt;
    std::vector<uint8_t> plain(sealed.size() - kNonceBytes - kTagBytes);
    unsigned long long written = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plain.data(), &written, nullptr, sealed.data() + kNonceBytes, sealed.size() - kNonceBytes,
        reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(), sealed.data(),
        key.data());
    sodium_memzero(key.data(), key.size());
    // Authentication failed: another key, altered bytes or different associated data.
    if (rc != 0) return std::nullopt;
    return plain;
  }

 private:
  // Copies the cached key into out (the caller wipes it), reading or creating the file the first
  // time; false when there is no key file and create is not set.
  bool load_key(bool create, Key& out) {
    ensure_sodium();
    // Held through reading and creating, so threads sharing this protector load the key once.
    // Callers get a copy and encrypt without the lock.
    std::lock_guard lock(mutex_);
    if (!loaded_) {
      if (!read_key_file(file_, key_)) {
        if (!create) return false;
        create_key_file(file_);
        // Reads the file back instead of keeping the generated key, because another process's key
        // may have been linked first.
        if (!read_key_file(file_, key_)) fail_read(file_, ENOENT);
      }
      // Set only after a successful read, so a missing file or an error is tried again on the next
      // call.
      loaded_ = true;
    }
    out = key_;
    return true;
  }

  const std::filesystem::path file_;
  std::mutex mutex_;
  bool loaded_ = false;  // guarded by mutex_
  Key key_{};            // guarded by mutex_
};

// XOR with the mask undoes itself: 0x41 becomes 0x1D and back to 0x41. The tag check turns away
// input this class did not make.
class FakeProtector final : public SecretProtector {
 public:
  static constexpr std::string_view kTag = "qv:fake-secret-protection:not-for-use:v1";
  static_assert(kTag.size() == kNonceBytes + kTagBytes);
  static constexpr uint8_t kMask = 0x5C;

  std::vector<uint8_t> protect(std::span<const uint8_t> plain) override {
    std::vector<uint8_t> out(kTag.begin(), kTag.end());
    for (uint8_t b : plain) out.push_back(b ^ kMask);
    return out;
  }

  std::optional<std::vector<uint8_t>> unprotect(std::span<const uint8_t> sealed) override {
    if (sealed.size() < kTag.size() || std::memcmp(sealed.data(), kTag.data(), kTag.size()) != 0) return std::nullopt;
    std::vector<uint8_t> plain;
    for (uint8_t b : sealed.subspan(kTag.size())) plain.push_back(b ^ kMask);
    return plain;
  }
};

std::mutex installed_mutex;
// Built on first use, so it does not depend on the initialization order of other globals.
std::shared_ptr<SecretProtector>& installed() {
  static std::shared_ptr<SecretProtector> p;
  return p;
}

// Returns a shared copy, so a protector replaced by set_protector() stays alive until calls
// already using it finish.
std::shared_ptr<SecretProtector> current_protector() {
  std::shared_ptr<SecretProtector> p;
  {
    std::lock_guard lock(installed_mutex);
    p = installed();
  }
  if (!p) panic("内部错:本机密钥保护尚未配置(启动时须先给出密钥文件位置)");
  return p;
}

}  // namespace

std::shared_ptr<SecretProtector> key_file_protector(std::filesystem::path key_file) {
  return std::make_shared<KeyFileProtector>(std::move(key_file));
}

std::shared_ptr<SecretProtector> fake_protector() { return std::make_shared<FakeProtector>(); }

void set_protector(std::shared_ptr<SecretProtector> protector) {
  std::lock_guard lock(installed_mutex);
  installed() = std::move(protector);
}

// Touches no file yet; the key is loaded on the first protect() or unprotect().
void use_key_file(const std::filesystem::path& key_file) { set_protector(key_file_protector(key_file)); }

std::vector<uint8_t> protect(std::span<const uint8_t> plain) { return current_protector()->protect(plain); }

std::optional<std::vector<uint8_t>> unprotect(std::span<const uint8_t> sealed) {
  return current_protector()->unprotect(sealed);
}

}  // namespace qv::platform
