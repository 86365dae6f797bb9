// Bootstrapping a device from a snapshot, against copying the same tables by hand:
//   bootstrap_100k  the snapshot of the cached 100k-item space (cached_space.h) streamed as one
//                   Offer and its chunks through memory (each message CBOR-encoded and decoded, as
//                   the session carries it) into a receiver's verified file, then import_snapshot
//                   of that file into a fresh joining space: pre-checks, audits of both databases, the nine
//                   copies, the rebuilt profiles and columns, the audits of the result,
//                   integrity_check, seal and commit. The reference runs the nine INSERT ... SELECT
//                   copies alone, from the file attached the same way, into another fresh joining
//                   space in one transaction.
// Counters: stream_s and stream_mib_s (the Offer and Chunk legs), the import's split (pre_audits_s, copies_s, post_audits_s, integrity_s, commit_s), the
// lock holds (db_clock_hold_s: the import holds "db" then "clock" for the whole call; snapshot_db_hold_s:
// make_snapshot holds "db"), and make_snapshot's split (snap_battery_s, snap_vacuum_s, snap_keys_s,
// snap_strip_s, snap_hash_s).
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "base/db.h"
#include "base/sql.h"
#include "cached_space.h"
#include "notebook/board.h"
#include "oplog/cbor.h"
#include "oplog/clock.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "sync/boot/boot_import.h"
#include "sync/boot/boot_snapshot.h"
#include "sync/codec/boot_msg.h"

