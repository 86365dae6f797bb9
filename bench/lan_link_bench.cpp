// LAN catch-up over one link: 10,000 ops of one origin served in batches of 500 by the real op
// supply of a space, through the write loop (take, seal, write), TCP 127.0.0.2 -> 127.0.0.3, the read
// loop and a deck stand-in that decodes and opens each frame, against the same frame bytes written
// over a fresh loopback connection to a plain reader of length-prefixed frames. Also reports the
// time of one handshake (dial to both link-ups) over the same addresses.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "base/db.h"
#include "base/platform/protect.h"
#include "base/rt/runtime.h"
#include "base/sql.h"
#include "oplog/clock.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "sync/lan/lan_net.h"
#include "sync/lan/lan_pump.h"
#include "sync/transport/frame_hooks.h"
#include "sync/transport/lan_records.h"
#include "sync/transport/signing.h"

namespace {

using namespace qv;
namespace asio = boost::asio;
namespace tr = sync::transport;
using asio::ip::tcp;

constexpr int kLanLinkOps = 10000;
const std::string kAccount = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kSelf = "01HQ000000000000000000000C", kPeer = "01HQ000000000000000000000B";
const std::string kOrigin = "01HQ0000000000000000000077";

tr::Key32 key(uint8_t v) {
  tr::Key32 k;
  k.fill(v);
  return k;
}

// The space that serves: its identity and kLanLinkOps realistic ops of one origin.
sync::supervisor::SharedDb make_space(const bench::ScratchDir& dir, tr::SyncIdentity& identity) {
  Conn conn = db::open(dir.file("space.sqlite3"));
  exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {kSelf});
  tr::store_account(conn, kAccount, key(0x11), key(0xC0), "wss://relay.example", true);
  identity = *tr::load_identity(conn);
  Transaction tx(conn);
  Stmt stmt(conn,
            "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES (?1, ?2, 'item', ?3, "
            "'set_field', ?4, ?5)");
  for (int s = 1; s <= kLanLinkOps; ++s) {
    uint64_t wall = 0x190000000000 + static_cast<uint64_t>(s);
    std::string payload =
        fmt::format(R"({{"field":"content","value":"明天上午十点和设计组对一下新版首页的交互稿,顺便确认图标尺寸 #{}"}})", s);
    stmt.bind({fmt::format("01J{:023}", wall), clock::Hlc{kOrigin, wall, 0}.encode(), kPeer, payload, int64_t{s}});
    while (stmt.step()) {
    }
    stmt.reset();
  }
  tx.commit();
  return sync::supervisor::make_shared_db(std::move(conn));
}

std::shared_ptr<tr::OpSupplyContext> supply_for(const tr::SyncIdentity& identity, sync::supervisor::SharedDb db) {
  auto ctx = std::make_shared<tr::OpSupplyContext>(tr::OpSupplyContext{
      identity, std::move(db), sync::ops_serve::make_works(), std::make_shared<rt::WakeSignal>(), std::nullopt});
  sync::ops_serve::register_catchup(*sync::ops_serve::lock_works(*ctx->works), kPeer, kOrigin, 1, 0);
  return ctx;
}

// The frames the link sends, sealed once for the reference run.
std::vector<tr::Frame> sealed_frames(const tr::SyncIdentity& identity, sync::supervisor::SharedDb db) {
  auto ctx = supply_for(identity, std::move(db));
  std::vector<tr::Frame> frames;
  for (;;) {
    tr::OpsBatchOutcome out = tr::take_ops_batch(*ctx, kPeer);
    auto* batch = std::get_if<tr::OpsBatchOutcome::Batch>(&out.kind);
    if (!batch) break;
    frames.push_back(tr::seal_lan_frame(identity.k_acc, identity.account_id, identity.device_id, kPeer,
                                        sync::engine::Msg{std::move(batch->supply.ops)}));
    batch->supply.credential.commit();
  }
  return frames;
}

std::pair<std::shared_ptr<tcp::socket>, std::shared_ptr<tcp::socket>> connected(rt::Executor ex) {
  tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
  auto near = std::make_shared<tcp::socket>(ex), far = std::make_shared<tcp::socket>(ex);
  near->open(tcp::v4());
  near->bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  near->connect(listener.local_endpoint());
  listener.accept(*far);
  return {near, far};
}

// The deck stand-in: takes each frame event, decodes and opens it, counts the ops.
rt::Awaitable<int> count_opened(tr::FrameEventsRx& rx, const tr::SyncIdentity& identity) {
  int ops = 0;
  while (ops < kLanLinkOps) {
    std::optional<tr::LinkFrameEvent> event = co_await rx.recv();
    if (!event) break;
    sync::lan::LanWire wire = sync::lan::decode_wire(event->frame, true);
    const auto& f = std::get<sync::lan::LanWire::Frame>(wire.kind);
    auto opened = tr::open_frame(identity.account_id, identity.k_acc, f.from, f.to, f.blob);
    ops += static_cast<int>(
        std::get<sync::engine::Msg::Ops>(std::get<tr::OpenedFrame::Message>(opened.kind).msg.kind).ops.size());
  }
  co_return ops;
}

void BM_lan_link_10k(benchmark::State& state) {
  platform::set_protector(platform::fake_protector());
  bench::ScratchDir dir;
  tr::SyncIdentity identity;
  sync::supervisor::SharedDb db = make_space(dir, identity);
  std::vector<tr::Frame> frames = sealed_frames(identity, db);
  uint64_t frame_bytes = 0;
  for (const tr::Frame& f : frames) frame_bytes += f->size();
  rt::Runtime runtime(2, 2);
  bench::RatioTimer timer;
  for (auto _ : state) {
    {  // reference: the same bytes, written and read as length-prefixed frames
      auto [near, far] = connected(runtime.executor());
      timer.reference([&, near = near, far = far] {
        std::thread reader([&] {
          for (size_t i = 0; i < frames.size(); ++i) {
            std::array<uint8_t, 4> p{};
            asio::read(*far, asio::buffer(p));
            std::vector<uint8_t> body(sync::lan::frame_length(p));
            asio::read(*far, asio::buffer(body));
          }
        });
        for (const tr::Frame& f : frames) asio::write(*near, asio::buffer(*f));
        reader.join();
      });
    }
    {  // subject: write loop with the real supply, TCP, read loop, the deck stand-in
      auto [near, far] = connected(runtime.executor());
      auto ctx = supply_for(identity, db);
      auto queues = std::make_shared<tr::LinkQueues>();
      auto [frame_tx, frame_rx] = rt::bounded_channel<tr::LinkFrameEvent>(tr::kFrameEventCapacity);
      auto [ended_tx, ended_rx] = rt::bounded_channel<tr::LinkEndedEvent>(tr::kEndedEventCapacity);
      tr::lan_pump::LanPumps pumps(runtime.executor(), runtime.blocking_executor());
      int counted = 0;
      timer.subject([&, near = near, far = far] {
        tr::PumpTasks writer = pumps.start(tr::PumpStart{near, kPeer, kSelf, 1, queues, ctx, frame_tx, ended_tx});
        writer.reader.abort();  // the near end only writes here
        tr::PumpTasks reader = pumps.start(tr::PumpStart{far, kSelf, kPeer, 1, std::make_shared<tr::LinkQueues>(),
                                                         nullptr, frame_tx, ended_tx});
        counted = asio::co_spawn(runtime.executor(), count_opened(frame_rx, identity), asio::use_future).get();
        writer.writer.abort();
        reader.reader.abort();
        reader.writer.abort();
      });
      if (counted != kLanLinkOps) state.SkipWithError("not every op arrived");
    }
  }
  timer.report(state);
  double s = state.counters["subject_s"].value;
  state.counters["ops_per_s"] = s > 0 ? kLanLinkOps * static_cast<double>(state.iterations()) / s : 0;
  state.counters["MB_per_s"] = s > 0 ? frame_bytes * static_cast<double>(state.iterations()) / s / 1e6 : 0;
  platform::set_protector(nullptr);
}

}  // namespace

BENCHMARK(BM_lan_link_10k)->Name("lan_link_10k")->Unit(benchmark::kMillisecond)->Iterations(3);
