// Receiving the replay stream of 10,000 ops as 20 Ops frames of 500 through the engine's entry, into
// a file database, against the bare insert loop with the same transaction pattern (one per op) in
// the same run; and, as a second reference, replay's apply_remote_op alone into another file.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "base/db.h"
#include "base/sql.h"
#include "base/util/json.h"
#include "oplog/clock.h"
#include "ratio.h"
#include "replay/replay.h"
#include "replay_stream.h"
#include "scratch_dir.h"
#include "spaces/space_runtime.h"
#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"

namespace {

namespace engine = qv::sync::engine;
// Ops per frame; the 10,000-op stream gives 20 frames, and the reference loops step through the
// ops by the same size.
constexpr size_t kFrame = 500;
const std::string kRelay = "01K0000000000000000000RELY";

// Cuts the stream into frames in order, the last one shorter if the count is uneven. Every frame
// names the device from the first op's stamp as origin, so the stream must come from one device.
// An empty stream gives no frames and ops[0] is not touched.
std::vector<engine::Msg> frames_of(const std::vector<qv::RemoteOp>& ops) {
  std::vector<engine::Msg> frames;
  for (size_t base = 0; base < ops.size(); base += kFrame) {
    std::vector<qv::RemoteOp> part(ops.begin() + static_cast<long>(base),
                                   ops.begin() + static_cast<long>(std::min(ops.size(), base + kFrame)));
    frames.push_back(engine::Msg{engine::Msg::Ops{qv::clock::Hlc::parse(ops[0].hlc).device_id, std::move(part)}});
  }
  return frames;
}

// Member order matters: clock and eng are both built from conn, and members are initialised in the
// order declared.
struct Receiver {
  qv::Conn conn;
  qv::clock::Clock clock;
  engine::SyncEngine eng;
  explicit Receiver(const std::filesystem::path& file)
      : conn(qv::db::open(file)),
        clock(qv::clock::Clock::load(conn)),
        eng(engine::assemble(conn, false, qv::sync::ops_serve::make_works(),
                             std::make_shared<qv::sync::supervisor::PeerCaps>())) {
    engine::init_missing_images(eng, conn);
  }
  // Returns the milliseconds spent in on_peer_msg alone. The engine's outputs are dropped, so no
  // answer is sent to anyone.
  double receive(const engine::Msg& frame) {
    engine::EngineOutputs outputs;
    auto start = std::chrono::steady_clock::now();
    engine::on_peer_msg(eng, conn, clock, kRelay, engine::PeerLane::Relay, frame, outputs);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
};

// Takes a copy so the caller's samples keep their order, and needs at least one sample. With 20
// frames, p50 picks index 10 and p99 picks index 19 (19.8 cut down), which is the slowest frame.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_engine_ops_10k(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  const std::vector<qv::RemoteOp> ops = qv::bench::make_stream();
  const std::vector<engine::Msg> frames = frames_of(ops);
  std::vector<double> frame_ms;
  double subject_s = 0, apply_s = 0, reversed_ms = 0;
  for (auto _ : state) {
    qv::bench::ScratchDir dir;
    Receiver rx(dir.file("space.sqlite3"));
    qv::Conn plain = qv::db::open(dir.file("plain.sqlite3"));
    qv::clock::Clock plain_clock = qv::clock::Clock::load(plain);
    // The bare rows go into the same file as the engine's, so both sides pay for the same
    // database.
    qv::exec(rx.conn, "CREATE TABLE bare_ops (op_id TEXT PRIMARY KEY, hlc TEXT, entity TEXT, entity_id TEXT, payload TEXT)");
    for (size_t f = 0; f < frames.size(); ++f) {
      double ms = 0;
      // The frame's own time is carried out of the lambda for the percentiles and the throughput,
      // beside what the timer measures for the ratio.
      timer.subject([&] { ms = rx.receive(frames[f]); });
      frame_ms.push_back(ms);
      subject_s += ms / 1000;
      const size_t base = f * kFrame, end = std::min(ops.size(), base + kFrame);
      timer.reference([&] {
        for (size_t i = base; i < end; ++i)
          qv::bench::bare_insert(rx.conn.raw(), ops[i], qv::json::compact_text(ops[i].payload));
      });
      // The second reference runs outside the timer and so does not enter the main ratio. It
      // writes to its own file, where these ops are still new.
      auto start = std::chrono::steady_clock::now();
      for (size_t i = base; i < end; ++i) qv::replay::apply_remote_op(plain, plain_clock, ops[i]);
      apply_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The same stream, last frame first: everything waits in the pending buffer until frame 1.
    Receiver reversed(dir.file("reversed.sqlite3"));
    // The test runs before the decrement, so f goes from 19 down to 0 without the unsigned index
    // wrapping.
    for (size_t f = frames.size(); f-- > 0;) reversed_ms += reversed.receive(frames[f]);
    // Shown next to oplog_rows so a reader can see whether both arrival orders stored the same
    // number of ops; nothing here enforces it.
    state.counters["reversed_rows"] =
        static_cast<double>(qv::query_int(reversed.conn, "SELECT COUNT(*) FROM oplog"));
    state.counters["oplog_rows"] = static_cast<double>(qv::query_int(rx.conn, "SELECT COUNT(*) FROM oplog"));
  }
  timer.report(state);
  state.counters["ops_per_s"] = subject_s > 0 ? ops.size() * static_cast<double>(state.iterations()) / subject_s : 0;
  state.counters["frame_ms_p50"] = percentile(frame_ms, 0.50);
  state.counters["frame_ms_p99"] = percentile(frame_ms, 0.99);
  state.counters["reversed_ms"] = reversed_ms;
  // Engine time over plain replay time for the same ops; above 1 is what the engine adds around
  // apply_remote_op.
  state.counters["ratio_vs_apply"] = apply_s > 0 ? subject_s / apply_s : 0;
}
BENCHMARK(BM_engine_ops_10k)->Name("engine_ops_10k")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
