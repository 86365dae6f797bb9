// Making the snapshot a joining device bootstraps from: an audited, consistent copy of the space
// database without the key material of this device and without derived data, measured and hashed.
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

namespace qv {
class Conn;
}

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

}  // namespace qv::sync::boot
