// Frame intake of one relayed Msg::Ops of 500 realistic operations into a counting engine stand-in,
// against open_frame plus cutting the same decoded ops into pieces of 100 by hand, so the figure is
// the deck's own overhead around opening: near 1, since the pieces move the ops and never re-encode.
#include <fmt/format.h>

#include "base/db.h"
#include "base/sql.h"
#include "base/platform/protect.h"
#include "oplog/clock.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "sync/codec/crypto.h"
#include "sync/deck/deck.h"
#include "sync/transport/frame_hooks.h"

namespace {

namespace tr = qv::sync::transport;
namespace dk = qv::sync::transport::deck;
using qv::sync::engine::Msg;

// Sealing, accept_frame and open_frame must all use the same account, sender and "*" recipient.
// kTo is the receiving side's own device id, so the frame comes from a different device.
constexpr std::string_view kAcc = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kFrom = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
constexpr std::string_view kTo = "01HZY3M7Q8R9S0T1V2W3X4Y5Z6";
constexpr size_t kDeckOps = 500;
constexpr int kDeckRounds = 20;

// Stands in for the engine behind the deck and only adds up the ops of each piece, writing nothing
// to the database. A message that is not Msg::Ops makes std::get throw.
struct CountingEngine final : dk::EngineCalls {
  size_t ops = 0;
  void on_peer_msg(qv::sync::engine::SyncEngine&, const qv::Conn&, qv::clock::Clock&, std::string_view,
                   qv::sync::engine::PeerLane, Msg msg, qv::sync::engine::EngineOutputs&) override {
    ops += std::get<Msg::Ops>(msg.kind).ops.size();
  }
};

// Builds one message from a single origin, with rising clock stamps and origin_seq running from 1
// to 500. Ids are padded to 26 characters. Dividing by 4 gives four consecutive edits to one item:
// ops 0 to 3 share an entity id, op 4 starts the next, 125 items in all.
Msg realistic_ops() {
  Msg::Ops ops{std::string(kFrom), {}};
  for (size_t i = 0; i < kDeckOps; ++i) {
    ops.ops.push_back(qv::RemoteOp{fmt::format("01JR{:022}", i), qv::clock::Hlc{std::string(kFrom), 0x190000000000 + i, 0}.encode(),
                                   "item", fmt::format("01K0{:022}", i / 4), "set_field",
                                   {{"field", "content"}, {"value", fmt::format("第 {} 条笔记的正文,带一点长度的文字", i)}},
                                   static_cast<int64_t>(i + 1)});
  }
  return Msg{std::move(ops)};
}

void BM_deck_intake_500(benchmark::State& state) {
  qv::platform::set_protector(qv::platform::fake_protector());
  qv::bench::ScratchDir dir;
  qv::Conn conn = qv::db::open(dir.file("space.sqlite3"));
  tr::Key32 k_acc;
  for (size_t i = 0; i < k_acc.size(); ++i) k_acc[i] = static_cast<uint8_t>(i * 7 + 1);
  tr::Key32 dev_key;
  for (size_t i = 0; i < dev_key.size(); ++i) dev_key[i] = static_cast<uint8_t>(0xC0 + i);
  // All setup through conn has to happen before make_shared_db below, which takes the connection
  // over. The account is stored before load_identity, whose result is dereferenced unchecked.
  qv::exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {std::string(kTo)});
  tr::store_account(conn, kAcc, k_acc, dev_key, "wss://relay.example", true);
  tr::SyncIdentity identity = *tr::load_identity(conn);
  auto clock = qv::sync::supervisor::make_shared_clock(qv::clock::Clock::load(conn));
  tr::SyncShared host(tr::SyncSharedInputs{false, std::nullopt, std::make_shared<std::atomic<bool>>(false),
                                           std::make_shared<qv::sync::supervisor::PeerCaps>(), nullptr});
  // SkipWithError does not leave the function: setup carries on, and the measuring loop then runs
  // no iterations.
  if (auto error = tr::assemble_engine(host, conn, identity)) state.SkipWithError(error->c_str());
  auto db = qv::sync::supervisor::make_shared_db(std::move(conn));
  auto status = std::make_shared<qv::Mutex<qv::sync::SyncStatus>>("sync status");
  auto channel = qv::rt::unbounded_channel<qv::sync::SyncEvent>();
  CountingEngine counting;
  dk::Deck deck{db, clock, status, channel.first, identity, host, std::nullopt, &counting};

  const qv::sync::crypto::SealHeader header{kAcc, kFrom, "*", qv::sync::KeyKind::Op};
  // Sealed once, outside the timers; both sides open these same bytes in every round, so neither
  // figure includes sealing.
  const std::vector<uint8_t> sealed = qv::sync::crypto::seal(k_acc, header, realistic_ops());

  qv::bench::RatioTimer timer;
  size_t reference_ops = 0;
  for (auto _ : state) {
    for (int round = 0; round < kDeckRounds; ++round) {
      timer.subject([&] {
        auto outcome = dk::accept_frame(deck, kFrom, "*", sealed, qv::sync::engine::PeerLane::Relay);
        benchmark::DoNotOptimize(outcome);
      });
      timer.reference([&] {
        auto opened = tr::open_frame(kAcc, k_acc, kFrom, "*", sealed);
        auto& ops = std::get<Msg::Ops>(std::get<tr::OpenedFrame::Message>(opened.kind).msg.kind);
        // Cuts 500 ops into ranges 0-99, 100-199 and so on up to 400-499; std::min would shorten a
        // last uneven piece. Moving the ops out is fine because every round opens its own copy.
        for (size_t at = 0; at < ops.ops.size(); at += dk::kPieceOps) {
          Msg::Ops piece{ops.origin, {}};
          size_t end = std::min(at + dk::kPieceOps, ops.ops.size());
          piece.ops.reserve(end - at);
          for (size_t i = at; i < end; ++i) piece.ops.push_back(std::move(ops.ops[i]));
          reference_ops += piece.ops.size();
          benchmark::DoNotOptimize(piece);
        }
      });
      // Empties the unbounded event channel between rounds and outside both timers, so queued
      // events do not pile up over the run.
      while (channel.second.try_recv()) {
      }
    }
  }
  // Both totals should be 10 iterations * 20 rounds * 500 ops = 100,000. Without this check, a
  // deck that dropped frames would look fast.
  if (counting.ops != reference_ops) state.SkipWithError("the deck did not hand every op to the engine");
  timer.report(state);
  // Read after timer.report, which fills in this counter; the zero test avoids dividing by an
  // empty measurement.
  const double subject_s = state.counters["subject_s"];
  state.counters["ops_per_s"] = subject_s > 0 ? static_cast<double>(counting.ops) / subject_s : 0;
  qv::platform::set_protector(nullptr);
}
BENCHMARK(BM_deck_intake_500)->Name("deck_intake_500")->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
