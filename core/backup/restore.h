// Restoring a backup file as a new space database.
//
// The file is decrypted into a plaintext copy in the staging area (read under exactly the rules of
// verify_backup), proved whole, brought to the program's schema version, checked (integrity,
// foreign keys, pictures with their bytes), unbound from its account, compacted under a fresh
// device id, closed and flushed, and only then given its final name "{ULID}.sqlite3" in the data
// directory by a hard link, which never replaces a file. The space id is a ULID made for this
// restore, never the one the backup recorded, so restoring one file twice gives two spaces.
//
// All or nothing: a failure leaves no file in the data directory (placement is the last step that
// can fail) and deletes the plaintext copy, or says in `plaintext_left` that it could not.
//
// Threads: runs to completion on the calling thread. REQUIRES: the caller holds the coordinator's
// run slot, so no backup or sweep works in the staging area meanwhile. The staged database has a
// connection of its own, shared with nothing; no lock of the live spaces is taken.
//
// The staged connection is opened on SQLite directly (never through db::open, which would switch
// the file to WAL): read-write, foreign keys on, recursive_triggers off, journal mode as the file
// has it, which must read "delete".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backup/format.h"
#include "backup/reader.h"
#include "backup/staging.h"
#include "base/error.h"
#include "base/sql.h"

namespace qv::backup::restore {

using Path = std::filesystem::path;

// Why a restore failed. what() is the user text (`message`).
class RestoreError : public Error {
 public:
  // The six VerifyError kinds when the backup file itself failed to open, read or prove whole;
  // otherwise the step that failed.
  enum class Kind {
    Gone, Io, Format, AuthFailed, Mismatch, WrongKey,
    Staging, OpenDb, Version, Integrity, Identity, Close, Placement,
  };

  RestoreError(Kind kind, const std::string& message, std::optional<std::string> plaintext_left = std::nullopt)
      : Error(message), kind_(kind), plaintext_left_(std::move(plaintext_left)) {}
  static RestoreError from_verify(const VerifyError& error);

  Kind kind() const { return kind_; }
  std::string message() const { return what(); }
  // Set only when deleting the plaintext copy after the failure failed too: the removal text.
  const std::optional<std::string>& plaintext_left() const { return plaintext_left_; }

 private:
  Kind kind_;
  std::optional<std::string> plaintext_left_;
};

struct RestoredSpace {
  std::string space_id;  // the canonical ULID naming the new file
  Path path;             // data directory / "{space_id}.sqlite3"
  std::string created_at;
  std::string device_id;  // the new device id compaction gave the database
  std::optional<std::string> source_space_name;
  std::optional<std::string> staging_note;  // the staging name could not be deleted after placement
};

// The database while it is made fit to become a space. Owned by one restore on one thread.
struct StagedRestore {
  Path path;
  std::optional<std::string> device_id;  // empty until reset_identity_and_compact succeeded
  Conn connection;
};

struct ClosedRestore {
  Path path;
  Trailer trailer;
  std::string device_id;
};

// The whole restore. Throws RestoreError.
RestoredSpace restore_from_file(const Path& backup_file, const BackupKey& backup_key, const Path& staging_dir,
                                const Path& data_dir);

// Everything after the plaintext copy exists: the five steps below on it, then its placement in the
// data directory. Throws RestoreError; the copy is not yet cleaned up then.
RestoredSpace finish_restore(engine::PlaintextSnapshot& snapshot, Trailer trailer, const Path& data_dir);

// ---- the five steps on the staged database ----

// Opens the file on its own connection: busy timeout 5 s, foreign keys on, recursive triggers off.
StagedRestore open_staged_db(const Path& path);
// The database's version must equal the trailer's and be at most 37; an older one is migrated to 37.
// Then the journal mode must read "delete".
void check_and_migrate_version(StagedRestore& staged, int64_t trailer_user_version);
// integrity_check's first row "ok", no foreign-key violation, no picture without its bytes. Reads only.
void check_integrity(StagedRestore& staged);
// Clears the sync configuration and compacts under a new device id, which it stores in `device_id`.
void reset_identity_and_compact(StagedRestore& staged);
// Closes the connection (dropped on every path), requires no companion file, flushes the file.
ClosedRestore close_and_flush(StagedRestore staged, Trailer trailer);

// The error of a failing foreign-key row read and of a failing picture check.
RestoreError fk_check_error(const std::string& cause);
RestoreError integrity_error(const std::string& cause);

// The pragma reads of the checks. Throw SqlError.
int64_t user_version(const Conn& conn);
std::string read_journal_mode(const Conn& conn);
std::string read_integrity_check(const Conn& conn);

// ---- placement and cleanup ----

struct Placed {
  std::string space_id;
  Path path;
};
// Links the closed file into the data directory under its own name (never replacing a file),
// flushes the directory and deletes the staging name (ignoring a failure there). Throws RestoreError.
Placed place_restored_db(const ClosedRestore& closed, const Path& data_dir);

// Deletes the plaintext copy and gives the error back, extended with ";另外:{removal text}" and
// `plaintext_left` when the deletion fails.
RestoreError fail_after_cleanup(engine::PlaintextSnapshot& snapshot, const RestoreError& error);

// ---- test seams ----

// Test-only: the name of a registered SQLite VFS for the staged connection (empty: the default), so a
// test can make its writes or syncs fail. Not thread-safe against a running restore.
void set_staged_vfs_for_tests(std::string vfs_name);

}  // namespace qv::backup::restore
