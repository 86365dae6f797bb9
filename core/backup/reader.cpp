/*
 * Reads a backup file from front to back and refuses it at the first fault. read_header yields the
 * salt, chunk size and header prefix; read_frames derives the file key from that salt and loops
 * over read_frame and open_frame, feeding plaintext to the digest and to the caller's function,
 * until the trailer frame leads to finish_trailer. verify_backup and verify_stream take the same
 * path with no function given. Plaintext is handed out before the trailer is checked, so a caller
 * must discard what it received if the call throws.
 */
#include "backup/reader.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "backup/hash_behind_int.h"
#include "oplog/cbor.h"

namespace qv::backup {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

std::string display(VerifyError::Kind kind, const std::string& detail) {
  using Kind = VerifyError::Kind;
  switch (kind) {
    case Kind::Gone: return "备份文件不在了";
    case Kind::Io: return fmt::format("读备份文件失败(可能只是一时读不到):{}", detail);
    case Kind::Format: return fmt::format("备份文件结构不对:{}", detail);
    case Kind::AuthFailed: return "备份文件认证失败(被改过,或不是这把钥的)";
    case Kind::Mismatch: return "备份文件长度或校验和对不上";
    case Kind::WrongKey: return "这份备份不是当前备份码对应的";
  }
  return {};
}

// Little-endian, independent of the host: bytes 00 10 00 00 give 4096. The casts come before the
// shifts so that the shift by 24 is done unsigned. The caller must pass at least four bytes.
uint32_t get_u32(const Bytes& b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// One read of up to into.size() bytes, the failure given as Io with the step's own words.
size_t read_once(platform::OpenFile& file, std::span<uint8_t> into, std::string_view failure) {
  std::error_code error;
  const size_t n = file.read(into, error);
  if (error) throw VerifyError::io(fmt::format("{}{}", failure, error.message()));
  return n;
}


}  // namespace

VerifyError::VerifyError(Kind kind, std::string detail)
    : Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

namespace {

// Fills `into` completely, with read_full's failures.
void read_exactly(platform::OpenFile& file, std::span<uint8_t> into) {
  size_t got = 0;
  while (got < into.size()) {
    const size_t r = read_once(file, into.subspan(got), "读失败:");
    // A read of zero bytes means end of file. With 10 bytes wanted and 4 received, the message
    // reports 6 missing.
    if (r == 0) throw VerifyError::format(fmt::format("文件提前结束(还差 {} 字节)", into.size() - got));
    got += r;
  }
}

}  // namespace

Bytes read_full(platform::OpenFile& file, size_t n) {
  Bytes out(n);
  read_exactly(file, out);
  return out;
}

void check_chunk(uint32_t chunk) {
  if (chunk < kMinChunk || chunk > kMaxChunk)
    throw VerifyError::format(fmt::format("块大小 {} 不在 [{}, {}] 内", chunk, kMinChunk, kMaxChunk));
}

OpenedHeader read_header(platform::OpenFile& file, const BackupKey& backup_key) {
  // Five magic bytes and the version byte; the length read next completes the 10-byte preamble.
  const Bytes magic = read_full(file, 6);
  if (!std::equal(kMagic.begin(), kMagic.end(), magic.begin()) || magic[5] != kFormatVersionByte)
    throw VerifyError::format("魔数不对,这不是澄屿备份文件(或版本不同)");
  const uint32_t length = get_u32(read_full(file, 4));
  if (length == 0) throw VerifyError::format("头长为 0");
  // The bound is checked before read_full allocates, so a damaged length costs no more than 4096
  // bytes of memory.
  if (length > kMaxHeaderBytes) throw VerifyError::format(fmt::format("头长 {} 超上界 {}", length, kMaxHeaderBytes));
  const Bytes header_bytes = read_full(file, length);
  Header header;
  try {
    header = decode_header(header_bytes);
  } catch (const cbor::DecodeError& fault) {
    throw VerifyError::format(fmt::format("头解码失败(未知键 / 重复键 / 类型不符):{}", decode_fault_text(fault)));
  }
  if (header.v != 1) throw VerifyError::format(fmt::format("格式版本 {} 不认识", header.v));
  // Must come before the copy into the fixed 16-byte salt and the 8-byte comparison below, which
  // both rely on these sizes.
  if (header.salt.size() != 16 || header.key_check.size() != 8)
    throw VerifyError::format("头里的 salt / key_check 长度不对");
  check_chunk(header.chunk);

  OpenedHeader opened;
  std::copy(header.salt.begin(), header.salt.end(), opened.salt.begin());
  const KeyCheck expected = derive_key_check(backup_key, opened.salt);
  if (sodium_memcmp(expected.data(), header.key_check.data(), expected.size()) != 0) throw VerifyError::wrong_key();
  // The preamble can be rebuilt because its magic, version and length have all been matched. The
  // header bytes are taken as read and not encoded again: the decoder accepts keys in any order,
  // and a new encoding could differ from the bytes the frames were authenticated with.
  const auto pre = preamble(length);
  opened.prefix.assign(pre.begin(), pre.end());
  opened.prefix.insert(opened.prefix.end(), header_bytes.begin(), header_bytes.end());
  opened.chunk = header.chunk;
  return opened;
}

FrameKind read_frame(platform::OpenFile& file, uint32_t chunk, Bytes& sealed) {
  uint8_t kind = 0;
  if (read_once(file, {&kind, 1}, "读帧类型失败:") == 0)
    throw VerifyError::format("文件在 trailer 之前就结束了(被截断?)");
  // The length is read before the kind is judged: a file that ends right after an unknown kind
  // byte reports the missing length bytes.
  const uint32_t length = get_u32(read_full(file, 4));
  uint64_t largest = 0;
  if (kind == static_cast<uint8_t>(FrameKind::Data)) {
    // A full data frame is one chunk plus its tag: with chunk 4096, at most 4112 bytes. The sum is
    // made in 64 bits so it cannot wrap.
    largest = uint64_t{chunk} + kTagBytes;
  } else if (kind == static_cast<uint8_t>(FrameKind::Trailer)) {
    largest = kMaxTrailerFrame;
  } else {
    throw VerifyError::format(fmt::format("帧类型 {} 不认识(只许 0x00 / 0x01)", kind));
  }
  if (length < kTagBytes) throw VerifyError::format(fmt::format("帧长 {} 比认证标签还短", length));
  if (length > largest) throw VerifyError::format(fmt::format("帧长 {} 超上界 {}", length, largest));
  sealed.resize(length);
  read_exactly(file, sealed);
  return static_cast<FrameKind>(kind);
}

std::span<const uint8_t> open_frame(const FileKey& file_key, std::span<const uint8_t> header_prefix, uint64_t frame,
                                    FrameKind kind, std::span<uint8_t> sealed) {
  if (sealed.size() < kTagBytes) throw VerifyError::auth_failed();
  // The kind byte was read in the clear, but it enters the associated data, so a data frame
  // relabelled as a trailer fails here.
  const Bytes aad = frame_aad(header_prefix, frame, static_cast<uint8_t>(kind));
  const Nonce nonce = frame_nonce(frame);
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(sealed.data(), &plain_len, nullptr, sealed.data(), sealed.size(),
                                                 aad.data(), aad.size(), nonce.data(), file_key.bytes().data()) != 0)
    throw VerifyError::auth_failed();
  return sealed.first(static_cast<size_t>(plain_len));
}

