// Moving an item between spaces, against copying the same bytes into the target by hand:
//   move_item  one item with 20 pictures of 1 MiB each moved from one space to another as the move
//              command does it (prepare on the source and the record of the move in flight, the copy
//              and its operations written into the target, the source deleted after its fingerprint
//              is checked again, its freed pages zeroed); the reference inserts the same 20 MiB into a
//              plain table of the target file, one INSERT per picture, in one transaction.
// Beside the ratio: the subject's time, the bytes it reads and writes and the page faults it takes, by
// step and for the reference ("reference_*"), and what any move
// must do beyond the reference, each done bare in the same run on the same files:
//   floor_read_s    reading the 20 pictures of an item once and hashing them (SHA-256);
//   floor_delete_s  deleting them from the source in one transaction with secure deletion (the
//                   freed pages zeroed in the WAL, then checkpointed into the file).
// floor_ratio = (reference + floor_read + floor_delete) / reference: the subject's lower bound.
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "oplog/clock.h"
#include "base/db.h"
#include "move/move_item.h"
#include "ratio.h"
#include "oplog/recorders.h"
#include "notebook/repo.h"
#include "scratch_dir.h"
#include "base/sql.h"
#include "base/util/sha256.h"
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

// Time, I/O and page faults by step; I/O as bytes through read and write calls (/proc/self/io), page
// cache included; faults as getrusage counts them (a fault costs some 10 us on a virtual machine).
class StepSplit {
 public:
  template <class F>
  void step(const std::string& name, F&& f) {
    const Io before = io_now();
    Figures& figures = steps_[name];
    figures.seconds += qv::bench::seconds_of(f);
    const Io after = io_now();
    figures.read_mib += static_cast<double>(after.rchar - before.rchar) / (1 << 20);
    figures.written_mib += static_cast<double>(after.wchar - before.wchar) / (1 << 20);
    figures.faults += static_cast<double>(after.faults - before.faults);
  }
  void report(benchmark::State& state) const {
    for (const auto& [name, figures] : steps_) {
      state.counters[name + "_s"] = figures.seconds;
      state.counters[name + "_read_MiB"] = figures.read_mib;
      state.counters[name + "_written_MiB"] = figures.written_mib;
      state.counters[name + "_faults"] = figures.faults;
    }
  }

 private:
  struct Io {
    uint64_t rchar = 0, wchar = 0, faults = 0;
  };
  struct Figures {
    double seconds = 0, read_mib = 0, written_mib = 0, faults = 0;
  };
  static Io io_now() {
    Io io;
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
      if (key == "rchar:") io.rchar = value;
      if (key == "wchar:") io.wchar = value;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    io.faults = static_cast<uint64_t>(usage.ru_minflt + usage.ru_majflt);
    return io;
  }
  std::map<std::string, Figures> steps_;
};

// The work of a move beyond the reference, done bare: the pictures in a plain table of the source,
// read and hashed once, then deleted in one transaction (secure deletion is on for every space).
struct Floor {
  double read_s = 0, delete_s = 0;

  void measure(const qv::Conn& source, const std::vector<qv::Bytes>& pictures) {
    {
      qv::Transaction tx(source);
      for (const qv::Bytes& data : pictures)
        qv::exec(source, "INSERT INTO floor_copy (id, data) VALUES (?1, ?2)", {qv::ulid::mint(), data});
      tx.commit();
    }
    read_s += qv::bench::seconds_of([&] {
      qv::Stmt select(source, "SELECT data FROM floor_copy");
      while (select.step()) benchmark::DoNotOptimize(qv::util::sha256(select.row().blob(0)));
    });
    delete_s += qv::bench::seconds_of([&] {
      qv::Transaction tx(source);
      qv::exec(source, "DELETE FROM floor_copy");
      tx.commit();
    });
  }
};

// glibc serves a block above its mmap threshold with fresh pages, faulted in one by one, and raises
// the threshold the first time such a block is freed; a program that has run for a while has done
// so. Done here first, both sides measure their database work rather than which of them happened to
// free a large block before the other allocated one.
void settle_allocator() {
  void* block = std::malloc(size_t{4} << 20);
  benchmark::DoNotOptimize(block);
  std::free(block);
}

void BM_move_item(benchmark::State& state) {
  settle_allocator();
  ScratchDir dir;
  qv::Conn source = open_space(dir, "source.sqlite3");
  qv::Conn target = open_space(dir, "target.sqlite3");
  qv::clock::Clock source_clock = qv::clock::Clock::load(source);
  qv::clock::Clock target_clock = qv::clock::Clock::load(target);
  qv::exec(target, "CREATE TABLE plain_copy (id TEXT PRIMARY KEY, data BLOB NOT NULL)");
  qv::exec(source, "CREATE TABLE floor_copy (id TEXT PRIMARY KEY, data BLOB NOT NULL)");
  std::vector<qv::Bytes> pictures;
  for (int seq = 1; seq <= kPictures; ++seq) pictures.push_back(picture_bytes(seq));

  qv::bench::RatioTimer timer;
  StepSplit split;
  Floor floor;
  double reference_s = 0;
  for (auto _ : state) {
    for (int round = 0; round < kMoveRounds; ++round) {
      std::string id = seed_item(source, source_clock);
      timer.subject([&] {
        std::optional<qv::move_item::PrepareResult> prepared;
        split.step("prepare", [&] { prepared = qv::move_item::prepare_move(source, id); });
        const auto& package = std::get<qv::move_item::MovePackage>(*prepared);
        std::optional<qv::move_item::InFlight> in_flight;
        split.step("in_flight", [&] { in_flight = qv::move_item::record_move_in_flight(source, package, "target"); });
        split.step("target", [&] { qv::move_item::write_into_target(target, target_clock, package, *in_flight); });
        std::optional<qv::move_item::FinishResult> finished;
        split.step("finish", [&] { finished = qv::move_item::finish_on_source(source, source_clock, package); });
        if (!std::holds_alternative<qv::move_item::Deleted>(*finished)) throw std::runtime_error("move kept the source");
      });
      auto reference = [&] {
        qv::Transaction tx(target);
        qv::Stmt insert(target, "INSERT INTO plain_copy (id, data) VALUES (?1, ?2)");
        for (const qv::Bytes& data : pictures) {
          insert.bind({qv::ulid::mint(), data});
          insert.step();
          insert.reset();
        }
        tx.commit();
      };
      split.step("reference", [&] { reference_s += qv::bench::seconds_of([&] { timer.reference(reference); }); });
      floor.measure(source, pictures);
    }
  }
  timer.report(state);
  split.report(state);
  state.counters["floor_read_s"] = floor.read_s;
  state.counters["floor_delete_s"] = floor.delete_s;
  state.counters["floor_ratio"] = (reference_s + floor.read_s + floor.delete_s) / reference_s;
}
BENCHMARK(BM_move_item)->Name("move_item")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