namespace {

using qv::bench::ScratchDir;
namespace boot = qv::sync::boot;

// The nine copies of the import, the same statements, no audit around them.
void copy_by_hand(const qv::Conn& conn, const std::string& uri) {
  qv::exec(conn, "ATTACH DATABASE ?1 AS boot", {uri});
  {
    qv::Transaction tx(conn, qv::Transaction::Mode::Deferred);
    qv::exec(conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
    const std::string builtins = qv::board::builtin_column_ids_sql();
    for (const std::string& sql : {
             std::string("INSERT INTO topics (id, title, created_at, updated_at, color, position, kind) SELECT id, "
                         "title, created_at, updated_at, color, position, kind FROM boot.topics"),
             fmt::format("INSERT INTO board_column (id, title, kind, system, position, created_at, tombstoned_at) "
                         "SELECT id, title, kind, system, position, created_at, tombstoned_at FROM boot.board_column "
                         "WHERE id NOT IN {}",
                         builtins),
             std::string("INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, due_on, priority, "
                         "position, sealed_at, born_stage, done_at, born_device) SELECT id, content, stage, created_at, "
                         "updated_at, archived_at, due_on, priority, position, sealed_at, born_stage, done_at, "
                         "born_device FROM boot.items"),
             std::string("INSERT INTO item_topic (item_id, topic_id) SELECT item_id, topic_id FROM boot.item_topic"),
             std::string("INSERT INTO item_image (id, item_id, seq, data, mime, created_at) SELECT id, item_id, seq, "
                         "data, mime, created_at FROM boot.item_image"),
             std::string("INSERT INTO item_comment (id, item_id, content, created_at, born_device) SELECT id, item_id, "
                         "content, created_at, born_device FROM boot.item_comment"),
             std::string("INSERT INTO item_image_counter (item_id, last_seq) SELECT item_id, last_seq FROM "
                         "boot.item_image_counter WHERE true ON CONFLICT(item_id) DO UPDATE SET last_seq = "
                         "max(last_seq, excluded.last_seq)"),
             std::string("INSERT INTO item_revisions (item_id, content, archived_at) SELECT item_id, content, "
                         "archived_at FROM boot.item_revisions ORDER BY revision_id"),
             std::string("INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) SELECT op_id, "
                         "hlc, entity, entity_id, kind, payload, origin_seq FROM boot.oplog"),
         })
      qv::exec(conn, sql);
    qv::exec(conn, "DELETE FROM sync_replay_active");
    tx.commit();
  }
  qv::exec(conn, "DETACH DATABASE boot");
}

// The sender's messages, each encoded and decoded as on the wire, into a receiver in dir; the
// path of the verified file.
std::filesystem::path stream_snapshot(const boot::BootSnapshot& snap, const std::filesystem::path& dir) {
  const std::string source = "01J0SOURCEDEVICE0000000000";
  boot::BootSender sender = boot::open_sender(snap);
  std::optional<boot::BootReceiver> receiver;
  std::vector<uint8_t> wire;
  while (std::optional<boot::BootMsg> msg = boot::next_boot_msg(sender)) {
    wire.clear();
    boot::encode_boot_msg(*msg, wire);
    qv::cbor::Decoder d(wire);
    boot::BootMsg got = boot::decode_boot_msg(d);
    if (const auto* offer = std::get_if<boot::BootMsg::Offer>(&got.kind)) {
      receiver.emplace(boot::start_receive(dir, source, offer->transfer, offer->bytes, offer->sha256));
    } else if (const auto* chunk = std::get_if<boot::BootMsg::Chunk>(&got.kind)) {
      boot::accept_chunk(*receiver, source, chunk->transfer, chunk->idx, chunk->last, chunk->data);
    }
  }
  if (!receiver || !receiver->complete()) throw std::runtime_error("snapshot stream did not complete");
  return receiver->path();
}

using qv::bench::seconds_of;

void BM_bootstrap_100k(benchmark::State& state) {
  ScratchDir dir;
  const std::filesystem::path source_file = dir.file("source.sqlite3");
  std::filesystem::copy_file(qv::bench::cached_space_100k(), source_file);
  qv::Conn source = qv::db::open(source_file);
  boot::SnapshotTimings snap_split;
  boot::BootSnapshot snap;
  const double snapshot_s =
      seconds_of([&] { snap = boot::make_snapshot(source, dir.file(".boot"), {.timings = &snap_split}); });
  const std::string uri = boot::snapshot_uri(snap.path);

  qv::bench::RatioTimer timer;
  boot::BootImportTimings split;
  double hold = 0, stream = 0;
  int round = 0;
  const std::filesystem::path recv_dir = dir.file("recv");
  std::filesystem::create_directories(recv_dir);
  for (auto _ : state) {
    ++round;
    qv::Conn joiner = qv::db::open(dir.file(fmt::format("joiner{}.sqlite3", round).c_str()));
    qv::clock::Clock clock = qv::clock::Clock::load(joiner);
    qv::Conn plain = qv::db::open(dir.file(fmt::format("plain{}.sqlite3", round).c_str()));
    qv::clock::Clock::load(plain);
    timer.subject([&] {
      std::filesystem::path received;
      stream += seconds_of([&] { received = stream_snapshot(snap, recv_dir); });
      hold += seconds_of([&] {
        const boot::BootImportOutcome out = boot::import_snapshot(joiner, clock, received, {.timings = &split});
        if (out.kind != boot::BootImportOutcome::Kind::Imported) throw std::runtime_error(out.text);
      });
      std::filesystem::remove(received);  // the session deletes the file after the import
    });
    timer.reference([&] { copy_by_hand(plain, uri); });
  }
  timer.report(state);
  const double n = round ? round : 1;
  state.counters["stream_s"] = stream / n;
  state.counters["stream_mib_s"] = stream > 0 ? static_cast<double>(snap.bytes) * n / (1 << 20) / stream : 0;
  state.counters["pre_audits_s"] = split.pre_audits / n;
  state.counters["copies_s"] = split.copies / n;
  state.counters["post_audits_s"] = split.post_audits / n;
  state.counters["integrity_s"] = split.integrity / n;
  state.counters["commit_s"] = split.commit / n;
  state.counters["db_clock_hold_s"] = hold / n;
  state.counters["snapshot_db_hold_s"] = snapshot_s;
  state.counters["snap_battery_s"] = snap_split.battery;
  state.counters["snap_vacuum_s"] = snap_split.vacuum_into;
  state.counters["snap_keys_s"] = snap_split.keys;
  state.counters["snap_strip_s"] = snap_split.strip;
  state.counters["snap_hash_s"] = snap_split.hash;
  state.counters["snapshot_mib"] = static_cast<double>(snap.bytes) / (1 << 20);
}
BENCHMARK(BM_bootstrap_100k)->Name("bootstrap_100k")->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
