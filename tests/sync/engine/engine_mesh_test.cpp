// Property: devices that edit their notebooks and paste pictures at random while their frames are
// reordered, dropped and duplicated end, after a quiet phase, with the same notebook tables, the
// same op logs and the same picture bytes, none missing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "notebook/board.h"
#include "notebook/comments.h"
#include "notebook/identity.h"
#include "notebook/images.h"
#include "notebook/missing_images.h"
#include "notebook/notes.h"
#include "notebook/task.h"
#include "spaces/spaces.h"
#include "base/util/sha256.h"
#include "syncconf/epoch_gate.h"
#include "util/engine_mesh.h"
#include "util/notebook_dump.h"
#include "util/temp_dir.h"

namespace qv::sync::engine {
namespace {

using test::EngineMesh;
using test::MeshNode;

// The notebook tables, the op log and the pictures (their rows, then their bytes' digests).
std::string dump(const Conn& conn) {
  // The op log is compared as an ordered list of op ids, and ORDER BY removes the arrival order,
  // which differs between nodes. Pictures add their row data and length.
  std::string out = test::dump_notebook(conn, {"SELECT op_id FROM oplog ORDER BY op_id",
                                               "SELECT id, item_id, seq, mime, length(data) FROM item_image ORDER BY id"});
  // Digests tell apart two pictures of equal length, which length(data) above cannot, and keep a
  // failure message readable.
  for (const std::string& sha : query_rows(conn, "SELECT data FROM item_image ORDER BY id", {},
                                           [](const Row& r) { return util::sha256_hex(r.blob(0)); }))
    out += sha + "\n";
  return out;
}

// A picture of up to three chunks, its bytes drawn from rng.
void paste_picture(MeshNode& node, const std::string& item, std::mt19937& rng) {
  Bytes data(std::uniform_int_distribution<size_t>(1, 3 * 262144 + 7)(rng));
  const uint8_t seed = static_cast<uint8_t>(rng());
  // i * 31 repeats every 256 bytes and i >> 8 shifts each following block by one, so the pattern
  // comes round only after 65536 bytes. With seed 0, byte 0 is 0 and byte 256 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  try {
    images::add(node.conn, *node.clock, item, data, "image/png");
  } catch (const Error&) {
  }
}

// The SQL needs an ORDER BY, or the same draw could pick another row on a rerun. An empty result
// uses up no random number.
std::optional<std::string> any_id(const Conn& conn, const char* sql, std::mt19937& rng) {
  std::vector<std::string> ids = query_rows(conn, sql, {}, [](const Row& r) { return r.text(0); });
  if (ids.empty()) return std::nullopt;
  return ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)];
}

// One random edit through the notebook's own operations. Refusals (a row gone meanwhile) are fine.
void random_edit(MeshNode& node, std::mt19937& rng, int round) {
  const Conn& c = node.conn;
  clock::Clock& k = *node.clock;
  const transport::ColumnGateState gate{};
  // The candidates come from this node's own tables, so they may name rows another node has
  // already changed or deleted.
  auto item = any_id(c, "SELECT id FROM items WHERE archived_at IS NULL ORDER BY id", rng);
  auto topic = any_id(c, "SELECT id FROM topics ORDER BY id", rng);
  auto column = any_id(c, "SELECT id FROM board_column WHERE tombstoned_at IS NULL AND system = 0 ORDER BY id", rng);
  // Round number and the tail of the device id mark who wrote a text and when, so that conflicting
  // edits differ visibly in a dump.
  std::string text = fmt::format("r{} {}", round, node.id.substr(20));
  try {
    // Thirteen equally likely edits; one that lacks its row does nothing and the round goes on.
    switch (std::uniform_int_distribution<int>(0, 12)(rng)) {
      case 0: notes::capture_note(c, k, "idea " + text); break;
      case 1: if (item) notes::edit_note(c, k, *item, "edit " + text); break;
      case 2: notes::create_topic(c, k, "topic " + text); break;
      case 3: if (item && topic) notes::file_note_to_topic(c, k, *item, *topic, std::nullopt); break;
      case 4: task::create_task(c, k, "task " + text, std::nullopt, 2, topic); break;
      // Priorities cycle through 1 to 3; round 5 gives 3.
      case 5: if (item) task::set_task_priority(c, k, *item, 1 + round % 3); break;
      case 6: if (item) task::rename_task(c, k, *item, "renamed " + text); break;
      case 7: board::create_column(c, k, "col " + text, gate); break;
      case 8: if (column) board::rename_column(c, k, *column, "col' " + text, gate); break;
      case 9: if (item) comments::add_item_comment(c, k, *item, "comment " + text); break;
      case 10: identity::set_device_alias(c, k, node.id, "alias " + text); break;
      case 11: spaces::set_space_name(c, k, "space " + text); break;
      case 12: if (item) paste_picture(node, *item, rng); break;
    }
  } catch (const Error&) {
  }
}

struct Outcome {
  test::MeshStats stats;
};

