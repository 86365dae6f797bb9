// The backup file (.qvbak): one plaintext byte stream, in practice the snapshot of one space's
// database, encrypted under a key of its own. This header is the one definition of the format;
// writer.h writes it, reader.h reads and verifies it.
//
// Layout (integers outside CBOR are little-endian):
//
//   offset 0   5 bytes   magic "QVBAK"
//   offset 5   1 byte    version 0x01
//   offset 6   4 bytes   header length L, 1 to 4096
//   offset 10  L bytes   the CBOR Header, in the clear
//   then       frames    zero or more Data frames, then exactly one Trailer frame, then end of file
//
// The first 10 bytes are the preamble; preamble and header bytes together, exactly as they stand in
// the file, are the header prefix, which enters the associated data of every frame.
//
// Frame: kind (1 byte: 0 Data, 1 Trailer), sealed length N (u32, the ciphertext with its 16-byte
// tag), then the N sealed bytes: XChaCha20-Poly1305 under the file key, nonce 16 zero bytes and the
// frame number as u64, associated data the CBOR array [label, header prefix, frame number, kind].
// Frames are numbered from 0 in file order and the trailer counts, so a frame cannot be altered,
// moved, dropped or taken from another file without failing authentication; the trailer, which must
// end the file, carries the stream's length and SHA-256, so truncation and appended bytes show too.
//
// Keys: the file key and the public key check are HKDF-SHA256 of the 32-byte backup key under the
// header's salt, 16 fresh random bytes per file. The nonces repeat from file to file (they are frame
// numbers); the salt keeps the file keys apart.
//
// Both CBOR maps are written with definite lengths, text keys in the order of the structs below and
// every head in its shortest form. A reader takes keys in any order (a byte-string key with a
// field's bytes names that field) and refuses unknown and repeated keys, missing fields, values of
// the wrong type or range, and the forms the writer never makes: indefinite lengths, tags (so no big
// numbers) and the simple value undefined. Bytes after a map are not examined.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cbor {
class DecodeError;
}

namespace qv::backup {

// The two HKDF labels, frozen: every existing file depends on them. The backup label is also the
// first element of every frame's associated data.
inline constexpr std::string_view kBackupLabel = "qvbak-file-key-v1";
inline constexpr std::string_view kKeyCheckLabel = "qvbak-backup-key-check-v1.0";
static_assert(kBackupLabel.size() == 17 && kKeyCheckLabel.size() == 27);

inline constexpr std::string_view kMagic = "QVBAK";
inline constexpr uint8_t kFormatVersionByte = 0x01;
inline constexpr std::size_t kPreambleBytes = 10;
inline constexpr uint32_t kMaxHeaderBytes = 4096;
inline constexpr uint32_t kMinChunk = 4096;
inline constexpr uint32_t kMaxChunk = 4194304;
inline constexpr uint32_t kTagBytes = 16;
inline constexpr uint32_t kMaxTrailerPlain = 8192;
inline constexpr uint32_t kMaxTrailerFrame = kMaxTrailerPlain + kTagBytes;  // 8208

using BackupKey = std::array<uint8_t, 32>;
using Salt = std::array<uint8_t, 16>;
using KeyCheck = std::array<uint8_t, 8>;
using Nonce = std::array<uint8_t, 24>;
using Bytes = std::vector<uint8_t>;

enum class FrameKind : uint8_t { Data = 0, Trailer = 1 };

// The clear header. The byte strings keep the length they were read with; the reader checks them.
struct Header {
  uint64_t v = 1;
  Bytes key_check;
  Bytes salt;
  uint32_t chunk = 0;
  bool operator==(const Header&) const = default;
};

// The plaintext of the trailer frame: the stream's totals, then where the snapshot came from
// (carried unchanged from the writer's caller).
struct Trailer {
  uint64_t plain_bytes = 0;
  Bytes plain_sha256;
  std::string space_id;
  std::optional<std::string> space_name;  // CBOR null when absent
  std::string created_at;
  std::string app_version;
  int64_t user_version = 0;
  bool operator==(const Trailer&) const = default;
};

// The 32-byte file key of one file. It is secret: its bytes are wiped (sodium_memzero, stores the
// compiler keeps) when it is destroyed, so every way out of the write or read that derived it,
// failures included, leaves no copy. Seam: the sync side's wipe of account keys is another
// module's; this is the backup files' own.
class FileKey {
 public:
  FileKey() = default;
  ~FileKey();
  FileKey(const FileKey&) = delete;
  FileKey& operator=(const FileKey&) = delete;
  std::span<const uint8_t, 32> bytes() const { return bytes_; }
  std::span<uint8_t, 32> mutable_bytes() { return bytes_; }

 private:
  std::array<uint8_t, 32> bytes_{};
};

// For tests: called with the key's bytes right after each FileKey wiped them. Not thread-safe
// against running backups; absent by default.
using WipedKeyHook = std::function<void(std::span<const uint8_t, 32>)>;
void set_wiped_key_hook(WipedKeyHook hook);

// HKDF-SHA256(salt, backup key, key-check label), 8 bytes: lets a reader tell a wrong backup key
// from damage before anything is decrypted.
KeyCheck derive_key_check(const BackupKey& backup_key, const Salt& salt);
// HKDF-SHA256(salt, backup key, backup label), 32 bytes.
void derive_file_key(const BackupKey& backup_key, const Salt& salt, FileKey& out);

// 16 zero bytes, then the frame number as u64 little-endian.
Nonce frame_nonce(uint64_t frame);
// CBOR [label, header prefix, frame number, kind] with shortest heads: 89 bytes for frame 0 of a
// file whose prefix is 66 bytes.
Bytes frame_aad(std::span<const uint8_t> header_prefix, uint64_t frame, uint8_t kind);

// The preamble for a header of header_len bytes: magic, version byte, header_len as u32.
std::array<uint8_t, kPreambleBytes> preamble(uint32_t header_len);

// The encoders: definite map heads (A4, A7), keys in struct order, shortest heads. With chunk below
// 65536 the header is 54 bytes, otherwise 56. encode_trailer panics with "CBOR 编码进内存 Vec
// 无失败路径" if encoding into memory ever failed (it has no failure path).
Bytes encode_header(const Header& header);
Bytes encode_trailer(const Trailer& trailer);

// The decoders. Each reads one map from the start of its input by the rules above; the fault is a
// cbor::DecodeError, described for users by decode_fault_text. chunk is read with cbor::read_u32.
Header decode_header(std::span<const uint8_t> bytes);
Trailer decode_trailer(std::span<const uint8_t> bytes);
// The decoder's description of a fault, e.g. "unknown field `x`" or "duplicate field `salt`".
std::string decode_fault_text(const cbor::DecodeError& fault);

}  // namespace qv::backup
