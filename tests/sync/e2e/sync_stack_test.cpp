// The whole sync stack on one machine: devices of the session harness (real relay sessions against
// qv_relay on 127.0.0.1, real deck and engine, picture pulls, LAN seats and dial planners on 127.0.0.x).
#include <gtest/gtest.h>

#include <filesystem>

#include "audit/boot_audit.h"
#include "base/sql.h"
#include "notebook/images.h"
#include "notebook/notes.h"
#include "util/loopback_lan.h"
#include "util/notebook_dump.h"
#include "util/session_harness.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPictureBytes = 1'048'577;  // five chunks, the last of one byte

std::string dump(SessionHarness& h, size_t i) {
  auto conn = h.device(i).db->lock();
  // A picture's created_at is when this device stored its bytes, so it is left out like updated_at.
  return dump_notebook(*conn, {"SELECT id, item_id, seq, hex(data), mime FROM item_image ORDER BY id",
                               "SELECT op_id, hlc, entity, entity_id, kind, payload FROM oplog ORDER BY op_id"});
}

int64_t count(SessionHarness& h, size_t i, const std::string& sql) {
  auto conn = h.device(i).db->lock();
  return query_int(*conn, sql);
}

bool boot_files_left(SessionHarness& h, size_t i) {
  for (const auto& entry : std::filesystem::directory_iterator(h.device(i).dir.path()))
    if (entry.path().filename().string().starts_with("boot-")) return true;
  return false;
}

TEST(SyncStack, NotesEditsAndPicturesConvergeOverTheRelayThenOverLanLinksWithoutIt) {
  rt::Runtime lan_runtime{2};
  LoopbackLan lan(lan_runtime);
  SessionHarness h({.devices = 3,
                    .before_start = [&](size_t i, auto& in, auto& hooks) { lan.add(i, in, hooks); }});

  std::string pictured;
  {
    auto conn = h.device(0).db->lock();
    auto clock = h.device(0).clock->lock();
    for (int n = 0; n < 20; ++n) pictured = notes::capture_note(*conn, *clock, "a" + std::to_string(n));
    Bytes picture(kPictureBytes);
    for (size_t b = 0; b < picture.size(); ++b) picture[b] = static_cast<uint8_t>(b * 31 + 7);
    images::add(*conn, *clock, pictured, picture, "image/png");
  }
  h.start(0);
  ASSERT_TRUE(h.online(0));
  h.start(1);
  h.start(2);
  ASSERT_TRUE(h.eventually([&] { return dump(h, 1) == dump(h, 0) && dump(h, 2) == dump(h, 0); }, 60s))
      << h.status(1).state << " " << h.status(1).error.value_or("") << " / " << h.status(2).state << " "
      << h.status(0).error.value_or("") << " " << h.status(0).lan_warning.value_or("");
  for (size_t i : {1, 2})
    EXPECT_EQ(count(h, i, "SELECT length(data) FROM item_image"), static_cast<int64_t>(kPictureBytes));

  // Edits on all three reach the others.
  for (size_t i = 0; i < 3; ++i) {
    auto conn = h.device(i).db->lock();
    auto clock = h.device(i).clock->lock();
    for (int n = 0; n < 10; ++n)
      notes::capture_note(*conn, *clock, "edit " + std::to_string(i) + "/" + std::to_string(n));
  }
  EXPECT_TRUE(h.eventually([&] { return dump(h, 1) == dump(h, 0) && dump(h, 2) == dump(h, 0); }, 30s));
  EXPECT_EQ(count(h, 0, "SELECT COUNT(*) FROM items"), 50);

  // Without the relay (its address now leads nowhere), a second picture goes over LAN links made
  // from adverts stored beforehand.
  for (size_t i = 0; i < 3; ++i) {
    h.stop(i);
    exec(*h.device(i).db->lock(), "UPDATE sync_meta SET value = 'ws://127.0.0.1:1/ws' WHERE key = 'server_url'");
    for (size_t j = 0; j < 3; ++j)
      if (j != i) LoopbackLan::store_advert(h, i, j);
  }
  for (size_t i = 0; i < 3; ++i) h.start(i);
  {
    auto conn = h.device(0).db->lock();
    auto clock = h.device(0).clock->lock();
    Bytes picture(kPictureBytes);
    for (size_t b = 0; b < picture.size(); ++b) picture[b] = static_cast<uint8_t>(b * 13 + 1);
    images::add(*conn, *clock, pictured, picture, "image/png");
  }
  EXPECT_TRUE(h.eventually([&] { return dump(h, 1) == dump(h, 0) && dump(h, 2) == dump(h, 0); }, 30s))
      << h.status(0).lan_peers << " " << h.status(0).lan_warning.value_or("");
  EXPECT_EQ(count(h, 2, "SELECT COUNT(*) FROM item_image"), 2);
  EXPECT_GE(h.status(0).lan_peers, 2u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto conn = h.device(i).db->lock();
    EXPECT_NO_THROW(sync::boot::strict_battery(*conn));
    EXPECT_FALSE(boot_files_left(h, i));
  }
}

}  // namespace
}  // namespace qv::test
