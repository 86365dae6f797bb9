// Pulling one 32 MiB picture between two engines on file databases, against moving the same bytes
// by hand:
//   image_pull_32m  BlobWant from the puller, BlobHave, BlobPull, the 128 chunks read from the
//                   holder's row and the verified store of the row on the puller, every message
//                   CBOR-encoded and decoded as a link carries it. The reference reads the row in
//                   128 incremental blob reads of 256 KiB, takes one SHA-256 of the bytes and
//                   INSERTs them into a plain table of another file.
// Counters: mib_s (the pull's throughput) besides the ratio.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/db.h"
#include "base/sql.h"
#include "base/util/sha256.h"
#include "notebook/images.h"
#include "notebook/missing_images.h"
#include "notebook/notes.h"
#include "oplog/clock.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "spaces/space_runtime.h"
#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"

namespace {

namespace engine = qv::sync::engine;
// 33,554,432 bytes, exactly 128 chunks of 262,144. The literal chunk size in the reference and the
// 32.0 in mib_s depend on this value and must change with it.
constexpr size_t kPicture = 32 * 1024 * 1024;

// One side of the pull. conn comes first because clock and eng are built from it in declaration
// order.
struct Device {
  qv::Conn conn;
  qv::clock::Clock clock;
  engine::SyncEngine eng;
  explicit Device(const std::filesystem::path& file)
      : conn(qv::db::open(file)),
        clock(qv::clock::Clock::load(conn)),
        eng(engine::assemble(conn, false, qv::sync::ops_serve::make_works(),
                             std::make_shared<qv::sync::supervisor::PeerCaps>())) {
    engine::init_missing_images(eng, conn);
  }
};

// Reads the whole op log in origin_seq order and parses each payload text back into JSON, ready to
// be sent as one Ops message.
std::vector<qv::RemoteOp> log_of(const qv::Conn& conn) {
  return qv::query_rows(conn,
                        "SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog ORDER BY origin_seq",
                        {}, [](const qv::Row& r) {
                          return qv::RemoteOp{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4),
                                              nlohmann::json::parse(r.text(5)), r.integer(6)};
                        });
}

// Encodes and decodes the message, so the pull pays for the codec on both ends and the receiver
// gets an object of its own.
engine::Msg carried(const engine::Msg& msg) {
  std::vector<uint8_t> bytes;
  engine::encode_msg(msg, bytes);
  return engine::decode_msg(bytes);
}

// Hands every Send for `to` to it and streams every ServeImage from `from`; returns to's outputs.
void exchange(Device& from, Device& to, engine::EngineOutputs outputs, int depth = 0) {
  // Each level is one hop. The want goes to the holder at depth 0, its BlobHave comes back at 1,
  // BlobPull goes out at 2 and the chunks stream at 3. The limit turns two engines that keep
  // answering each other into an error instead of endless recursion.
  if (depth > 8) throw std::runtime_error("image pull did not settle");
  engine::EngineOutputs answers;
  // Only Send and ServeImage are acted on; other outputs are ignored.
  for (engine::EngineOutput& out : outputs) {
    if (auto* send = std::get_if<engine::EngineOutput::Send>(&out.kind)) {
      engine::on_peer_msg(to.eng, to.conn, to.clock, from.eng.device_id, engine::PeerLane::Lan, carried(send->msg),
                          answers);
    } else if (auto* serve = std::get_if<engine::EngineOutput::ServeImage>(&out.kind)) {
      const engine::ImageStream stream{serve->image_id, serve->rowid, serve->length};
      const uint32_t count = engine::image_chunk_count(serve->length);
      for (uint32_t idx = 0; idx < count; ++idx) {
        auto data = engine::read_image_chunk(from.conn, stream, idx);
        if (!data) throw std::runtime_error("row changed under the stream");
        // The last-chunk flag is set when idx + 1 equals count, so for 128 chunks only idx 127
        // carries it.
        engine::Msg chunk{engine::Msg::BlobChunk{serve->image_id, serve->transfer, idx, idx + 1 == count,
                                                 std::move(*data)}};
        engine::on_peer_msg(to.eng, to.conn, to.clock, from.eng.device_id, serve->lane, carried(chunk), answers);
      }
    }
  }
  // The answers belong to the receiver, so the two devices swap roles for the next hop. The
  // exchange ends when a hop produces none.
  if (!answers.empty()) exchange(to, from, std::move(answers), depth + 1);
}