Trailer finish_trailer(platform::OpenFile& file, std::span<const uint8_t> trailer_plain, uint64_t plain_total,
                       std::span<const uint8_t> plain_sha256) {
  // Asks for one byte past the trailer, and zero bytes is the only good answer. This runs before
  // decoding, so appended bytes are reported ahead of a trailer that does not decode.
  uint8_t extra = 0;
  if (read_once(file, {&extra, 1}, "读 trailer 尾失败:") != 0)
    throw VerifyError::format("trailer 之后还有字节(追加了东西?)");
  Trailer trailer;
  try {
    trailer = decode_trailer(trailer_plain);
  } catch (const cbor::DecodeError& fault) {
    throw VerifyError::format(fmt::format("trailer 解码失败:{}", decode_fault_text(fault)));
  }
  // The stored digest keeps whatever length it was decoded with, so its size is checked as well as
  // its bytes.
  if (trailer.plain_bytes != plain_total || trailer.plain_sha256.size() != 32 ||
      !std::equal(plain_sha256.begin(), plain_sha256.end(), trailer.plain_sha256.begin(), trailer.plain_sha256.end()))
    throw VerifyError::mismatch();
  return trailer;
}

VerifiedBackup verify_backup(const std::filesystem::path& path, const BackupKey& backup_key) {
  std::error_code error;
  std::unique_ptr<platform::OpenFile> file = platform::files().open_read(path, error);
  if (!file) {
    if (error == std::errc::no_such_file_or_directory) throw VerifyError::gone();
    throw VerifyError::io(fmt::format("打开备份文件失败:{}", error.message()));
  }
  return verify_stream(*file, backup_key);  // the file is closed when it goes out of scope
}

VerifiedBackup verify_stream(platform::OpenFile& file, const BackupKey& backup_key) {
  const OpenedHeader header = read_header(file, backup_key);
  return VerifiedBackup{read_frames(file, header, backup_key, {}), header.salt};
}

Trailer read_frames(platform::OpenFile& file, const OpenedHeader& header, const BackupKey& backup_key,
                    const std::function<void(std::span<const uint8_t>)>& each) {
  FileKey file_key;  // wiped by its destructor on every way out
  derive_file_key(backup_key, header.salt, file_key);
  uint64_t total = 0;
  // Two buffers in turn, each frame opened where it was read: one frame's plaintext is hashed
  // behind while the next is read and opened.
  std::array<Bytes, 2> sealed;
  HashBehind digest;  // after the buffers it reads
  for (uint64_t frame = 0;; ++frame) {
    // Frames 0 and 2 share buffer 0, frame 1 uses buffer 1. Refilling buffer 0 for frame 2 is
    // allowed because update() for frame 1 returned only after frame 0 was hashed.
    Bytes& buffer = sealed[frame % 2];
    const FrameKind kind = read_frame(file, header.chunk, buffer);
    const std::span<const uint8_t> plain = open_frame(file_key, header.prefix, frame, kind, buffer);
    if (kind == FrameKind::Trailer) {
      // Waits for the last data frame's hash. The trailer's own plaintext is not part of the
      // digest or the total.
      const auto sha = digest.finish();
      return finish_trailer(file, plain, total, sha);
    }
    digest.update(plain);
    // Compares against the room left, because adding first could wrap and hide the overflow.
    if (plain.size() > kU64Max - total) throw VerifyError::format("明文长度溢出 u64");
    total += plain.size();
    // The hashing thread may still be reading these same bytes, which is why the function gets a
    // read-only view.
    if (each) each(plain);
    if (frame == kU64Max) throw VerifyError::format("帧序号溢出 u64");
  }
}

}  // namespace qv::backup
