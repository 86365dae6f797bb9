// Backing up spaces: each space's live database becomes one new encrypted backup file in the backup
// folder, by way of a plaintext snapshot in the staging area (staging.h) that never outlives the
// space's turn without the result saying so.
//
// A backup file is written under a hidden temporary ".{final name}.partial" (created new, never
// listed as a backup), flushed, and only then given its final name, without ever replacing a file
// (a hard link, or where the folder's file system has none, an existence check and a rename), and
// the folder is flushed. So a process that ends mid-write leaves no truncated file under a backup
// name; the next run's own probe, which holds the run slot, deletes such temporaries.
//
// Runs on one thread with the coordinator's run slot held. File steps go through platform::files();
// the clock, the random source and ULIDs through wallclock/random (both replaceable by tests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format.h"
#include "backup/staging.h"
#include "spaces/spaces.h"

namespace qv {
class Conn;
}
namespace qv::backup {
struct BackupSettings;
}

namespace qv::backup::engine {

// The schema version this program backs up.
inline constexpr int64_t kSchemaVersion = 37;
inline constexpr uint32_t kChunk = 262144;
inline constexpr std::string_view kProbePrefix = ".qvbak-write-probe-";
inline constexpr std::string_view kPartialSuffix = ".partial";

struct Leftover {
  enum class Kind { None, UnverifiedBackup, BrokenBackup };
  Kind kind = Kind::None;
  Path path;  // the backup file, unless None
};

struct FailureDetail {
  Leftover leftover;
  std::string message;
};

struct MadeBackup {
  Path path;
  uint64_t bytes = 0;  // the trailer's plain_bytes: the stripped snapshot's size
  Salt salt{};
};

struct SpaceOutcome {
  std::string space_id;
  std::optional<MadeBackup> made;  // set for Made
  FailureDetail failure;           // meaningful when made is absent
};

enum class StopReason { StagingProblem, PlaintextLeft, BackupDirUnusable };

struct BatchStop {
  StopReason reason = StopReason::StagingProblem;
  std::string message;  // without the coordinator's prefix
};

struct BatchResult {
  std::vector<SpaceOutcome> outcomes;  // processing order
  std::optional<BatchStop> stop;       // for the last outcome's space
};

// PRAGMA user_version of the connection. Throws SqlError.
int64_t user_version(const Conn& conn);

// Backs up the spaces in order. Never fails as a whole: every problem is an outcome or the stop.
BatchResult backup_space(const std::vector<spaces::SpaceIdentity>& spaces, const BackupSettings& settings,
                         const Path& staging_dir, const std::string& app_version);

// Creates the folder and proves it writable with a new ".qvbak-write-probe-{ULID}" file (created
// new, never truncating or following a link) holding "x", flushed and deleted. With
// delete_partials, leftover ".quorvel-….qvbak.partial" temporaries are deleted first: only a
// caller holding the run slot may ask for that, since a running backup writes such a temporary.
// Returns a BackupDirUnusable stop "建不出 {}:{}" or "写不进 {}:{}".
std::optional<BatchStop> probe_backup_dir(const Path& dir, bool delete_partials = false);

// Deletes the snapshot; a failure appends "{};另外:{}" and stops the batch with PlaintextLeft.
std::pair<FailureDetail, std::optional<BatchStop>> fail_after_cleanup(PlaintextSnapshot& snapshot,
                                                                       FailureDetail detail);

// Deletes a file that failed its self-check: None when gone, else BrokenBackup with the text.
FailureDetail discard_unverified_file(const Path& path, const std::string& message);

// "quorvel-{first 8 characters of id}-{YYYYMMDDTHHMMSSZ}-{ULID}.qvbak" at the wall-clock time.
std::string backup_file_name(std::string_view space_id, int64_t now_ns);
// ".{name}.partial"
std::string partial_name(std::string_view final_name);
bool is_partial_name(std::string_view name);

// Test-only: called with the name of each step of a space's backup (and each frame write's
// "frame") just before it runs, so a test can end the process there. Empty: no hook.
void set_step_hook_for_tests(std::function<void(std::string_view)> hook);
// Calls the step hook, if any, with name: the restore announces its own steps through it as well.
void announce_step(std::string_view name);

}  // namespace qv::backup::engine
