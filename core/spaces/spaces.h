// The data directory and its space files.
//
// All spaces of one installation are SQLite files in one data directory:
//   "notebook.sqlite3"           the main space (id "main"); in test mode the given main path instead
//   "<ULID>.sqlite3"             one further space; the stem is its id
//   name + "-wal" / "-shm"       companions of an open database (space databases run in WAL mode)
//   ".creating-<ULID>.sqlite3"   a space being created
//   ".creating-main.sqlite3"     the empty main database being built by a reset of main
//   ".reset-main.journal"        marker: a reset of main has begun and is not finished
//   ".joining-<ULID>.sqlite3"    a join staging database (holds account keys; must not survive)
//   "writer.lock"                the writer lock, held for the life of the process
//
// Crash safety: a database gets its final name (by hard link, which never replaces) only once it is
// complete, migrated and closed; every interruption leaves a state that the start-up sweeps
// (join sweep, creation sweep, main-reset completion, in this order) finish or remove. Steps that
// must survive a power cut flush the file and its directory.
//
// Every operation is synchronous and keeps no state. A failure is a qv::Error carrying the Chinese
// text for the user; the conflict check's duplicate id is a broken invariant (a panic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fwd.h"
#include "base/platform/files.h"

namespace qv::spaces {

using Path = std::filesystem::path;
using FileIdentity = platform::FileIdentity;

inline constexpr std::string_view kMainSpaceId = "main";
inline constexpr std::string_view kMainFileName = "notebook.sqlite3";
inline constexpr std::string_view kSpaceFileSuffix = ".sqlite3";
inline constexpr std::string_view kCreatingPrefix = ".creating-";
inline constexpr std::string_view kJoiningPrefix = ".joining-";
inline constexpr std::string_view kCreatingMainName = ".creating-main.sqlite3";
inline constexpr std::string_view kResetMainJournalName = ".reset-main.journal";
inline constexpr std::string_view kWriterLockName = "writer.lock";

// The tables whose presence marks a complete space database (the thumbnail table is not one).
inline constexpr std::string_view CORE_TABLES[] = {"items",
                                                   "topics",
                                                   "item_topic",
                                                   "item_revisions",
                                                   "item_image",
                                                   "item_image_counter",
                                                   "sync_meta",
                                                   "oplog",
                                                   "sync_replay_active",
                                                   "space_profile",
                                                   "device_profile",
                                                   "item_comment",
                                                   "board_column",
                                                   "sync_board_column_tombstone_apply"};

// ---- Catalogue: read-only side ----

// 26 bytes, the first "0"-"7", the rest upper-case Crockford base32. Nothing is decoded.
bool is_canonical_ulid(std::string_view text);

struct SpaceFile {
  std::string space_id;
  Path path;
  bool operator==(const SpaceFile&) const = default;
};

struct SpaceIdentity {
  std::string space_id;
  Path path;
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> account_id;
  FileIdentity file_identity;
};

struct AccountBinding {
  std::string space_id;
  std::string device_id;
  std::optional<std::string> account_id;
  FileIdentity file_identity;
};

enum class ConflictKind {
  DoNotMount,   // the same database file as an earlier space: never opened
  DisableSync,  // same device identity or same account as an earlier space: mounted, sync off
};

struct SpaceConflict {
  ConflictKind kind;
  std::string text;  // names the earlier space
};
using SpaceConflicts = std::map<std::string, SpaceConflict>;

// ("main", main path) first whether or not it exists, then every "<ULID>.sqlite3" of data_dir in
// ascending id order. Staging names, companions and everything else are skipped by name. A maximum
// (counting "main") refuses a longer list.
std::vector<SpaceFile> list_space_files(const Path& main_db, const std::optional<Path>& data_dir,
                                        std::optional<std::size_t> max_count = std::nullopt);

// Reads one space file without opening it for writing (and without migrating it): schema version,
// core tables, device id, sync configuration shape, name, and the file identity read around it so a
// file swapped during the probe is noticed.
SpaceIdentity probe_space(std::string_view space_id, const Path& path);

// Lists and probes every space, then refuses the first one with a conflict.
std::vector<SpaceIdentity> discover_spaces(const Path& main_db, const std::optional<Path>& data_dir,
                                           std::optional<std::size_t> max_count = std::nullopt);

// The earlier binding in the given order keeps its file, device and account; a later one that repeats
// them gets the conflict (file, then device, then account) and claims nothing.
// REQUIRES: distinct space ids (a repeated id panics).
SpaceConflicts check_space_conflicts(const std::vector<AccountBinding>& bindings);

// Device and inode of the file the path leads to, read from a handle that never drops the POSIX
// locks SQLite holds on the same file in this process.
FileIdentity file_identity(const Path& path);

// The binding of an open space. device_id is that of the space's loaded Clock.
AccountBinding read_account_binding(std::string_view space_id, const Path& path, const Conn& conn,
                                    std::string_view device_id);

AccountBinding binding_of(const SpaceIdentity& identity);

// Row readers of the space files.
std::optional<std::optional<std::string>> select_space_name(const Conn& conn);  // outer: row, inner: NULL
// sync_meta values (the legacy "space_name" and the identity keys) are read with clock::read_sync_meta.
std::string pragma_journal_mode(const Conn& conn);
int64_t count_core_tables(const Conn& conn);

// ---- Space files: the writing side ----

// The path of a space's database: "notebook.sqlite3" for "main", else "<id>.sqlite3".
Path space_db_path(const Path& data_dir, std::string_view space_id);

struct CreatedSpace {
  std::string space_id;
  Path path;
};

// Builds a complete, migrated, named and closed database under ".creating-<ULID>.sqlite3" and links
// it to "<ULID>.sqlite3". The caller then opens it through db::open.
CreatedSpace create_space(const Path& data_dir, std::string_view name);

// The same for an empty, unnamed "notebook.sqlite3" with a new device id.
Path build_fresh_main(const Path& data_dir);

// The stored name; none for no row or NULL. An empty stored name is returned as empty.
std::optional<std::string> read_space_name(const Conn& conn);
// Trims and checks the name; an unchanged name writes nothing; otherwise the row and its `space`
// operation are written in one transaction.
// REQUIRES (live space): the db lock, then the clock lock.
void set_space_name(const Conn& conn, clock::Clock& clock, std::string_view name);
// Moves a name left in sync_meta by an older version into space_profile (idempotent).
void heal_legacy_space_name(const Conn& conn, clock::Clock& clock);

// An exclusive lock on the writer lock file, for as long as the lease lives.
class WriterLease {
 public:
  explicit WriterLease(platform::FileLock lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.held(); }

