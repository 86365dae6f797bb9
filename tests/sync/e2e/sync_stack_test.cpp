// The whole sync stack on one machine: devices of the session harness (real relay sessions against
// qv_relay on 127.0.0.1, real deck and engine, picture pulls, LAN seats and dial planners on 127.0.0.x).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "audit/boot_audit.h"
#include "audit/boot_space.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "notebook/images.h"
#include "notebook/missing_images.h"
#include "notebook/notes.h"
#include "sync/codec/crypto.h"
#include "sync/session/ctx_boot.h"
#include "syncconf/config.h"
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

Bytes picture_of(size_t n, uint8_t mul, uint8_t add) {
  Bytes picture(n);
  for (size_t b = 0; b < picture.size(); ++b) picture[b] = static_cast<uint8_t>(b * mul + add);
  return picture;
}

std::optional<std::string> meta(SessionHarness& h, size_t i, const std::string& key) {
  auto conn = h.device(i).db->lock();
  return sync::transport::meta_get(*conn, key);
}

void capture_notes(SessionHarness& h, size_t i, int n, const std::string& prefix) {
  auto conn = h.device(i).db->lock();
  auto clock = h.device(i).clock->lock();
  for (int k = 0; k < n; ++k) notes::capture_note(*conn, *clock, prefix + std::to_string(k));
}

std::string add_picture(SessionHarness& h, size_t i, const std::string& item, const Bytes& picture) {
  auto conn = h.device(i).db->lock();
  auto clock = h.device(i).clock->lock();
  return images::add(*conn, *clock, item, picture, "image/png").id;
}

// How far a replica has got, read in a moment: the dumps below hold the space's lock for as long as
// they take (a picture's hex), which starves the sync tasks when a slow build polls them.
std::string progress(SessionHarness& h, size_t i) {
  auto conn = h.device(i).db->lock();
  return dump_rows(*conn, {"SELECT (SELECT COUNT(*) FROM oplog), (SELECT MAX(hlc) FROM oplog), "
                           "(SELECT COUNT(*) FROM item_image), (SELECT SUM(length(data)) FROM item_image)"});
}

bool all_equal(SessionHarness& h, size_t devices) {
  const std::string got = progress(h, 0);
  for (size_t i = 1; i < devices; ++i)
    if (progress(h, i) != got) return false;
  const std::string a = dump(h, 0);
  for (size_t i = 1; i < devices; ++i)
    if (dump(h, i) != a) return false;
  return true;
}

std::string lan_report(SessionHarness& h) {
  std::string out;
  for (size_t i = 0; i < h.device_count(); ++i) {
    const SyncStatus s = h.status(i);
    out += std::to_string(i) + ": " + s.state + ", " + std::to_string(s.lan_peers) + " LAN peers, " +
           s.error.value_or("-") + ", " + s.lan_warning.value_or("-") + "\n";
  }
  return out;
}

// The relay's log of sealed frames, readable once it has the account key: the kinds device i sent
// (with their recipients) and the frames the drop switch took on their way to it.
struct SealedLog {
  std::vector<std::pair<std::string, std::string>> sent;  // (kind, to)
  std::vector<std::string> dropped;
  size_t sent_of(const std::string& kind) const {
    return static_cast<size_t>(std::ranges::count_if(sent, [&](const auto& s) { return s.first == kind; }));
  }
};

void let_relay_read_frames(SessionHarness& h) {
  const auto key = SessionHarness::account_key();
  h.relay().control({{"cmd", "session_fault"}, {"frame_key_hex", util::hex_lower(key)}});
}

SealedLog sealed_log(SessionHarness& h, size_t i) {
  const nlohmann::json answer = h.relay().control({{"cmd", "sealed"}, {"device", h.id(i)}});
  SealedLog log;
  for (const auto& s : answer["sent"]) log.sent.emplace_back(s["kind"], s["to"]);
  for (const auto& d : answer["dropped"]) log.dropped.push_back(d);
  return log;
}

