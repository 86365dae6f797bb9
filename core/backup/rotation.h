// Pruning of automatic backups: after an automatic run, each new file is entered in the ledger of
// `.backup-auto.json`, and the space's older recorded files beyond `keep` are deleted, but only
// those still proven to be the program's own: a full verification with the backup key, the same
// space, the recorded header salt, and a file identity that does not change between two reads
// right before the deletion. A recorded file that no longer passes is released to the user, never
// deleted; one that cannot be examined or deleted now stays and is retried by a later run. Any
// doubt about the new file, the folder or the sequence stops the pass before anything is touched.
//
// Changes only the AutoFile in memory; the caller saves it. Runs with the run slot held.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/automatic.h"
#include "backup/format.h"

namespace qv::backup::automatic {

struct RotationReport {
  std::vector<std::string> deleted;
  std::vector<std::pair<std::string, std::string>> released;  // (path text, reason)
  std::vector<std::pair<std::string, std::string>> retry;
  std::optional<std::string> problem;  // the pass stopped early; the lists are then empty
  bool empty() const { return deleted.empty() && released.empty() && retry.empty() && !problem; }
};

struct OwnedCheck {
  enum class Kind { Same, Gone, NotMine, Unreadable };
  Kind kind = Kind::Same;
  std::string text;
};

OwnedCheck check_owned_file(const std::filesystem::path& path, const std::string& space_id, const Salt& salt,
                            const BackupKey& key);

RotationReport verify_and_rotate(AutoFile& file, const std::string& space_id, const std::filesystem::path& new_file,
                                 const Salt& salt, const BackupKey& key);

}  // namespace qv::backup::automatic