 private:
  platform::FileLock lock_;
};
// Normal mode: data_dir / "writer.lock"; test mode: the main database path + ".writer.lock".
WriterLease acquire_writer_lock(const Path& lock_file);

// Deletes every ".joining-" entry. Any failure is an error: start-up must not go on.
void sweep_joining_leftovers(const Path& data_dir);
// Deletes every ".creating-" entry and every "-wal"/"-shm" whose base file is gone. Never fails.
// Returns the names it deleted, in directory order, so start-up can report them.
std::vector<std::string> sweep_creating_leftovers(const Path& data_dir);
// Completes a reset of main interrupted after its journal was written; true when one was completed.
bool finish_pending_main_reset(const Path& data_dir);

// Writes and flushes the journal, then rebuilds main empty; the path of the new "notebook.sqlite3".
// A failure after the journal is on disk keeps it, so the next start-up finishes the reset.
Path reset_main(const Path& data_dir);
// The rebuild under an existing journal: deletes the old main files, builds a fresh main, removes
// the journal.
Path reset_main_files(const Path& data_dir);

// Deletes "<id>.sqlite3" and its companions; refuses "main" and malformed ids.
void remove_space_files(const Path& data_dir, std::string_view space_id);
// Deletes a join staging database and its "-journal", "-wal" and "-shm", trying all four.
void delete_db_files(const Path& db_path);

// Builds a database under a staging path for a later link into place: created exclusively (0600),
// opened directly (not through db::open, so it keeps the "delete" rollback journal), with the base
// settings of every read-write connection and foreign keys on, and migrated to the newest version.
// The texts name the failing step for the caller (creation of a space or a join). A failure after the
// file was created deletes it with its companions; a name that existed before is never touched.
struct StagingTexts {
  std::string_view create;   // "{}:{}" path, system text
  std::string_view open;     // context of a failed open: "{open}:{SQLite text}"
  std::string_view migrate;  // context of a failed migration
};
Conn open_staging_db(const Path& staging_path, const StagingTexts& texts);

// Closes a connection, refusing (SqlError, SQLITE_BUSY) while a statement of it is unfinalized; the
// connection is then left open. A refused close is the only way closing a connection fails.
void close_checked(Conn& conn);

// The entry names of the data directory in directory order; a directory or an entry that cannot be
// read is an error.
std::vector<std::string> read_data_dir(const Path& data_dir);

// Removes one name; a name already gone counts as removed.
std::error_code remove_if_present(const Path& path);

}  // namespace qv::spaces
