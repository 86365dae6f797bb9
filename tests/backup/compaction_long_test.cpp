// A space whose baseline passes a million ops: the schema probes number above the baseline, so
// compaction of a large space commits (labelled "long" in CTest).
#include <gtest/gtest.h>

#include "audit/boot_space.h"
#include "backup/compaction.h"
#include "base/trusted_write.h"
#include "util/temp_dir.h"

namespace qv::test {
namespace {

TEST(CompactionLong, MillionLinkSpaceCompacts) {
  TempDir dir;
  Space s{dir.file("big.sqlite3")};
  exec(s.conn, "BEGIN");
  {
    db::TrustedWrite trusted(s.conn);
    exec(s.conn,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
         "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
         "SELECT printf('01J%023d', i), 'x', 'inbox', '2026-09-01T08:00:00.000Z', '2026-09-01T08:00:00.000Z', "
         "'inbox', ?1 FROM n",
         {s.device()});
  }
  exec(s.conn,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO topics (id, title, created_at, updated_at) "
       "SELECT printf('01K%023d', i), 't', '2026-09-01T08:00:00.000Z', '2026-09-01T08:00:00.000Z' FROM n");
  exec(s.conn, "INSERT INTO item_topic (item_id, topic_id) SELECT items.id, topics.id FROM items, topics");
  exec(s.conn, "COMMIT");
  // 1,000,000 links, 1,000 items, 1,000 topics and the eight ops of the seeded task columns.
  epoch::CompactReport report = epoch::compact(s.conn);
  EXPECT_EQ(report.ops_written, 1'002'008u);
  EXPECT_EQ(query_row(s.conn, "SELECT MAX(origin_seq) FROM oplog WHERE origin = ?1", {report.new_device_id},
                      [](const Row& r) { return r.integer(0); }),
            1'002'008);
}

}  // namespace
}  // namespace qv::test
