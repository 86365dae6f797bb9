#include "sync/boot/boot_snapshot.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "audit/boot_audit.h"
#include "backup/snapshot_strip.h"
#include "base/db.h"
#include "base/error.h"
#include "base/platform/files.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "base/util/ulid.h"

namespace qv::sync::boot {
namespace {

constexpr size_t kReadSize = 262144;

// Deletes the snapshot file (and any journal SQLite left beside it) unless released.
class FileGuard {
 public:
  explicit FileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~FileGuard() {
    if (armed_) {
      platform::files().remove(path_);
      platform::files().remove(path_.string() + "-journal");
    }
  }
  void release() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

class Laps {
 public:
  explicit Laps(SnapshotTimings* timings) : timings_(timings) {}
  void lap(double SnapshotTimings::*slot) {
    auto now = std::chrono::steady_clock::now();
    if (timings_) timings_->*slot += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  SnapshotTimings* timings_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

void ensure_boot_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error(fmt::format("VACUUM INTO 快照失败:{}", std::error_code(errno, std::system_category()).message()));
}

// The copy's key rows go before anything else touches it. A plain connection: the copy is in
// rollback-journal mode and must stay so, and it needs no migration.
void delete_key_rows(const std::string& path, bool secure_delete) {
  try {
    Conn copy = Conn::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    exec(copy, secure_delete ? "PRAGMA secure_delete = ON" : "PRAGMA secure_delete = OFF");
    exec(copy, "DELETE FROM sync_meta WHERE key IN ('k_acc', 'device_key', 'pending_device_key')");
  } catch (const SqlError& e) {
    throw Error(db::sql_error_text(e));
  }
}

void hash_file(const std::string& path, BootSnapshot& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("打开快照失败:{}", std::error_code(errno, std::system_category()).message()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(kReadSize);
  uint64_t total = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = in.gcount();
    if (n > 0) {
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
      total += static_cast<uint64_t>(n);
    }
  }
  const bool failed = in.bad();
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.sha256.data(), &len);
  EVP_MD_CTX_free(ctx);
  if (failed) throw Error(fmt::format("读快照失败:{}", std::error_code(errno, std::system_category()).message()));
  out.bytes = total;
}

}  // namespace

BootSnapshot make_snapshot(const Conn& conn, const std::filesystem::path& boot_dir, const SnapshotOptions& options) {
  Laps laps(options.timings);
  try {
    strict_battery(conn);
  } catch (const Error& e) {
    throw Error(fmt::format("本空间尚未通过纪元认证,不能作为引导源(严格审计:{})——先在锚点执行压实/认证", e.what()));
  }
  laps.lap(&SnapshotTimings::battery);

  const std::filesystem::path path = boot_dir / fmt::format("boot-snapshot-{}.sqlite3", ulid::mint());
  const std::string text = path.string();
  if (!util::is_valid_utf8(text)) throw Error("快照目录路径不是合法 UTF-8");
  ensure_boot_dir(boot_dir);
  // Created here, empty and 0600, so the plain copy is never readable by others; VACUUM INTO
  // accepts an empty file.
  if (std::error_code ec = platform::files().create_exclusive(path))
    throw Error(fmt::format("VACUUM INTO 快照失败:{}", ec.message()));
  FileGuard guard(path);
  try {
    Stmt stmt(conn, "VACUUM INTO ?1");
    stmt.bind({text});
    while (stmt.step()) {
    }
  } catch (const SqlError& e) {
    throw Error(fmt::format("VACUUM INTO 快照失败:{}", db::sql_error_text(e)));
  }
  laps.lap(&SnapshotTimings::vacuum_into);

  delete_key_rows(text, options.secure_delete);
  laps.lap(&SnapshotTimings::keys);
  if (std::optional<std::string> failure = strip_derived_from_snapshot(text)) throw Error(*failure);
  laps.lap(&SnapshotTimings::strip);

  BootSnapshot out;
  out.path = path;
  hash_file(text, out);
  if (out.bytes == 0) throw Error("快照文件为空(SQLite 库至少一页,必是环境故障)");
  laps.lap(&SnapshotTimings::hash);
  guard.release();
  return out;
}

}  // namespace qv::sync::boot
