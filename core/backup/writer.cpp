/*
 * Turns a plaintext stream into the encrypted bytes of one backup, strictly front to back with no
 * seeking. write_backup settles the header and file key first, then loops: fill gathers a piece,
 * the digest takes it, and write_frame seals and writes it. One frame counter runs through the
 * data frames and on into the trailer, and each frame's nonce comes from it. The trailer goes last
 * because it carries the total length and digest, known only once the source has ended.
 */
#include "backup/writer.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <limits>
#include <memory>
#include <vector>

#include "backup/hash_behind_int.h"
#include "base/error.h"

namespace qv::backup {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

[[noreturn]] void fail(std::string_view what, const std::error_code& error) {
  throw Error(fmt::format("{}{}", what, error.message()));
}


// Reads into buffer until it is full or the source ends; returns the bytes received. Short reads do
// not end a piece, only a read of 0 bytes does.
size_t fill(platform::OpenFile& source, std::span<uint8_t> buffer) {
  size_t got = 0;
  while (got < buffer.size()) {
    std::error_code error;
    const size_t n = source.read(buffer.subspan(got), error);
    if (error) fail("读明文失败:", error);
    if (n == 0) break;
    got += n;
  }
  return got;
}

void put_u32(uint8_t* out, uint32_t v) {
  // Least significant byte first: a full frame of 262144 + 16 = 262160 bytes (0x00040010) is
  // written as 10 00 04 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void write_frame(platform::OpenFile& output, const FileKey& file_key, std::span<const uint8_t> header_prefix,
                 uint64_t frame, FrameKind kind, std::span<const uint8_t> plaintext, Bytes& sealed) {
  const uint8_t kind_byte = static_cast<uint8_t>(kind);
  const Bytes aad = frame_aad(header_prefix, frame, kind_byte);
  // The nonce depends on the frame number alone, so a caller must never seal two frames with the
  // same number under one file key.
  const Nonce nonce = frame_nonce(frame);
  sealed.resize(plaintext.size() + kTagBytes);
  unsigned long long sealed_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, plaintext.data(), plaintext.size(),
                                                 aad.data(), aad.size(), nullptr, nonce.data(),
                                                 file_key.bytes().data()) != 0 ||
      sealed_len != sealed.size())
    panic("XChaCha20-Poly1305 加密无失败路径");
  // Checked before the first write, so a refused frame leaves the output ending at a frame
  // boundary.
  if (sealed.size() > std::numeric_limits<uint32_t>::max()) throw Error("帧过长");
  uint8_t length[4];
  put_u32(length, static_cast<uint32_t>(sealed.size()));
  if (auto error = platform::write_all(output, {&kind_byte, 1})) fail("写帧类型失败:", error);
  if (auto error = platform::write_all(output, length)) fail("写帧长失败:", error);
  if (auto error = platform::write_all(output, sealed)) fail("写帧失败:", error);
}

Trailer write_backup(platform::OpenFile& source, platform::OpenFile& output, const BackupKey& backup_key,
                     const Salt& salt, uint32_t chunk, const TrailerMeta& meta) {
  if (chunk < kMinChunk || chunk > kMaxChunk)
    throw Error(fmt::format("备份文件结构不对:块大小 {} 不在 [{}, {}] 内", chunk, kMinChunk, kMaxChunk));
  const KeyCheck key_check = derive_key_check(backup_key, salt);
  const Bytes header = encode_header(Header{1, Bytes(key_check.begin(), key_check.end()), Bytes(salt.begin(), salt.end()), chunk});
  // The reader's bounds; a well-formed header (54 or 56 bytes) never meets them.
  if (header.size() > std::numeric_limits<uint32_t>::max()) throw Error("头过长");
  if (header.empty()) throw Error("备份文件结构不对:头长为 0");
  if (header.size() > kMaxHeaderBytes)
    throw Error(fmt::format("备份文件结构不对:头长 {} 超上界 {}", header.size(), kMaxHeaderBytes));

  const auto pre = preamble(static_cast<uint32_t>(header.size()));
  // Kept for the whole run: these exact bytes are written once and then passed to every frame for
  // its associated data.
  Bytes prefix(pre.begin(), pre.end());
  prefix.insert(prefix.end(), header.begin(), header.end());
  if (auto error = platform::write_all(output, prefix)) fail("写备份头失败:", error);

  FileKey file_key;  // wiped by its destructor on every way out from here
  derive_file_key(backup_key, salt, file_key);
  uint64_t total = 0;
  uint64_t frame = 0;
  // Two plaintext buffers in turn: one is hashed behind while the other is read and sealed.
  std::array<std::vector<uint8_t>, 2> buffers{std::vector<uint8_t>(chunk, 0), std::vector<uint8_t>(chunk, 0)};
  Bytes sealed;
  HashBehind digest;  // after the buffers it reads
  for (;;) {
    // The previous piece may still be being hashed while this one is read, so neighbouring frames
    // must use different buffers.
    std::vector<uint8_t>& buffer = buffers[frame % 2];
    const size_t n = fill(source, buffer);
    if (n == 0) break;
    const std::span<const uint8_t> piece(buffer.data(), n);
    digest.update(piece);
    // Compares by subtraction because total + n could itself wrap.
    if (n > kU64Max - total) throw Error("明文长度溢出 u64");
    total += n;
    write_frame(output, file_key, prefix, frame, FrameKind::Data, piece, sealed);
    // Wrapping to 0 would repeat the nonce of frame 0 under the same key.
    if (frame == kU64Max) throw Error("帧序号溢出 u64(拒绝回绕)");
    ++frame;
    // A short piece means fill already met the end. With chunk 262144, 300000 bytes give frames of
    // 262144 and 37856 and the trailer is frame 2; 524288 bytes give two full frames, and the next
    // fill returns 0.
    if (n < chunk) break;
  }

  const auto sha = digest.finish();
  Trailer trailer{total,           Bytes(sha.begin(), sha.end()), meta.space_id, meta.space_name,
                  meta.created_at, meta.app_version,              meta.user_version};
  const Bytes encoded = encode_trailer(trailer);
  if (encoded.size() > kMaxTrailerPlain)
    throw Error(fmt::format("trailer {} 字节,超上界 {}", encoded.size(), kMaxTrailerPlain));
  write_frame(output, file_key, prefix, frame, FrameKind::Trailer, encoded, sealed);
  return trailer;
}

}  // namespace qv::backup
