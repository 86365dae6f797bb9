// A device receiving operations over the relay while its disk is full: its database lives on a small
// tmpfs of its own (mounting needs root; skipped without), filled up once the write-ahead log has
// been emptied, so that the first write of what it receives needs a page the disk no longer has.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/sql.h"
#include "notebook/notes.h"
#include "util/session_harness.h"
#include "util/small_disk.h"
#include "util/test_time.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> logged_op_ids(SessionHarness& h, size_t i) {
  auto conn = h.device(i).db->lock();
  return query_rows(*conn, "SELECT op_id FROM oplog ORDER BY op_id", {}, [](const Row& r) { return r.text(0); });
}

void capture_on(SessionHarness& h, size_t i, int n, const std::string& prefix) {
  auto conn = h.device(i).db->lock();
  auto clock = h.device(i).clock->lock();
  for (int k = 0; k < n; ++k) notes::capture_note(*conn, *clock, prefix + std::to_string(k));
}

// Every error text device i's status events have shown so far, oldest first.
const std::vector<std::string>& status_errors(SessionHarness& h, size_t i) {
  SessionHarness::Device& d = h.device(i);
  while (auto event = d.events->second.try_recv())
    if (const auto* s = std::get_if<SyncEvent::Status>(&event->kind); s && s->status.error)
      d.errors_shown.push_back(*s->status.error);
  return d.errors_shown;
}

// B's full disk ends its sessions with the program's words, never SQLite's alone; what A sent
// meanwhile is not lost: once there is room, B's next sessions take all of it and go on.
TEST(FullDiskSync, ReceivedOpsWaitForRoomAndTheStatusSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  SmallDisk disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  SessionHarness h({.devices = 2, .data_dirs = {{1, disk.path()}}});
  h.start(0);
  h.start(1);
  ASSERT_TRUE(h.online(0) && h.online(1));
  capture_on(h, 0, 1, "有空间时的");
  ASSERT_TRUE(h.eventually([&] { return logged_op_ids(h, 1) == logged_op_ids(h, 0); }, 10s));

  {
    auto conn = h.device(1).db->lock();
    exec(*conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    disk.fill();
  }
  capture_on(h, 0, 20, "满盘时收到的");
  const std::string disk_full_words(db::kDiskFullWords);
  auto shows_the_words = [&] {
    const auto& shown = status_errors(h, 1);
    return std::ranges::any_of(shown, [&](const std::string& e) { return e.starts_with(disk_full_words); });
  };
  EXPECT_TRUE(h.eventually(shows_the_words, 20s)) << ::testing::PrintToString(status_errors(h, 1));
  for (const std::string& e : status_errors(h, 1)) {
    if (e.find("disk is full") != std::string::npos) {
      EXPECT_TRUE(e.starts_with(disk_full_words)) << e;
    }
  }
  EXPECT_LT(logged_op_ids(h, 1).size(), logged_op_ids(h, 0).size());

  disk.free_space();
  EXPECT_TRUE(h.eventually([&] { return logged_op_ids(h, 1) == logged_op_ids(h, 0); }, 30s))
      << logged_op_ids(h, 1).size() << " of " << logged_op_ids(h, 0).size() << "; " << h.status(1).error.value_or("-");
  EXPECT_TRUE(h.online(1, 10s));
  capture_on(h, 0, 1, "腾出空间之后的");
  EXPECT_TRUE(h.eventually([&] { return logged_op_ids(h, 1) == logged_op_ids(h, 0); }, 10s));
  auto conn = h.device(1).db->lock();
  EXPECT_EQ(query_row(*conn, "PRAGMA integrity_check", {}, first_text), "ok");
  EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM items"), 22);
}

}  // namespace
}  // namespace qv::test
