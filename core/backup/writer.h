// Writing one backup file (format.h) from a plaintext stream.
//
// Opening, creating, flushing, closing, naming and re-verifying the file are the caller's: the
// writer reads the source to its end and writes bytes in file order, directly, without a buffering
// layer: one write for preamble and header, then kind, length and sealed bytes of each frame.
// Memory stays at one plaintext buffer of `chunk` bytes and one sealed buffer per frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "backup/format.h"
#include "base/platform/files.h"

namespace qv::backup {

// The caller's part of the trailer, carried into it unchanged.
struct TrailerMeta {
  std::string space_id;
  std::string created_at;  // RFC 3339, UTC, as the caller renders it
  std::string app_version;
  std::optional<std::string> space_name;
  int64_t user_version = 0;
};

// Encrypts the whole source into output and returns the trailer written. chunk must lie within
// [4096, 4194304]; the only caller passes 262144. Every data frame but the last holds exactly chunk
// bytes, so an empty source gives no data frame and the trailer is frame 0.
//
// Throws qv::Error with the failure's text ("读明文失败:…", "写帧失败:…", …). A refused chunk size
// writes nothing; a later failure leaves what was written (the caller deletes a partial file). The
// file key is wiped on every path.
Trailer write_backup(platform::OpenFile& source, platform::OpenFile& output, const BackupKey& backup_key,
                     const Salt& salt, uint32_t chunk, const TrailerMeta& meta);

// Seals one frame's plaintext as frame `frame` of `kind` and writes kind, length and sealed bytes,
// each write complete. `sealed` holds the sealed bytes; a caller writing many frames passes the same
// buffer each time, so a frame allocates nothing. Throws qv::Error "写帧类型失败:…", "写帧长失败:…"
// or "写帧失败:…".
void write_frame(platform::OpenFile& output, const FileKey& file_key, std::span<const uint8_t> header_prefix,
                 uint64_t frame, FrameKind kind, std::span<const uint8_t> plaintext, Bytes& sealed);

}  // namespace qv::backup
