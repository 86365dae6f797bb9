// Property: devices that receive the same operations in any order that keeps each origin's order end
// with the same notebook tables. One device ("the writer") authors the texts, so it also corrects
// picture references and passes its corrections on like any other edit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include "oplog/clock.h"
#include "base/db.h"
#include "oplog/remote_op.h"
#include "replay/replay.h"
#include "replay/replay_images.h"
#include "base/sql.h"

#include "util/notebook_dump.h"
#include "util/field_set.h"
#include "util/temp_dir.h"
#include "base/util/sha256.h"
#include "base/util/text.h"

namespace qv::replay {
namespace {

using nlohmann::json;
using Kind = ApplyOutcome::Kind;

const Bytes kPicture = {0x89, 'P', 'N', 'G', 9, 9};

// Ids from a counter: canonical 26-character texts, distinct per kind and number.
std::string make_id(char kind, int n) {
  std::string id = fmt::format("01K{:c}{:022}", kind, n);
  return id;
}

struct Stream {
  std::string origin;
  std::vector<RemoteOp> ops;
};

// Generates the origins' streams. Creates come first in every stream, so no origin can wait on
// another forever; every other op may name any origin's entities and waits for them when needed.
class Generator {
 public:
  Generator(uint32_t seed, int origins) : rng_(seed) {
    for (int o = 0; o < origins; ++o) streams_.push_back({make_id('D', o), {}});
    walls_.assign(origins, 0x190000000000ull);
    seqs_.assign(origins, 0);
    for (int i = 0; i < 2; ++i) items_.push_back(make_id('A', i));
    for (int o = 1; o < origins; ++o) {
      items_.push_back(make_id('A', 10 + o));
      topics_.push_back(make_id('B', o));
    }
    column_ = make_id('C', 1);
  }

