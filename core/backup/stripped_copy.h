// The stripped snapshot of a live space database in one pass: the copy that VACUUM INTO followed by
// the snapshot strip yields (every schema object and row but the thumbnail cache, no free page),
// built the way VACUUM INTO builds its copy but leaving the derived rows out, so the file is
// written once instead of being rewritten whole by the strip's VACUUM. Nothing of the rows left
// out is ever written: nothing of them is readable anywhere in the file.
//
// The copy is built from the schema texts and the bulk row transfer SQLite itself uses for VACUUM,
// so it holds what a schema of ordinary tables, indexes, views and triggers holds. A database with
// objects only SQLite can recreate (a virtual table, statistics tables left by ANALYZE) is not
// copied here: callers take VACUUM INTO and the strip for it (holds_only_plain_objects).
#pragma once

#include <optional>
#include <string>

#include "base/fwd.h"
#include "base/platform/files.h"

namespace qv::backup::engine {

// True when every schema object of the open database is one the one-pass copy recreates.
// Throws SqlError.
bool holds_only_plain_objects(const Conn& live);

// Writes the stripped snapshot of the database at live_path into the new file snapshot_path,
// created here with mode 0600 (an existing file is never used). The live database is only read,
// in one read transaction, so the copy is consistent while the space stays live; it is attached by
// path, never created, and waited for up to 5 seconds when busy. The copy is not synced: the
// staging area it lives in is swept after a crash. Returns nothing, or the failure text
// "取快照失败:{}" with the system's or SQLite's text; the snapshot may then be partly written and
// the caller deletes it.
std::optional<std::string> write_stripped_snapshot(const platform::Path& live_path, const platform::Path& snapshot_path);

}  // namespace qv::backup::engine
