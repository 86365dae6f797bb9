// Writing and reading one peer sync frame of 1,000 operations (encode_msg, then decode_msg) against
// the bare loop over the same op records (each written into one vector, then each read back), so
// the figure is the cost of the frame's envelope, list and value rules over the op record codec.
#include <nlohmann/json.hpp>

#include "oplog/cbor.h"
#include "oplog/clock.h"
#include "oplog/oplog_codec.h"
#include "ratio.h"
#include "realistic_ops.h"
#include "sync/codec/msg.h"
#include "base/util/ulid.h"

namespace {

constexpr int kCodecOps = 1000;
constexpr int kCodecRounds = 20;  // subject and reference alternate, so drift hits both alike

void BM_codec_ops_1000(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  const qv::sync::engine::Msg msg{qv::sync::engine::Msg::Ops{qv::ulid::mint(), qv::bench::realistic_ops(kCodecOps)}};
  const auto& ops = std::get<qv::sync::engine::Msg::Ops>(msg.kind).ops;
  size_t frame_bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < kCodecRounds; ++round) {
      timer.subject([&] {
        std::vector<uint8_t> frame;
        qv::sync::engine::encode_msg(msg, frame);
        auto back = qv::sync::engine::decode_msg(frame);
        benchmark::DoNotOptimize(back);
        frame_bytes = frame.size();
      });
      timer.reference([&] {
        std::vector<uint8_t> records;
        for (const auto& op : ops) qv::oplog::serialize_remote_op_cbor(op, records);
        // The read ops are kept, as the frame's reader keeps them.
        qv::cbor::Decoder d(records);
        std::vector<qv::RemoteOp> back;
        back.reserve(kCodecOps);
        for (int i = 0; i < kCodecOps; ++i) back.push_back(qv::oplog::decode_remote_op_cbor(d));
        benchmark::DoNotOptimize(back);
      });
    }
  }
  timer.report(state);
  const double subject_s = state.counters["subject_s"];
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  state.counters["ops_per_s"] = subject_s > 0 ? kCodecOps * kCodecRounds * static_cast<double>(state.iterations()) / subject_s : 0;
  state.counters["MB_per_s"] =
      subject_s > 0 ? frame_bytes * kCodecRounds * static_cast<double>(state.iterations()) / subject_s / 1e6 : 0;
}
BENCHMARK(BM_codec_ops_1000)->Name("codec_ops_1000")->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
