// 20 pairings through quorvel-relay on 127.0.0.1 (ws), each from a PairStart request to the opener's
// running relay session (its sync task on a runtime of its own) to run_joiner's return on a fresh
// joining database (the joiner dials, runs SPAKE2, takes the grant and stores the account); against the same dialogue replayed by two bare WebSocket clients with the blobs
// recorded from a real pairing: PairOpen, PairJoin (the joiner's dial included), the seven relayed
// PairMsg in order, and a Ping/Pong where the opener registers the new device. The figure is what
// the two machines, the key exchange, the sealing and the storing add over the relay's round trips.
//
// ratio = median pairing / median replay; median_ms is the pairing's median.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "base/db.h"
#include "base/platform/protect.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "oplog/clock.h"
#include "sync/session/session_loop.h"
#include "sync/front_task.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "sync/pair/account.h"
#include "sync/pair/pair_code.h"
#include "sync/session/pair_opener.h"
#include "sync/transport/relay_conn.h"
#include "syncconf/config.h"
#include "util/relay_fixture.h"

namespace {

namespace asio = boost::asio;
using namespace qv::sync::transport;
using Clock = std::chrono::steady_clock;

constexpr int kPairings = 20;
constexpr uint64_t kSlot = 4242;  // every slot the same, so that the recorded frames fit each replay
const std::string kAccount = "01HQ0000000000000000000ACC";
const std::string kOpenerId = "01HQ0000000000000000000PEN";  // the recorded and replayed dialogue
const std::string kSessionId = "01HQ0000000000000000000SES";  // the device whose session pairs

// The seven PairMsg blobs of one pairing, in relay order, with their direction.
struct Recorded {
  std::vector<std::pair<bool, Bytes>> msgs;  // (from the opener, blob)
};

std::string joiner_id(int i) { return fmt::format("01HQ00000000000000000{:05}", i); }

qv::sync::supervisor::SharedDb joining_db(const qv::bench::ScratchDir& dir, int i) {
  qv::Conn conn = qv::db::open(dir.file(fmt::format("join-{}.sqlite3", i).c_str()).string());
  meta_set(conn, "device_id", joiner_id(i));
  return qv::sync::supervisor::make_shared_db(std::move(conn));
}

// Frames are named before each co_await: GCC 12 mishandles temporaries that live across one.
const ClientMsg kPairOpen{ClientMsg::PairOpen{}};
const ClientMsg kPing{ClientMsg::Ping{}};
const ClientMsg kPairJoin{ClientMsg::PairJoin{kSlot}};

// The opener's session, as far as pairing goes; starts the joiner once the code is there.
qv::rt::Awaitable<void> open_pairing(RelayConn& conn, PairOpener& opener, std::string url,
                                     qv::sync::supervisor::SharedDb db, Recorded* rec, bool* joined) {
  auto ex = co_await asio::this_coro::executor;
  co_await send_frame(conn, kPairOpen);
  opener.start(qv::sync::pair::gen_secret(), Clock::now());
  while (opener.phase() != PairOpener::Phase::None) {
    ServerMsg msg = co_await recv_server_msg(conn, std::chrono::seconds(10));
    PairActions actions;
    if (auto* slot = std::get_if<ServerMsg::PairSlot>(&msg.kind)) {
      actions = opener.on_slot(slot->slot, Clock::now());
    } else if (auto* pm = std::get_if<ServerMsg::PairMsg>(&msg.kind)) {
      if (rec) rec->msgs.emplace_back(false, pm->blob);
      actions = opener.on_pair_msg(*pm);
    } else if (auto* peer = std::get_if<ServerMsg::PairPeer>(&msg.kind)) {
      actions = opener.on_pair_peer(peer->event);
    } else if (auto* reg = std::get_if<ServerMsg::Registered>(&msg.kind)) {
      actions = opener.on_registered(reg->device);
    }
    for (auto& a : actions) {
      if (auto* s = std::get_if<PairAction::Send>(&a.kind)) {
        if (auto* out = std::get_if<ClientMsg::PairMsg>(&s->frame.kind); out && rec) rec->msgs.emplace_back(true, out->blob);
        co_await send_frame(conn, s->frame);
      } else if (auto* c = std::get_if<PairAction::AnswerCode>(&a.kind)) {
        asio::co_spawn(ex, account::run_joiner(url, c->code, db, [](std::string_view) { return std::optional<std::string>(); }),
                       [joined](std::exception_ptr e, std::optional<std::string> r) { *joined = !e && !r; });
      }
    }
  }
}

template <class M>
qv::rt::Awaitable<void> await_msg(RelayConn& conn) {
  for (;;) {
    ServerMsg msg = co_await recv_server_msg(conn, std::chrono::seconds(10));
    if (std::holds_alternative<M>(msg.kind)) co_return;
  }
}

// A device of the account running its sync task (front task and relay session) on a runtime of
// its own; the benchmark sends it PairStart requests as a command would.
class SessionDevice {
 public:
  SessionDevice(const qv::test::TestDevice& keys, const qv::bench::ScratchDir& dir, const std::string& url) {
    qv::Conn conn = qv::db::open(dir.file("session.sqlite3").string());
    meta_set(conn, "device_id", keys.device);
    Key32 k_acc{};
    k_acc.fill(0x5A);
    store_account(conn, keys.account, k_acc, keys.seed, url, true);
    clock_ = qv::sync::supervisor::make_shared_clock(qv::clock::Clock::load(conn));
    db_ = qv::sync::supervisor::make_shared_db(std::move(conn));
    status_ = std::make_shared<qv::Mutex<qv::sync::SyncStatus>>("sync status");
    auto [events, events_rx] = qv::rt::unbounded_channel<qv::sync::SyncEvent>();
    events_rx_.emplace(std::move(events_rx));
    auto [req_tx, req_rx] = qv::sync::session_request_channel(runtime_.executor());
    requests_.emplace(std::move(req_tx));
    auto [stop, stop_rx] = qv::rt::watch(false);
    stop_.emplace(std::move(stop));
    qv::sync::supervisor::SyncTaskInputs in{dir.file(".").parent_path(), std::nullopt, 1, db_, clock_, status_,
                                            events, std::move(req_rx), std::move(stop_rx),
                                            std::make_shared<OplogSignal>(), nullptr,
                                            std::make_shared<qv::Mutex<std::optional<std::string>>>("restart"),
                                            std::make_shared<std::atomic<bool>>(false),
                                            std::make_shared<qv::sync::supervisor::PeerCaps>()};
    FrontHooks hooks;
    hooks.session = session_loop::session_runner({});
    task_ = qv::rt::spawn(runtime_.executor(), [](qv::sync::supervisor::SyncTaskInputs inputs, FrontHooks front)
                                                   -> qv::rt::Awaitable<void> {
      co_await run_space_sync(std::move(inputs), std::move(front));
    }(std::move(in), std::move(hooks)));
  }
  ~SessionDevice() {
    stop_->send(true);
    asio::co_spawn(runtime_.executor(), task_.join(), asio::use_future).wait_for(std::chrono::seconds(5));
  }