void BM_image_pull_32m(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  qv::bench::ScratchDir dir;
  Device holder(dir.file("holder.sqlite3"));
  std::vector<uint8_t> picture(kPicture);
  // Fills the picture with repeatable, varied bytes by keeping bits 24 to 31 of the product: index
  // 0 gives 0, index 1 gives 158, index 2 gives 60.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  const std::string item = qv::notes::capture_note(holder.conn, holder.clock, "idea");
  const std::string image = qv::images::add(holder.conn, holder.clock, item, picture, "image/png").id;
  const std::vector<qv::RemoteOp> ops = log_of(holder.conn);
  // SQLite's incremental blob reads address a row by rowid, not by its text id.
  const int64_t rowid = qv::query_int(holder.conn, "SELECT rowid FROM item_image WHERE id = ?1", {image});
  double pulled_s = 0;
  int n = 0;
  for (auto _ : state) {
    qv::bench::ScratchDir run;
    // A new puller for every iteration, since one that already stored the picture would have
    // nothing to pull. The holder is shared.
    Device puller(run.file("puller.sqlite3"));
    engine::EngineOutputs ignored;
    engine::on_peer_msg(puller.eng, puller.conn, puller.clock, holder.eng.device_id, engine::PeerLane::Lan,
                        engine::Msg{engine::Msg::Ops{holder.eng.device_id, ops}}, ignored);
    engine::release_pulls_where(puller.eng, holder.eng.device_id, engine::PeerLane::Lan, 1);
    // The ops told the puller about the picture but did not bring its bytes. If it were not listed
    // as missing, the timed part would measure an empty exchange.
    if (!puller.eng.missing_images.contains(image)) throw std::runtime_error("picture not missing");
    const auto start = std::chrono::steady_clock::now();
    timer.subject([&] { exchange(puller, holder, engine::blob_want_round(puller.eng)); });
    pulled_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // exchange also returns normally when the devices simply fall silent, so the result is checked
    // in the database.
    if (qv::sync::engine::count_missing_images(puller.conn) != 0) throw std::runtime_error("picture not stored");

    qv::Conn plain = qv::db::open(run.file("plain.sqlite3"));
    qv::exec(plain, "CREATE TABLE bare (id TEXT PRIMARY KEY, sha TEXT, data BLOB)");
    timer.reference([&] {
      std::vector<uint8_t> bytes(kPicture);
      sqlite3_blob* blob = nullptr;
      if (sqlite3_blob_open(holder.conn.raw(), "main", "item_image", "data", rowid, 0, &blob) != SQLITE_OK)
        throw std::runtime_error("blob open");
      // Offsets run from 0 to 33,292,288 in 128 full reads; the picture size is a multiple of the
      // step, so no read passes the end.
      for (size_t off = 0; off < kPicture; off += 262144)
        sqlite3_blob_read(blob, bytes.data() + off, 262144, static_cast<int>(off));
      sqlite3_blob_close(blob);
      const std::string sha = qv::util::sha256_hex(bytes);
      qv::exec(plain, "INSERT INTO bare (id, sha, data) VALUES (?1, ?2, ?3)", {image, sha, bytes});
    });
    ++n;
  }
  timer.report(state);
  // Five iterations move 160 MiB, divided by the summed pull time; setup and the reference are not
  // in it.
  state.counters["mib_s"] = pulled_s > 0 ? 32.0 * n / pulled_s : 0;
}

}  // namespace

BENCHMARK(BM_image_pull_32m)->Name("image_pull_32m")->Iterations(5)->Unit(benchmark::kMillisecond);
