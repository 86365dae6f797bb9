// 20 pairings through qv_relay on 127.0.0.1 (ws), each from the opener's PairOpen to run_joiner's
// return on a fresh joining database (the joiner dials, runs SPAKE2, takes the grant and stores
// the account); against the same dialogue replayed by two bare WebSocket clients with the blobs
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

#include "base/db.h"
#include "base/platform/protect.h"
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
const std::string kOpenerId = "01HQ0000000000000000000OPN";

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
  qv::test::seed_account(relay, {opener_dev});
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

  std::vector<double> subject, reference;
  for (auto _ : state) {
    for (int i = 0; i < kPairings && joined; ++i) {
      auto db = joining_db(dir, n++);
      PairOpener opener(identity);
      joined = false;
      auto start = Clock::now();
      run(open_pairing(session->conn, opener, url, db, nullptr, &joined));
      subject.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      await_hang_up();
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