// Copies of every snapshot a joining device received, taken just before its import starts.
class KeptSnapshots {
 public:
  explicit KeptSnapshots(SessionHarness& h) {
    for (size_t i = 0; i < h.device_count(); ++i) dirs_[h.id(i)] = h.device(i).dir.path();
    sync::transport::ctx_impl::set_import_step_hook([this](const std::string& device, const std::string&, int step) {
      if (step != 1) return;
      for (const auto& entry : std::filesystem::directory_iterator(dirs_.at(device))) {
        if (!entry.path().filename().string().starts_with("boot-")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::lock_guard lock(mutex_);
        files_.push_back({device, Bytes(std::istreambuf_iterator<char>(in), {})});
      }
    });
  }
  ~KeptSnapshots() { sync::transport::ctx_impl::set_import_step_hook({}); }

  std::vector<std::pair<std::string, Bytes>> files() {
    std::lock_guard lock(mutex_);
    return files_;
  }

 private:
  std::map<std::string, std::filesystem::path> dirs_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Bytes>> files_;  // (receiving device, bytes); guarded by mutex_
};

// Every form a 32-byte secret could take in a file: raw, hex in either case, and the protected
// text the database stores it as.
std::vector<std::pair<std::string, Bytes>> secret_forms(const std::string& name, std::span<const uint8_t, 32> key) {
  const sync::transport::Key32 k = [&] {
    sync::transport::Key32 out;
    std::copy(key.begin(), key.end(), out.begin());
    return out;
  }();
  std::string upper = util::hex_lower(key);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  return {{name + " raw", Bytes(key.begin(), key.end())},
          {name + " hex", bytes(util::hex_lower(key))},
          {name + " HEX", bytes(upper)},
          {name + " stored", bytes(sync::transport::protected_key_text(k))}};
}

bool holds(const Bytes& file, const Bytes& needle) {
  return std::search(file.begin(), file.end(), needle.begin(), needle.end()) != file.end();
}

// B and C join from A's snapshot, then all three edit while the relay loses every third Ops frame
// to C, a picture of five chunks crosses the relay, and a second one a LAN link with the relay
// silent.
TEST(SyncStack, JoinersBootFromASnapshotThenConvergeUnderLossOverTheRelayAndOverLan) {
  rt::Runtime lan_runtime{2};
  LoopbackLan lan(lan_runtime);
  bool lan_on = false;
  SessionHarness h({.devices = 3,
                    .before_start = [&](size_t i, auto& in, auto& hooks) { if (lan_on) lan.add(i, in, hooks); },
                    .joining = {1, 2}});
  KeptSnapshots kept(h);
  let_relay_read_frames(h);

  capture_notes(h, 0, 20, "a");
  std::string pictured;
  {
    auto conn = h.device(0).db->lock();
    auto clock = h.device(0).clock->lock();
    pictured = notes::capture_note(*conn, *clock, "带图");
  }
  add_picture(h, 0, pictured, picture_of(70'000, 7, 3));
  h.start(0);
  ASSERT_TRUE(h.online(0));
  h.start(1);
  h.start(2);
  ASSERT_TRUE(h.eventually([&] { return meta(h, 1, "bootstrapped_at") && meta(h, 2, "bootstrapped_at"); }, 30s))
      << h.status(1).state << " " << h.status(1).error.value_or("") << " / " << h.status(2).state << " "
      << h.status(2).error.value_or("");
  ASSERT_TRUE(h.eventually([&] { return all_equal(h, 3); }, 20s));
  for (size_t i : {1, 2}) {
    EXPECT_EQ(meta(h, i, "epoch"), "2");
    ASSERT_TRUE(meta(h, i, "device_key"));
    EXPECT_NE(meta(h, i, "device_key"), meta(h, 0, "device_key"));  // each keeps its own key
    EXPECT_GE(sealed_log(h, i).sent_of("Boot"), 1u);                 // its snapshot requests
  }
  EXPECT_GE(sealed_log(h, 0).sent_of("Boot"), 2u);  // A's offers and chunks

  // The received snapshots hold no key in any form.
  const auto snapshots = kept.files();
  ASSERT_GE(snapshots.size(), 2u);
  std::vector<std::pair<std::string, Bytes>> secrets = secret_forms("account key", SessionHarness::account_key());
  for (size_t i = 0; i < 3; ++i)
    for (auto& form : secret_forms("seed of " + h.id(i), h.device(i).keys.seed)) secrets.push_back(std::move(form));
  // The keys derived from the account key: the purpose keys (the LAN's among them) and the LAN MAC key.
  const std::array<std::string_view, 6> labels = {"op", "ctl", "boot", "blob", "lan", sync::lan::kIntroMacKeyLabel};
  for (std::string_view label : labels) {
    const auto derived = sync::crypto::derive_key(SessionHarness::account_key(), label);
    for (auto& form : secret_forms("key " + std::string(label), derived)) secrets.push_back(std::move(form));
  }
  for (const auto& [device, bytes] : snapshots) {
    EXPECT_GT(bytes.size(), 4096u);
    for (const auto& [what, needle] : secrets)
      EXPECT_FALSE(holds(bytes, needle)) << what << " in the snapshot " << device << " received";
  }

  // Edits on all three while every third Ops frame on its way to C is lost: C still ends with all of
  // them. Which way the lost ranges come back depends on the timing (C asks at a gap or after a
  // peer's Hello, or a peer serves them after C's Hello), so only the outcome is checked here.
  h.relay().control({{"cmd", "session_fault"}, {"drop_every", 3}, {"drop_kind", "Ops"}, {"drop_to", h.id(2)}});
  for (int round = 0; round < 6; ++round)
    for (size_t i = 0; i < 3; ++i) {
      capture_notes(h, i, 2, "edit " + std::to_string(i) + "/" + std::to_string(round) + "/");
      std::this_thread::sleep_for(60ms);  // each burst its own frames
    }
  EXPECT_TRUE(h.eventually([&] { return all_equal(h, 3); }, 30s));
  EXPECT_EQ(count(h, 2, "SELECT COUNT(*) FROM items"), 21 + 6 * 3 * 2);
  EXPECT_FALSE(sealed_log(h, 2).dropped.empty());

  // A picture of five chunks, the last of one byte, over the relay (still losing Ops frames to C).
  const Bytes first = picture_of(kPictureBytes, 31, 7);
  add_picture(h, 0, pictured, first);
  EXPECT_TRUE(h.eventually([&] { return all_equal(h, 3); }, 30s));
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(i);
    auto conn = h.device(i).db->lock();
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM item_image WHERE length(data) = 1048577"), 1);
    EXPECT_EQ(sync::engine::count_missing_images(*conn), 0);
  }
  // Five chunks to each, from A or from a peer that already had them.
  EXPECT_GE(sealed_log(h, 0).sent_of("BlobChunk") + sealed_log(h, 1).sent_of("BlobChunk") +
                sealed_log(h, 2).sent_of("BlobChunk"),
            10u);

  // LAN seats on every device, with each peer's loopback advert stored (a loopback listener is not
  // in the advertised private addresses); then the relay falls silent and the devices restart.
  h.relay().control({{"cmd", "session_fault"}, {"drop_every", 0}});
  lan_on = true;
  for (size_t i = 0; i < 3; ++i) {
    h.stop(i);
    for (size_t j = 0; j < 3; ++j)
      if (j != i) LoopbackLan::store_advert(h, i, j);
  }
  h.relay().fault({{"silent", true}});
  // The lower device id dials: started from the highest, each one's seat open ("connecting" comes
  // after it) before the next starts, every first dial finds its peer listening, and none falls
  // into a back-off of 15 s.
  for (size_t i = 3; i-- > 0;) {
    h.start(i);
    ASSERT_TRUE(h.eventually([&] { return h.status(i).state == "connecting"; })) << lan_report(h);
  }
  ASSERT_TRUE(h.eventually([&] { return h.status(0).lan_peers >= 2 && h.status(1).lan_peers >= 2; }, 45s))
      << lan_report(h);

  // A second picture and more edits travel over the LAN links only.
  const size_t chunks_before = sealed_log(h, 0).sent_of("BlobChunk");
  const Bytes second = picture_of(kPictureBytes, 13, 1);
  add_picture(h, 0, pictured, second);
  capture_notes(h, 1, 2, "lan b");
  capture_notes(h, 2, 2, "lan c");
  EXPECT_TRUE(h.eventually([&] { return all_equal(h, 3); }, 30s))
      << h.status(0).lan_peers << " " << h.status(0).lan_warning.value_or("");
  EXPECT_EQ(count(h, 2, "SELECT COUNT(*) FROM item_image WHERE length(data) = 1048577"), 2);
  EXPECT_EQ(sealed_log(h, 0).sent_of("BlobChunk"), chunks_before);  // nothing of it went to the relay

  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto conn = h.device(i).db->lock();
    EXPECT_NO_THROW(sync::boot::strict_battery(*conn));
    EXPECT_EQ(sync::engine::count_missing_images(*conn), 0);
    EXPECT_FALSE(boot_files_left(h, i));
  }
}

// A device whose space lacks a picture's bytes does not offer a snapshot of it: the joiner keeps
// asking and gets nothing until the bytes are back.
TEST(SyncStack, ASourceMissingAPictureOffersNoSnapshotUntilTheBytesAreBack) {
  SessionHarness h({.devices = 2, .joining = {1}});
  let_relay_read_frames(h);
  const Bytes picture = picture_of(300'000, 5, 9);
  std::string image;
  {
    auto conn = h.device(0).db->lock();
    auto clock = h.device(0).clock->lock();
    image = images::add(*conn, *clock, notes::capture_note(*conn, *clock, "带图"), picture, "image/png").id;
    exec(*conn, "CREATE TEMP TABLE kept_image AS SELECT * FROM item_image");
    without_triggers(*conn, [&] { exec(*conn, "DELETE FROM item_image"); });
  }
  h.start(0);
  ASSERT_TRUE(h.online(0));
  h.start(1);
  // boot_wait is 1 s: the joiner asks again after each silent second.
  ASSERT_TRUE(h.eventually([&] { return sealed_log(h, 1).sent_of("Boot") >= 3; }, 10s));
  EXPECT_EQ(sealed_log(h, 0).sent_of("Boot"), 0u);
  EXPECT_FALSE(meta(h, 1, "bootstrapped_at"));
  EXPECT_EQ(h.status(1).state, "booting");
  EXPECT_FALSE(h.status(0).error) << *h.status(0).error;

  {
    auto conn = h.device(0).db->lock();
    without_triggers(*conn, [&] { exec(*conn, "INSERT INTO item_image SELECT * FROM temp.kept_image"); });
  }
  ASSERT_TRUE(h.eventually([&] { return meta(h, 1, "bootstrapped_at").has_value(); }, 15s))
      << h.status(1).error.value_or("");
  EXPECT_TRUE(h.eventually([&] { return all_equal(h, 2); }, 10s));
  auto conn = h.device(1).db->lock();
  EXPECT_EQ(query_int(*conn, "SELECT length(data) FROM item_image WHERE id = '" + image + "'"), 300'000);
  EXPECT_EQ(sync::engine::count_missing_images(*conn), 0);
}

// The relay acknowledges a frame it then loses, and nothing follows it: the next Hello round shows
// how far each side has got, and the missing op comes again in the same session.
TEST(SyncStack, ALostLastFrameComesAgainAfterTheNextHelloRound) {
  SessionHarness h({.devices = 2});
  let_relay_read_frames(h);
  h.start(0);
  h.start(1);
  ASSERT_TRUE(h.online(0) && h.online(1));
  ASSERT_TRUE(h.eventually([&] { return h.status(0).peers_online == 1 && h.status(1).peers_online == 1; }));
  h.relay().control({{"cmd", "session_fault"}, {"drop_every", 1}, {"drop_kind", "Ops"}, {"drop_to", h.id(1)}});
  capture_notes(h, 0, 1, "lost on the way");
  ASSERT_TRUE(h.eventually([&] { return !sealed_log(h, 1).dropped.empty(); }));
  h.relay().control({{"cmd", "session_fault"}, {"drop_every", 0}});
  EXPECT_TRUE(h.eventually([&] { return count(h, 1, "SELECT COUNT(*) FROM items") == 1; }, 5s));
  // Either side may start the catch-up: B asking after A's Hello, or A serving after B's.
  EXPECT_TRUE(h.eventually([&] { return sealed_log(h, 0).sent_of("Ops") >= 2; }));
  EXPECT_EQ(h.frames(1).size(), 1u);  // within the same session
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
  ASSERT_TRUE(h.eventually([&] { return all_equal(h, 3); }, 60s))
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
  EXPECT_TRUE(h.eventually([&] { return all_equal(h, 3); }, 30s));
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
  EXPECT_TRUE(h.eventually([&] { return all_equal(h, 3); }, 30s))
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