  bool online() {
    for (int i = 0; i < 1000; ++i) {
      if (status_->lock()->state == "online") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The pairing code, as the command that sent PairStart receives it; empty on a failure.
  std::string pair_start() {
    auto [tx, rx] = qv::rt::oneshot<qv::sync::PairCodeAnswer>();
    requests_->try_send(qv::sync::SessionRequest{qv::sync::SessionRequest::PairStart{std::move(tx)}});
    auto answer = asio::co_spawn(runtime_.executor(), rx.recv(), asio::use_future);
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
    auto got = answer.get();
    if (!got || !std::holds_alternative<std::string>(*got)) return "";
    return std::get<std::string>(*got);
  }

 private:
  qv::rt::Runtime runtime_{2};
  qv::sync::supervisor::SharedDb db_;
  qv::sync::supervisor::SharedClock clock_;
  qv::sync::supervisor::StatusCell status_;
  std::optional<qv::rt::UnboundedReceiver<qv::sync::SyncEvent>> events_rx_;
  std::optional<qv::sync::SessionRequestSender> requests_;
  std::optional<qv::rt::WatchSender<bool>> stop_;
  qv::rt::TaskHandle task_;
};

// The same dialogue with recorded bytes and no machine on either side.
qv::rt::Awaitable<void> replay(RelayConn& opener, std::string url, const Recorded& rec) {
  RelayConn joiner = co_await connect_server(url);
  co_await await_challenge(joiner);
  co_await send_frame(opener, kPairOpen);
  co_await await_msg<ServerMsg::PairSlot>(opener);
  co_await send_frame(joiner, kPairJoin);
  co_await await_msg<ServerMsg::PairPeer>(opener);
  for (size_t i = 0; i < rec.msgs.size(); ++i) {
    const auto& [from_opener, blob] = rec.msgs[i];
    if (from_opener && i + 1 == rec.msgs.size()) {  // Done follows the registration
      co_await send_frame(opener, kPing);
      co_await await_msg<ServerMsg::Pong>(opener);
    }
    const ClientMsg frame{ClientMsg::PairMsg{kSlot, blob}};
    co_await send_frame(from_opener ? opener : joiner, frame);
    co_await await_msg<ServerMsg::PairMsg>(from_opener ? joiner : opener);
  }
  co_await send_close(joiner);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_pairing_e2e(benchmark::State& state) {
  qv::platform::set_protector(qv::platform::fake_protector());
  qv::test::RelayProcess relay({std::nullopt, {"--seat-limit", "1000"}});
  relay.control({{"cmd", "fault"}, {"pair", {{"slot", kSlot}}}});
  const auto opener_dev = qv::test::make_device(kAccount, kOpenerId);
  const auto session_dev = qv::test::make_device(kAccount, kSessionId);
  qv::test::seed_account(relay, {opener_dev, session_dev});
  qv::bench::ScratchDir dir;
  const std::string url = relay.url();

  asio::io_context io;
  auto run = [&](qv::rt::Awaitable<void> task) {
    std::exception_ptr error;
    io.restart();
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  };
  std::optional<AuthenticatedConn> session;
  auto identity = opener_dev.identity(url);
  identity.k_acc.fill(0x5A);
  run([](std::optional<AuthenticatedConn>& out, std::string at, SyncIdentity id) -> qv::rt::Awaitable<void> {
    out.emplace(co_await session_loop::open_authenticated(at, id));
  }(session, url, identity));

  int n = 0;
  Recorded rec;
  bool joined = false;
  // The joiner's hang-up reaches the opener as PairPeer Left after each pairing; it is read before
  // the next one starts (and outside the timing), as it would fail that pairing.
  auto await_hang_up = [&] { run(await_msg<ServerMsg::PairPeer>(session->conn)); };
  PairOpener first(identity);
  run(open_pairing(session->conn, first, url, joining_db(dir, n++), &rec, &joined));
  await_hang_up();
  if (!joined || rec.msgs.size() != 7) state.SkipWithError("the recorded pairing did not complete");
  SessionDevice opener_session(session_dev, dir, url);
  if (!opener_session.online()) state.SkipWithError("the opener's session did not come online");
  auto accept = [](std::string_view) { return std::optional<std::string>(); };
  // A joiner's hang-up ends its slot; the next PairStart waits for that, so that the slot's
  // PairPeer Left reaches the session before its next pairing does.
  auto slot_gone = [&] {
    while (relay.state()["slots"] != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };

  std::vector<double> subject, reference;
  for (auto _ : state) {
    for (int i = 0; i < kPairings && joined; ++i) {
      auto db = joining_db(dir, n++);
      joined = false;
      auto start = Clock::now();
      const std::string code = opener_session.pair_start();
      if (!code.empty()) {
        std::optional<std::string> failed;
        run([](std::string at, std::string c, qv::sync::supervisor::SharedDb to, account::GrantCheck check,
               std::optional<std::string>& out) -> qv::rt::Awaitable<void> {
          out = co_await account::run_joiner(std::move(at), std::move(c), std::move(to), std::move(check));
        }(url, code, db, accept, failed));
        joined = !failed;
      }
      subject.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      slot_gone();
      start = Clock::now();
      run(replay(session->conn, url, rec));
      reference.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      await_hang_up();
    }
    if (!joined) state.SkipWithError("a pairing did not complete");
  }
  if (!subject.empty()) {
    state.counters["median_ms"] = median(subject);
    state.counters["reference_median_ms"] = median(reference);
    state.counters["ratio"] = median(subject) / median(reference);
  }
  qv::platform::set_protector(nullptr);
}
BENCHMARK(BM_pairing_e2e)->Name("pairing_e2e")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
