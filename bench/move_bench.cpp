// Moving an item between spaces, against copying the same bytes into the target by hand:
//   move_item  one item with 20 pictures of 1 MiB each moved from one space to another as the move
//              command does it (prepare on the source and the record of the move in flight, the copy
//              and its operations written into the target, the source deleted after its fingerprint
//              is checked again, its freed pages zeroed); the reference inserts the same 20 MiB into a
//              plain table of the target file, one INSERT per picture, in one transaction.
#include <fmt/format.h>

#include <stdexcept>

#include "oplog/clock.h"
#include "base/db.h"
#include "move/move_item.h"
#include "ratio.h"
#include "oplog/recorders.h"
#include "notebook/repo.h"
#include "scratch_dir.h"
#include "base/sql.h"
#include "base/util/ulid.h"

namespace {

constexpr int kPictures = 20;
constexpr size_t kPictureBytes = 1 << 20;
constexpr int kMoveRounds = 5;

using qv::bench::ScratchDir;

qv::Conn open_space(const ScratchDir& dir, const char* name) {
  qv::Conn conn = qv::db::open(dir.file(name));
  qv::exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {qv::ulid::mint()});
  return conn;
}

qv::Bytes picture_bytes(int n) {
  qv::Bytes data(kPictureBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 31 + n) & 0xFF);
  return data;
}

// An inbox idea with kPictures pictures, recorded as this device's own adds; returns its id.
std::string seed_item(const qv::Conn& conn, qv::clock::Clock& clock) {
  std::string id = qv::ulid::mint();
  qv::Transaction tx(conn);
  qv::exec(conn,
           "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) VALUES "
           "(?1, '见图1', 'inbox', '2026-09-01T08:00:00.000Z', '2026-09-01T08:00:00.000Z', 'inbox', "
           "(SELECT value FROM sync_meta WHERE key = 'device_id'))",
           {id});
  for (int seq = 1; seq <= kPictures; ++seq) {
    std::string image_id = qv::ulid::mint();
    qv::repo::insert_image_row(conn, image_id, id, seq, picture_bytes(seq), "image/png");
    qv::oplog::record_image_add(conn, clock, image_id);
  }
  qv::exec(conn, "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, ?2)", {id, kPictures});
  tx.commit();
  return id;
}

void BM_move_item(benchmark::State& state) {
  ScratchDir dir;
  qv::Conn source = open_space(dir, "source.sqlite3");
  qv::Conn target = open_space(dir, "target.sqlite3");
  qv::clock::Clock source_clock = qv::clock::Clock::load(source);
  qv::clock::Clock target_clock = qv::clock::Clock::load(target);
  qv::exec(target, "CREATE TABLE plain_copy (id TEXT PRIMARY KEY, data BLOB NOT NULL)");
  std::vector<qv::Bytes> pictures;
  for (int seq = 1; seq <= kPictures; ++seq) pictures.push_back(picture_bytes(seq));

  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    for (int round = 0; round < kMoveRounds; ++round) {
      std::string id = seed_item(source, source_clock);
      timer.subject([&] {
        qv::move_item::PrepareResult prepared = qv::move_item::prepare_move(source, id);
        const auto& package = std::get<qv::move_item::MovePackage>(prepared);
        const qv::move_item::InFlight in_flight = qv::move_item::record_move_in_flight(source, package, "target");
        qv::move_item::write_into_target(target, target_clock, package, in_flight);
        auto finished = qv::move_item::finish_on_source(source, source_clock, package);
        if (!std::holds_alternative<qv::move_item::Deleted>(finished)) throw std::runtime_error("move kept the source");
      });
      timer.reference([&] {
        qv::Transaction tx(target);
        qv::Stmt insert(target, "INSERT INTO plain_copy (id, data) VALUES (?1, ?2)");
        for (const qv::Bytes& data : pictures) {
          insert.bind({qv::ulid::mint(), data});
          insert.step();
          insert.reset();
        }
        tx.commit();
      });
    }
  }
  timer.report(state);
}
BENCHMARK(BM_move_item)->Name("move_item")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
