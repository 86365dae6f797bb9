// The snapshot a joining device bootstraps from, and its way between the devices.
//
// The source makes an audited, consistent copy of the space database without the key material of
// this device and without derived data, measured and hashed, and streams it as one Offer (size and
// SHA-256) and chunks of 262144 bytes; the joiner appends the chunks to a new file and checks order,
// running total and, at the end, total and digest. Neither side ever holds the file whole.
//
// The copy is a plain, unencrypted database file in the data directory's ".boot" folder (0700),
// created exclusively and empty with mode 0600 before SQLite writes into it, and deleted again on
// every failure, so a failed attempt leaves no plain copy behind.
//
// Key rows (k_acc, device_key, pending_device_key) are deleted from the copy before the strip's
// VACUUM, on a plain connection with secure_delete on: the VACUUM then rebuilds the file from live
// rows only, so no free page can carry them, whatever the SQLite build's defaults.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sync/codec/boot_msg.h"

namespace qv {
class Conn;
namespace platform {
class OpenFile;
}
}  // namespace qv

namespace qv::sync::boot {

struct BootSnapshot {
  std::filesystem::path path;
  uint64_t bytes = 0;  // at least 1
  std::array<uint8_t, 32> sha256{};
};

// Where make_snapshot spends its time, in seconds (the benchmark reads it).
struct SnapshotTimings {
  double battery = 0, vacuum_into = 0, keys = 0, strip = 0, hash = 0;
};

struct SnapshotOptions {
  // Tests turn it off to show that the order of deletion and VACUUM alone keeps keys out.
  bool secure_delete = true;
  SnapshotTimings* timings = nullptr;
};

// Runs the strict battery on the space and writes the snapshot "boot-snapshot-{ULID}.sqlite3" into
// boot_dir (created with mode 0700 when missing). REQUIRES: the space's "db" mutex is held, so no
// write happens between the battery and the copy. Throws Error with the failure's text; the
// battery's text is wrapped as "本空间尚未通过纪元认证,不能作为引导源(严格审计:{})——先在锚点执行压实/认证".
BootSnapshot make_snapshot(const Conn& conn, const std::filesystem::path& boot_dir, const SnapshotOptions& options = {});

// ---- Sending ----

constexpr uint32_t kBootChunkBytes = 262144;

// One snapshot being sent. Belongs to the session that opened it; the session deletes the file
// when the sender is used up or fails (a snapshot is made per request and never reused).
class BootSender {
 public:
  BootSender(BootSender&&) noexcept;
  BootSender& operator=(BootSender&&) noexcept;
  ~BootSender();

  const std::string& transfer() const { return transfer_; }  // minted here, not the file's ULID
  const std::filesystem::path& path() const { return path_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t offset() const { return offset_; }

 private:
  BootSender() = default;
  friend BootSender open_sender(const BootSnapshot& snapshot);
  friend std::optional<BootMsg> next_boot_msg(BootSender& sender);

  std::string transfer_;
  std::filesystem::path path_;
  std::unique_ptr<platform::OpenFile> file_;
  uint64_t bytes_ = 0;
  std::array<uint8_t, 32> sha256_{};
  uint64_t offset_ = 0;
  uint32_t next_idx_ = 0;
  bool offered_ = false;
};

// Opens the snapshot file for reading and mints the transfer. Throws Error "打开快照失败:{}".
BootSender open_sender(const BootSnapshot& snapshot);

// The Offer first, then Chunk after Chunk (every one 262144 bytes but the last, `last` on the one
// that reaches the size), then nothing. A file of S bytes gives ceil(S / 262144) chunks. A short
// or unreadable file throws Error "读快照块失败(文件在发送中被动过?):{}".
std::optional<BootMsg> next_boot_msg(BootSender& sender);

// ---- Receiving ----

// A receiver's failure: the text, and whether the disk was full, so that the session can pause
// the transfer for the disk instead of asking again at once.
class BootTransferError : public Error {
 public:
  BootTransferError(const std::string& text, bool disk_full) : Error(text), disk_full_(disk_full) {}
  bool disk_full() const { return disk_full_; }

 private:
  bool disk_full_;
};

enum class ChunkOutcome {
  Accepted,  // written, more to come
  Ignored,   // not a chunk for this receiver (finished, another device, another transfer)
  Complete,  // the last chunk arrived; the file is verified and closed, and kept for the import
};

// One snapshot being received into "boot-recv-{transfer}.sqlite3". Only one transfer per receiver:
// chunks of another transfer or from another device never touch it. A failure deletes the partial
// file, and so does dropping a receiver that has not completed, so a given-up transfer leaves no
// plain copy of the space behind; a completed file is the session's to delete after the import.
class BootReceiver {
 public:
  BootReceiver(BootReceiver&&) noexcept;
  BootReceiver& operator=(BootReceiver&&) noexcept;
  ~BootReceiver();

  const std::filesystem::path& path() const { return path_; }
  const std::string& sender() const { return sender_; }
  const std::string& transfer() const { return transfer_; }
  uint64_t declared_bytes() const { return declared_; }
  uint64_t received_bytes() const { return received_; }
  uint32_t chunks() const { return count_; }
  bool finished() const { return finished_; }
  bool complete() const { return complete_; }

 private:
  BootReceiver() = default;
  friend BootReceiver start_receive(const std::filesystem::path& boot_dir, std::string_view sender,
                                    std::string_view transfer, int64_t bytes, std::span<const uint8_t> sha256);
  friend ChunkOutcome accept_chunk(BootReceiver& receiver, std::string_view sender, std::string_view transfer,
                                   uint32_t idx, bool last, std::span<const uint8_t> data);
  [[noreturn]] void abort(const std::string& text, bool disk_full = false);
  void discard();  // closes and deletes the file unless it completed

  struct Digest;
  std::filesystem::path path_;
  std::unique_ptr<platform::OpenFile> file_;  // present until the receiver finishes
  std::unique_ptr<Digest> digest_;            // the running SHA-256 of what was written
  std::string sender_, transfer_;
  uint64_t declared_ = 0, received_ = 0;
  uint32_t count_ = 0;
  std::array<uint8_t, 32> expected_{};
  bool finished_ = false, complete_ = false;
};

// Checks the offer (transfer a canonical ULID, size 1 ..= 8589934592, digest 32 bytes) and creates
// the file in boot_dir exclusively with mode 0600. Throws BootTransferError with the refusal's text.
BootReceiver start_receive(const std::filesystem::path& boot_dir, std::string_view sender, std::string_view transfer,
                           int64_t bytes, std::span<const uint8_t> sha256);

// Appends one chunk. Order, running total and at the end total and digest are checked; chunk sizes
// one by one are not. A failure aborts the transfer (file deleted, receiver finished) and throws
// BootTransferError with its text.
ChunkOutcome accept_chunk(BootReceiver& receiver, std::string_view sender, std::string_view transfer, uint32_t idx,
                          bool last, std::span<const uint8_t> data);

}  // namespace qv::sync::boot