  std::vector<Stream> run(int ops_per_origin) {
    // The writer (origin 0) creates two items; the others one item and one topic each; origin 1 a column.
    for (int i = 0; i < 2; ++i) emit(0, "item", items_[i], "create", item_create("图1 图2 见「图3」"));
    for (size_t o = 1; o < streams_.size(); ++o) {
      emit(o, "item", items_[1 + o], "create", item_create("x"));
      emit(o, "topic", topics_[o - 1], "create", {{"title", "t"}, {"created_at", "2026-09-01T08:00:00.000Z"}});
    }
    emit(1, "board_column", column_, "create",
         {{"title", "C"}, {"kind", "task"}, {"system", false}, {"position", "a6"},
          {"created_at", "2026-09-01T08:00:00.000Z"}});
    for (int round = 0; round < ops_per_origin; ++round) {
      std::uniform_int_distribution<size_t> pick_origin(0, streams_.size() - 1);
      size_t o = pick_origin(rng_);
      if (o == 0)
        writer_op(round);
      else
        random_op(o, round);
    }
    return streams_;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T>
  const T& any(const std::vector<T>& v) { return v[pick(v.size())]; }

  static json item_create(const std::string& content) {
    return {{"content", content}, {"created_at", "2026-09-01T08:00:00.000Z"}, {"stage", "todo"},
            {"born_stage", "todo"}, {"position", "a0"}, {"priority", nullptr}, {"due_on", nullptr}};
  }
  static json set(const char* field, json value) { return test::set(field, value); }

  const RemoteOp& emit(size_t o, std::string entity, std::string id, std::string kind, json payload) {
    walls_[o] += 1 + pick(3);  // origins interleave their stamps
    streams_[o].ops.push_back(RemoteOp{make_id('P', static_cast<int>(++op_count_)),
                                       clock::Hlc{streams_[o].origin, walls_[o], 0}.encode(), std::move(entity),
                                       std::move(id), std::move(kind), std::move(payload), ++seqs_[o]});
    return streams_[o].ops.back();
  }

  // The writer's ops touch only its own items, so its stream never waits on another origin.
  void writer_op(int round) {
    const std::string& item = items_[pick(2)];
    switch (pick(4)) {
      case 0:
      case 1: emit(0, "item", item, "set_field", set("content", fmt::format("v{} 图1 图2 图3", round))); break;
      case 2: emit(0, "item", item, "set_field", set("priority", json(1 + pick(3)))); break;
      case 3: add_image(0, item); break;
    }
  }

  void add_image(size_t o, const std::string& item) {
    std::string image = make_id('I', static_cast<int>(++image_count_));
    emit(o, "image", image, "image_add",
         {{"item_id", item}, {"seq", 1 + pick(3)}, {"mime", "image/png"}, {"bytes", kPicture.size()},
          {"sha256", util::sha256_hex(kPicture)}});
    own_images_[o].push_back({image, item});
  }

  void random_op(size_t o, int round) {
    const std::string& item = any(items_);
    const std::string& topic = any(topics_);
    switch (pick(12)) {
      case 0: emit(o, "item", item, "set_field", set("priority", pick(2) ? json(1 + pick(3)) : json(nullptr))); break;
      case 1: emit(o, "item", item, "set_field", set("position", any(std::vector<std::string>{"a0", "a1", "a0V", "Zz"}))); break;
      case 2: emit(o, "item", item, "set_field", set("stage", any(std::vector<std::string>{"todo", "doing", column_}))); break;
      case 3: emit(o, "topic", topic, "set_field", set(pick(2) ? "title" : "color", fmt::format("t{}", round))); break;
      case 4:
      case 5: {
        const RemoteOp& add = emit(o, "link", item + ":" + topic, "link_add", {{"item_id", item}, {"topic_id", topic}});
        seen_adds_[{o, add.entity_id}].push_back(add.op_id);
        break;
      }
      case 6: {
        std::string link = item + ":" + topic;
        emit(o, "link", link, "link_remove", {{"item_id", item}, {"topic_id", topic}, {"observed", seen_adds_[{o, link}]}});
        break;
      }
      case 7:
        // Tombstones are rare, and the writer's items are only ever tombstoned by chance of 1 in 4.
        if (pick(6) == 0) {
          if (pick(2)) emit(o, "topic", topic, "tombstone", json::object());
          else if (item >= items_[2] || pick(4) == 0) emit(o, "item", item, "tombstone", json::object());
        }
        else emit(o, "board_column", pick(2) ? column_ : "doing", "set_field", set("title", fmt::format("c{}", round)));
        break;
      case 8: emit(o, "board_column", pick(2) ? column_ : "doing", "tombstone", json::object()); break;
      case 9:
      case 10: add_image(o, item); break;
      case 11:
        if (!own_images_[o].empty()) {
          auto [image, host] = any(own_images_[o]);
          emit(o, "image", image, "image_tombstone", {{"item_id", host}});
        } else {
          emit(o, "comment", make_id('M', static_cast<int>(++op_count_)), "create",
               {{"item_id", item}, {"content", "c"}, {"created_at", "2026-09-01T08:00:00.000Z"}, {"born_device", nullptr}});
        }
        break;
    }
  }

  std::mt19937 rng_;
  std::vector<Stream> streams_;
  std::vector<uint64_t> walls_;
  std::vector<int64_t> seqs_;
  std::vector<std::string> items_, topics_;
  std::string column_;
  size_t op_count_ = 0, image_count_ = 0;
  std::map<std::pair<size_t, std::string>, std::vector<std::string>> seen_adds_;
  std::map<size_t, std::vector<std::pair<std::string, std::string>>> own_images_;
};

// The notebook tables with the pictures (without their per-device created_at) and the op count.
std::string dump(const Conn& conn) {
  return test::dump_notebook(conn, {"SELECT id, item_id, seq, hex(data), mime FROM item_image ORDER BY id",
                                    "SELECT * FROM item_image_counter ORDER BY item_id", "SELECT COUNT(*) FROM oplog"});
}

// What the interleavings met, so a run that never reaches the interesting paths is noticed.
struct Seen {
  int waits = 0, renumbered = 0, rewrites = 0, superseded = 0, host_tombstoned = 0;
};
Seen seen;

class Replica {
 public:
  Replica(const std::filesystem::path& path, const std::optional<std::string>& device_id) : conn_(db::open(path)) {
    if (device_id) exec(conn_, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {*device_id});
    clock_.emplace(clock::Clock::load(conn_));
  }
  const Conn& conn() const { return conn_; }

