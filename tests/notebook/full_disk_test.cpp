// A space on a full disk: a small tmpfs filled up by a file beside the database (mounting it needs
// root; the test is skipped without). The write-ahead log is emptied first, so every write needs a
// new page of the disk and none is left.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/db.h"
#include "notebook/notes.h"
#include "oplog/clock.h"
#include "util/atomicity.h"
#include "util/small_disk.h"
#include "util/temp_dir.h"

namespace qv {
namespace {

using test::SmallDisk;

// A full disk refuses a capture and an edit with the program's words before the storage text and
// leaves the space as it was; once space is freed, the same connection writes again and what was
// there before is whole.
TEST(FullDisk, CaptureAndEditAreRefusedUnchangedAndGoThroughOnceSpaceIsFreed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  SmallDisk disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  Conn conn = db::open(disk.file("space.sqlite3"));
  clock::Clock clock = clock::Clock::load(conn);
  const std::string kept = notes::capture_note(conn, clock, "满盘之前记下的");
  exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  disk.fill();

  const std::string full_disk_text = fmt::format("{}:database or disk is full", db::kDiskFullWords);
  EXPECT_EQ(test::refused_unchanged(conn, [&] { notes::capture_note(conn, clock, "满盘时记的"); }),
            full_disk_text);
  EXPECT_EQ(test::refused_unchanged(conn, [&] { notes::edit_note(conn, clock, kept, "满盘时改的"); }),
            full_disk_text);

  disk.free_space();
  const std::string later = notes::capture_note(conn, clock, "腾出空间之后记的");
  notes::edit_note(conn, clock, kept, "腾出空间之后改的");
  const auto contents = query_rows(conn, "SELECT id, content FROM items ORDER BY id", {},
                                   [](const Row& r) { return std::pair{r.text(0), r.text(1)}; });
  EXPECT_EQ(contents, (std::vector<std::pair<std::string, std::string>>{{kept, "腾出空间之后改的"},
                                                                         {later, "腾出空间之后记的"}}));
  EXPECT_EQ(query_row(conn, "PRAGMA integrity_check", {}, first_text), "ok");
}

}  // namespace
}  // namespace qv
