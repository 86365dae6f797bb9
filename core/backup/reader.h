// Reading backup files (format.h) and proving them whole.
//
// verify_backup checks everything with the backup key: preamble, header, key check, the length,
// place and authentication of every frame, the trailer's totals, truncation and appended bytes. The
// restore reads a file under exactly the same rules while it writes the plaintext out, through the
// steps below (read_header, derive_file_key, read_frame, open_frame, finish_trailer, read_full).
//
// Every fault ends the read with the first VerifyError met, in file order; nothing is retried. The
// file is read once from start to end, without a buffering layer: per frame one read for the kind
// byte, one complete read for the length, one for the sealed bytes. Memory stays at one frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "backup/format.h"
#include "base/error.h"
#include "base/platform/files.h"

namespace qv::backup {

// Why a backup file could not be read or proven whole. Gone and Io: the file cannot be read right
// now. Format, AuthFailed and Mismatch: damaged, altered or not a backup file. WrongKey: the file
// belongs to another backup key (told before anything is decrypted, so a wrong backup code is
// never reported as damage). what() is the display text.
class VerifyError : public Error {
 public:
  enum class Kind { Gone, Io, Format, AuthFailed, Mismatch, WrongKey };

  static VerifyError gone() { return VerifyError(Kind::Gone, {}); }
  static VerifyError io(std::string detail) { return VerifyError(Kind::Io, std::move(detail)); }
  static VerifyError format(std::string detail) { return VerifyError(Kind::Format, std::move(detail)); }
  static VerifyError auth_failed() { return VerifyError(Kind::AuthFailed, {}); }
  static VerifyError mismatch() { return VerifyError(Kind::Mismatch, {}); }
  static VerifyError wrong_key() { return VerifyError(Kind::WrongKey, {}); }

  Kind kind() const { return kind_; }
  // The detail of Io and Format ("文件提前结束(还差 6 字节)"); empty for the others.
  const std::string& detail() const { return detail_; }
  // The display text: "备份文件结构不对:{detail}", "这份备份不是当前备份码对应的", ...
  std::string text() const { return what(); }

 private:
  VerifyError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

// The start of a file, checked: prefix is the file's first 10 + L bytes, chunk is in range.
struct OpenedHeader {
  Bytes prefix;
  Salt salt{};
  uint32_t chunk = 0;
};

struct VerifiedBackup {
  Trailer trailer;
  Salt salt{};
};

// Opens the file at path for reading and checks it whole. Throws VerifyError.
VerifiedBackup verify_backup(const std::filesystem::path& path, const BackupKey& backup_key);

// The checks of verify_backup on a file already open and positioned at its start.
VerifiedBackup verify_stream(platform::OpenFile& file, const BackupKey& backup_key);

// Every frame after the header, opened and proved whole: each data frame's plaintext goes to
// `each` in file order (it may throw; empty: nothing; the bytes are valid during the call only, as
// every frame is read and opened in one buffer), then the trailer is checked against them
// (finish_trailer). The file key lives only inside this call. Throws VerifyError.
Trailer read_frames(platform::OpenFile& file, const OpenedHeader& header, const BackupKey& backup_key,
                    const std::function<void(std::span<const uint8_t>)>& each);

// n bytes, read until complete. Io "读失败:…" on a failing read, Format "文件提前结束(还差 {} 字节)"
// when the file ends first. An interrupted read is not retried.
Bytes read_full(platform::OpenFile& file, size_t n);

// Reads and checks preamble and header, then the key check (WrongKey). The file is left after the
// header.
OpenedHeader read_header(platform::OpenFile& file, const BackupKey& backup_key);

// Format "块大小 {} 不在 [4096, 4194304] 内" outside the range.
void check_chunk(uint32_t chunk);

// The next frame's kind, its sealed bytes read into `sealed` (whose storage a reader of many frames
// keeps from frame to frame), with the length bounded by its kind before the bytes are read. End of
// file where a frame should start: Format "文件在 trailer 之前就结束了(被截断?)".
FrameKind read_frame(platform::OpenFile& file, uint32_t chunk, Bytes& sealed);

// Opens the frame in place: the plaintext replaces the sealed bytes and is returned as the front of
// `sealed`; AuthFailed when the frame is not authentic (the bytes are then unusable).
std::span<const uint8_t> open_frame(const FileKey& file_key, std::span<const uint8_t> header_prefix, uint64_t frame,
                                    FrameKind kind, std::span<uint8_t> sealed);

// After the trailer frame: the file must end (Format "trailer 之后还有字节(追加了东西?)"), the trailer
// must decode, and its totals must equal what was read (Mismatch).
Trailer finish_trailer(platform::OpenFile& file, std::span<const uint8_t> trailer_plain, uint64_t plain_total,
                       std::span<const uint8_t> plain_sha256);

}  // namespace qv::backup