  // Offers the next op of random origins until every stream is through, as the engine does: an origin
  // whose op waits on a dependency is held, and offered again after any other progress.
  void receive(const std::vector<const std::vector<RemoteOp>*>& streams, std::mt19937& rng) {
    std::vector<size_t> next(streams.size(), 0);
    std::set<size_t> held;
    for (;;) {
      std::vector<size_t> ready;
      for (size_t s = 0; s < streams.size(); ++s)
        if (next[s] < streams[s]->size() && !held.count(s)) ready.push_back(s);
      if (ready.empty()) {
        ASSERT_TRUE(held.empty()) << "every remaining origin waits on a dependency";
        break;
      }
      size_t s = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng)];
      const RemoteOp& op = (*streams[s])[next[s]];
      try {
        ApplyOutcome outcome = apply_remote_op(conn_, *clock_, op);
        ++next[s];
        held.clear();
        seen.renumbered += outcome.kind == Kind::Renumbered;
        seen.rewrites += outcome.text_rewritten;
        seen.superseded += outcome.kind == Kind::Superseded;
        seen.host_tombstoned += outcome.kind == Kind::HostTombstoned;
        if (op.kind == "image_add" && outcome.kind != Kind::HostTombstoned) pending_bytes_.push_back(op.entity_id);
      } catch (const OpError& e) {
        ASSERT_EQ(e.kind(), OpErrorKind::DependencyMissing) << e.what();
        held.insert(s);
        ++seen.waits;
      }
      // Bytes arrive some time after their add.
      if (!pending_bytes_.empty() && rng() % 3 == 0) deliver_one_bytes(rng);
    }
    while (!pending_bytes_.empty()) deliver_one_bytes(rng);
  }

  // The ops this device recorded itself (its text corrections), in their order.
  std::vector<RemoteOp> own_ops_after(int64_t seq) const {
    return query_rows(conn_,
                      "SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog WHERE origin = ?1 "
                      "AND origin_seq > ?2 ORDER BY origin_seq",
                      {clock_->device_id(), seq}, [](const Row& r) {
                        return RemoteOp{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), json::parse(r.text(5)),
                                        r.integer(6)};
                      });
  }

 private:
  void deliver_one_bytes(std::mt19937& rng) {
    size_t i = std::uniform_int_distribution<size_t>(0, pending_bytes_.size() - 1)(rng);
    apply_image_bytes(conn_, pending_bytes_[i], kPicture);
    pending_bytes_.erase(pending_bytes_.begin() + static_cast<long>(i));
  }

  Conn conn_;
  std::optional<clock::Clock> clock_;
  std::vector<std::string> pending_bytes_;
};

void check_convergence(int origins, uint32_t seed, int trials) {
  std::vector<Stream> streams = Generator(seed, origins).run(40);
  std::mt19937 rng(seed * 7919u + 1);
  for (int trial = 0; trial < trials; ++trial) {
    test::TempDir dir;
    // The writer already holds its own ops (they were local writes); it receives the others'.
    Replica writer(dir.file("writer.sqlite3"), streams[0].origin);
    writer.receive({&streams[0].ops}, rng);
    std::vector<const std::vector<RemoteOp>*> others;
    for (int o = 1; o < origins; ++o) others.push_back(&streams[o].ops);
    writer.receive(others, rng);
    // Its corrections follow its own stream, as any later local edit would.
    std::vector<RemoteOp> writer_stream = streams[0].ops;
    for (RemoteOp& op : writer.own_ops_after(static_cast<int64_t>(streams[0].ops.size()))) writer_stream.push_back(op);
    std::string expected = dump(writer.conn());
    for (int r = 0; r < 2; ++r) {
      Replica reader(dir.file(fmt::format("reader{}.sqlite3", r)), std::nullopt);
      std::vector<const std::vector<RemoteOp>*> all = others;
      all.push_back(&writer_stream);
      reader.receive(all, rng);
      ASSERT_EQ(dump(reader.conn()), expected) << "origins " << origins << " seed " << seed << " trial " << trial;
    }
  }
}

void expect_paths_reached() {
  EXPECT_GT(seen.waits, 0);
  EXPECT_GT(seen.renumbered, 0);
  EXPECT_GT(seen.rewrites, 0);
  EXPECT_GT(seen.superseded, 0);
  seen = {};
}

TEST(ReplayConvergence, TwoOrigins) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) check_convergence(2, seed, 3);
  expect_paths_reached();
}

TEST(ReplayConvergence, ThreeOrigins) {
  for (uint32_t seed : {11u, 12u, 13u, 14u}) check_convergence(3, seed, 3);
  expect_paths_reached();
}

}  // namespace
}  // namespace qv::replay