// Runs one random schedule: each round edits one node, reports the write to the mesh and delivers
// for a random while. After a quiet phase the nodes must agree and none may have work left over.
Outcome check_convergence(uint32_t seed, int edits) {
  test::TempDir dir;
  EngineMesh mesh(3, dir.path(), seed);
  // The edits draw from a generator of their own, seeded differently from the mesh (seed 1 gives
  // 38), and a failing seed can be run again.
  std::mt19937 rng(seed * 31u + 7u);
  mesh.drop_rate = 0.1;
  mesh.duplicate_rate = 0.1;
  mesh.window = 4;
  mesh.hello_all();
  for (int round = 0; round < edits; ++round) {
    size_t i = std::uniform_int_distribution<size_t>(0, mesh.size() - 1)(rng);
    random_edit(mesh.node(i), rng, round);
    // The edit went straight to the node's connection, so the mesh is told which node wrote, even
    // if the edit was refused.
    mesh.after_local_write(i);
    if (round % 13 == 6) {  // two devices paste into the same item at once
      // With three nodes, i + 1 modulo the size is always a different device.
      const size_t j = (i + 1) % mesh.size();
      auto item = any_id(mesh.node(i).conn, "SELECT id FROM items WHERE archived_at IS NULL ORDER BY id", rng);
      // Node j may not have received the item yet; the clash needs the row on both sides.
      if (item && query_exists(mesh.node(j).conn, "SELECT 1 FROM items WHERE id = ?1", {*item})) {
        // Both pastes happen before either write is announced and with no run between them, so
        // neither device knows of the other's picture.
        paste_picture(mesh.node(i), *item, rng);
        paste_picture(mesh.node(j), *item, rng);
        mesh.after_local_write(i);
        mesh.after_local_write(j);
      }
    }
    // A draw of 0 adds no delivery here, which lets several edits pile up before frames move.
    mesh.run(std::uniform_int_distribution<uint64_t>(0, 6)(rng));
    if (round % 7 == 0) mesh.hello_all();
    if (round % 11 == 0) mesh.tick_all();
  }
  mesh.quiet(16);  // long enough for every source that failed a pull to rest
  std::string trace;
  for (const std::string& line : mesh.schedule_log()) trace += line + "\n";
  // Node 0 is the yardstick: if each other node equals it, they all equal one another.
  const std::string expected = dump(mesh.node(0).conn);
  for (size_t i = 1; i < mesh.size(); ++i)
    EXPECT_EQ(dump(mesh.node(i).conn), expected) << "seed " << seed << " node " << i << "\n" << trace.substr(0, 4000);
  for (size_t i = 0; i < mesh.size(); ++i) {
    // Equal dumps are not enough, because nodes that all lack the same picture would match too.
    // The engine's waiting lists must therefore be empty as well.
    const SyncEngine& engine = mesh.node(i).engine;
    EXPECT_TRUE(engine.frozen.empty()) << "seed " << seed;
    EXPECT_TRUE(engine.quarantined.empty()) << "seed " << seed;
    EXPECT_TRUE(engine.slots.empty()) << "seed " << seed << ": ops still waiting";
    EXPECT_TRUE(engine.missing_images.empty() && engine.pulls.empty()) << "seed " << seed << ": pictures still due";
    // Counts from the database, independently of the list the engine keeps in memory.
    EXPECT_EQ(count_missing_images(mesh.node(i).conn), 0) << "seed " << seed;
  }
  // The streamed message is evaluated only when the expectation fails, so front() is not reached
  // on an empty list.
  EXPECT_TRUE(mesh.stats().errors.empty()) << "seed " << seed << ": " << mesh.stats().errors.front();
  return {mesh.stats()};
}

// Counters are summed over the seeds, because a single schedule need not drop a frame or open a
// gap. Without the final checks a run that met no trouble would pass and prove little.
void check_seeds(const std::vector<uint32_t>& seeds, int edits) {
  test::MeshStats total;
  for (uint32_t seed : seeds) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    test::MeshStats s = check_convergence(seed, edits).stats;
    total.dropped += s.dropped;
    total.duplicated += s.duplicated;
    total.gap_wants += s.gap_wants;
    total.catchups += s.catchups;
    total.chunks += s.chunks;
  }
  // The runs must have met the paths they are meant to exercise.
  EXPECT_GT(total.dropped, 0u);
  EXPECT_GT(total.duplicated, 0u);
  EXPECT_GT(total.gap_wants, 0u);
  EXPECT_GT(total.catchups, 0u);
  EXPECT_GT(total.chunks, 0u);
}

// Three seeds of 120 rounds; the simultaneous paste comes up for nine rounds of each (6, 19, up to
// 110).
TEST(EngineMesh, ThreeDevicesConverge) { check_seeds({1, 2, 3}, 120); }

// Ten seeds of 400 rounds, under a suite name of its own that a test filter can select or leave
// out.
TEST(EngineMeshLong, ManySeedsConverge) { check_seeds({11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 400); }

}  // namespace
}  // namespace qv::sync::engine
