// Joining devices end to end through quorvel-relay on 127.0.0.1, with program cores of their own (each
// its data directory, runtime, supervisor and the program's own sync task with protocol timings).
//
// join_100k: A's main space is the cached 100k-item space (cached_space.h), bound to an account by
// "sync_create_account"; B runs "join_space" with a code from A's "sync_pair_start" until the
// joined space is mounted. The phases are read off B's "join-progress" events as they are emitted:
//   pairing_s    "preparing" to "booting" (the staging file made, the joiner dialogue)
//   serve_s      "booting" to the first count (login of the staging session, the request, A's snapshot)
//   transfer_s   the first count to the last (the snapshot's chunks through the relay), split into
//                transfer_lead_s (the first count to the tenth chunk after it: the sender's start) and
//                chunk_gap_ms (the median time between two counts after that: the steady pace;
//                chunk_ref_ms is the reference's mean time a chunk)
//   import_s     the last count to "publishing" (the import with its audits, the commit)
//   publish_s    "publishing" to the answer (staging task stopped, closed, published, mounted)
// The join starts once A has pushed its history to the relay (history_push_s), as it would be some
// time after the account was made. Each phase against a reference in the same run: serve_ref_s,
// make_snapshot on a copy of A's space; transfer_ref_s, the snapshot file's bytes in chunks of the
// same size sent as Direct frames between two bare authenticated connections of the relay
// (transfer_acked_ref_s: each Send after the Ack of the one before); import_ref_s, import_snapshot of the
// same file into a fresh joining database. ratio = join total / sum of the three references; each
// phase's own ratio is <phase>_ratio.
//
// converge_3x1000: A creates an account, B pairs its main space in ("sync_pair_join"), C joins it
// as a new space ("join_space"); then each writes 1,000 notes through the notebook's writer at
// once, and the figure is the time until all three hold all 3,000 (writes_s: the writing, tail_s:
// from the last write to convergence). The reference writes the same 3,000 notes into one local
// database.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/app_spaces.h"
#include "app/config.h"
#include "app/join_space.h"
#include "app/setup.h"
#include "base/db.h"
#include "base/platform/protect.h"
#include "base/rt/runtime.h"
#include "base/sql.h"
#include "cached_space.h"
#include "commands/guard.h"
#include "commands/join_commands.h"
#include "commands/sync_commands.h"
#include "notebook/notes.h"
#include "oplog/clock.h"
#include "platform/fake_shell.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "sync/boot/boot_import.h"
#include "sync/boot/boot_snapshot.h"
#include "sync/session/session_loop.h"
#include "sync/front_task.h"
#include "sync/transport/relay_conn.h"
#include "syncconf/config.h"
#include "util/relay_fixture.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using qv::sync::transport::ClientMsg;
using qv::sync::transport::ServerMsg;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using qv::bench::seconds_of;

// The shell of a benchmark core: page events are emitted at once on the sender's thread and
// recorded with the time they were emitted.
class TimedShell : public qv::platform::FakeShell {
 public:
  struct Emitted {
    Clock::time_point at;
    std::string event;
    json payload;
  };
  void post(std::function<void()> fn) override { fn(); }
  bool has_window(const std::string&) const override { return true; }
  void emit(const std::string&, const std::string& event, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({Clock::now(), event, json::parse(payload_json)});
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;  // guarded by mutex_
};

// One program core whose main space runs the program's own sync task.
struct Core {
  explicit Core(const fs::path& main_source = {}) {
    fs::create_directories(data() / ".boot");
    auto sup = qv::sync::supervisor::Supervisor::create(runtime, 16, nullptr,
                                                        qv::sync::transport::make_sync_task_body(qv::app::sync_front_hooks()));
    app.spaces = std::make_shared<qv::app::AppSpaces>(sup, data() / ".boot", data());
    app.handle.shell_runtime = &runtime;
    app.fg.emplace();
    const fs::path path = data() / "notebook.sqlite3";
    if (!main_source.empty()) fs::copy_file(main_source, path);
    qv::Conn conn = qv::db::open(path);
    qv::clock::Clock clock = qv::clock::Clock::load(conn);
    qv::app::start_space(app.handle, *app.spaces, "main", path, std::move(conn), std::move(clock), std::nullopt);
  }
  fs::path data() const { return dir.file("data"); }
  qv::app::AppSpaces& spaces() { return *app.spaces; }

  template <class T>
  T run(qv::rt::Awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }
  std::string state(const std::string& space) { return spaces().sup->runtime(space)->status_snapshot().state; }
  bool online(const std::string& space, std::chrono::seconds within = 60s) {
    const auto until = Clock::now() + within;
    while (state(space) != "online") {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  int64_t items(const std::string& space) {
    auto runtime_ref = spaces().sup->runtime(space);
    return qv::query_int(*runtime_ref->db->lock(), "SELECT count(*) FROM items");
  }
  std::string create_account(const std::string& url) {
    return run(qv::commands::sync_create_account("main", url, spaces()));
  }
  // Waits until the space's push mark has reached its own newest op (a space bound to a new account
  // first sends its whole history to the relay); the seconds it took.
  double await_history_pushed(const std::string& space, std::chrono::seconds within = 600s) {
    const auto start = Clock::now();
    auto runtime_ref = spaces().sup->runtime(space);
    const int64_t newest = qv::query_int(
        *runtime_ref->db->lock(),
        "SELECT coalesce(max(origin_seq), 0) FROM oplog WHERE origin = (SELECT value FROM sync_meta WHERE key = 'device_id')");
    while (qv::sync::transport::last_pushed(*runtime_ref->db->lock()) < newest) {
      if (Clock::now() - start > within) throw std::runtime_error("the history push did not finish");
      std::this_thread::sleep_for(20ms);
    }
    return seconds(Clock::now() - start);
  }
  std::string pairing_code() { return run(qv::commands::sync_pair_start("main", spaces())); }
  // The joined space's id; throws the refusal.
  std::string join(const std::string& url, const std::string& code) {
    qv::commands::JoinSpaceResult result = run(qv::commands::join_space(url, code, "bench", app, spaces()));
    if (auto* joined = std::get_if<qv::commands::JoinIntegrated>(&result)) return joined->space.id;
    throw std::runtime_error("the joined space was not mounted");
  }

  qv::bench::ScratchDir dir;
  TimedShell shell;
  qv::app::GeneratedContext config = qv::app::build_generated_context();
  qv::rt::Runtime runtime{2, 1};
  qv::app::App app{shell, config, runtime, {"quorvel"}};
};

// The moments of one join, from B's progress events.
struct JoinMoments {
  Clock::time_point pairing, booting, first_count, last_count, publishing;
  std::vector<Clock::time_point> counts;  // each count, in order
};
JoinMoments moments_of(const std::vector<TimedShell::Emitted>& emitted) {
  JoinMoments m{};
  bool counted = false;
  for (const auto& e : emitted) {
    if (e.event != "join-progress") continue;
    const std::string phase = e.payload["phase"];
    if (phase == "pairing") m.pairing = e.at;
    if (phase == "publishing") m.publishing = e.at;
    if (phase != "booting") continue;
    if (e.payload["total"] == 0) {
      m.booting = e.at;
    } else {
      if (!counted) m.first_count = e.at;
      counted = true;
      m.counts.push_back(e.at);
      if (e.payload["received"] == e.payload["total"]) m.last_count = e.at;
    }
  }
  return m;
}

constexpr size_t kLeadChunks = 10;

double lead_seconds(const JoinMoments& m) {
  if (m.counts.size() <= kLeadChunks) return 0;
  return seconds(m.counts[kLeadChunks] - m.counts.front());
}

double median_gap_ms(const JoinMoments& m) {
  std::vector<double> gaps;
  for (size_t i = kLeadChunks + 1; i < m.counts.size(); ++i) gaps.push_back(seconds(m.counts[i] - m.counts[i - 1]));
  if (gaps.empty()) return 0;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  return gaps[gaps.size() / 2] * 1000;
}

// The reference transfer: the file's bytes in snapshot-sized chunks, each a Direct Send from a to
// b, all sent before the acknowledgements are read; until b has every chunk.
qv::rt::Awaitable<void> send_chunks(qv::sync::transport::RelayConn& conn, const std::vector<qv::Bytes>& chunks,
                                    std::string to) {
  uint64_t n = 0;
  for (const auto& chunk : chunks) {
    const ClientMsg frame{ClientMsg::Send{++n, to, qv::sync::transport::Lane::Direct, chunk}};
    co_await qv::sync::transport::send_frame(conn, frame);
  }
  for (uint64_t acked = 0; acked < n;) {
    ServerMsg msg = co_await qv::sync::transport::recv_server_msg(conn, 30s);
    if (std::holds_alternative<ServerMsg::Ack>(msg.kind)) ++acked;
  }
}
// The same, each Send only after the Ack of the one before.
qv::rt::Awaitable<void> send_chunks_acked(qv::sync::transport::RelayConn& conn, const std::vector<qv::Bytes>& chunks,
                                          std::string to) {
  uint64_t n = 0;
  for (const auto& chunk : chunks) {
    const ClientMsg frame{ClientMsg::Send{++n, to, qv::sync::transport::Lane::Direct, chunk}};
    co_await qv::sync::transport::send_frame(conn, frame);
    for (;;) {
      ServerMsg msg = co_await qv::sync::transport::recv_server_msg(conn, 30s);
      if (std::holds_alternative<ServerMsg::Ack>(msg.kind)) break;
    }
  }
}
qv::rt::Awaitable<void> receive_chunks(qv::sync::transport::RelayConn& conn, size_t count) {
  for (size_t got = 0; got < count;) {
    ServerMsg msg = co_await qv::sync::transport::recv_server_msg(conn, 30s);
    if (std::holds_alternative<ServerMsg::Deliver>(msg.kind)) ++got;
  }
}

std::vector<qv::Bytes> file_chunks(const fs::path& path) {
  std::vector<qv::Bytes> chunks;
  std::ifstream in(path, std::ios::binary);
  for (;;) {
    qv::Bytes chunk(qv::sync::boot::kBootChunkBytes);
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    if (chunk.empty()) break;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

struct References {
  double serve = 0, transfer = 0, transfer_acked = 0, import = 0;
  uint64_t snapshot_bytes = 0;
};

References measure_references(qv::test::RelayProcess& relay, const qv::bench::ScratchDir& dir) {
  References ref;
  const fs::path source_file = dir.file("ref-source.sqlite3");
  fs::copy_file(qv::bench::cached_space_100k(), source_file);
  qv::sync::boot::BootSnapshot snap;
  {
    qv::Conn source = qv::db::open(source_file);
    fs::create_directories(dir.file("ref-boot"));
    ref.serve = seconds_of([&] { snap = qv::sync::boot::make_snapshot(source, dir.file("ref-boot"), {}); });
  }

  const auto a = qv::test::make_device("01HZJ0BENCH000000000000ACC", "01HZJ0BENCH000000000000DVA");
  const auto b = qv::test::make_device(a.account, "01HZJ0BENCH000000000000DVB");
  qv::test::seed_account(relay, {a, b});
  qv::test::AsyncRunner runner;
  auto conn_a = runner.run(qv::sync::transport::session_loop::open_authenticated(relay.url(), a.identity()));
  auto conn_b = runner.run(qv::sync::transport::session_loop::open_authenticated(relay.url(), b.identity()));
  const auto chunks = file_chunks(snap.path);
  ref.snapshot_bytes = snap.bytes;
  ref.transfer = seconds_of(
      [&] { runner.run(send_chunks(conn_a.conn, chunks, b.device) && receive_chunks(conn_b.conn, chunks.size())); });
  ref.transfer_acked = seconds_of([&] {
    runner.run(send_chunks_acked(conn_a.conn, chunks, b.device) && receive_chunks(conn_b.conn, chunks.size()));
  });

  qv::Conn joiner = qv::db::open(dir.file("ref-joiner.sqlite3"));
  qv::clock::Clock clock = qv::clock::Clock::load(joiner);
  ref.import = seconds_of([&] {
    const auto out = qv::sync::boot::import_snapshot(joiner, clock, snap.path, {});
    if (out.kind != qv::sync::boot::BootImportOutcome::Kind::Imported) throw std::runtime_error(out.text);
  });
  return ref;
}

void BM_join_100k(benchmark::State& state) {
  qv::platform::set_protector(qv::platform::fake_protector());
  const fs::path source = qv::bench::cached_space_100k();
  for (auto _ : state) {
    qv::test::RelayProcess relay;
    Core a(source);
    a.create_account(relay.url());
    if (!a.online("main")) {
      state.SkipWithError("A did not come online");
      break;
    }
    const double pushed = a.await_history_pushed("main");
    const std::string code = a.pairing_code();
    Core b;
    const auto start = Clock::now();
    std::string joined;
    try {
      joined = b.join(relay.url(), code);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    const auto end = Clock::now();
    const JoinMoments m = moments_of(b.shell.emitted());
    if (std::getenv("QV_BENCH_WINDOW"))  // for a profile of the transfer alone (perf -k CLOCK_MONOTONIC)
      std::fprintf(stderr, "transfer window %.6f,%.6f\n", seconds(m.first_count.time_since_epoch()),
                   seconds(m.last_count.time_since_epoch()));
    if (b.items(joined) != a.items("main")) state.SkipWithError("the joined space lacks items");

    qv::bench::ScratchDir ref_dir;
    const References ref = measure_references(relay, ref_dir);
    const double total = seconds(end - start);
    const double serve = seconds(m.first_count - m.booting), transfer = seconds(m.last_count - m.first_count),
                 import = seconds(m.publishing - m.last_count);
    state.counters["history_push_s"] = pushed;
    state.counters["total_s"] = total;
    state.counters["pairing_s"] = seconds(m.booting - start);
    state.counters["serve_s"] = serve;
    state.counters["transfer_s"] = transfer;
    state.counters["transfer_lead_s"] = lead_seconds(m);
    state.counters["chunk_gap_ms"] = median_gap_ms(m);
    const double chunks = std::ceil(static_cast<double>(ref.snapshot_bytes) / qv::sync::boot::kBootChunkBytes);
    state.counters["chunk_ref_ms"] = ref.transfer * 1000 / chunks;  // the reference's mean time a chunk
    state.counters["import_s"] = import;
    state.counters["publish_s"] = seconds(end - m.publishing);
    state.counters["serve_ref_s"] = ref.serve;
    state.counters["transfer_ref_s"] = ref.transfer;
    state.counters["transfer_acked_ref_s"] = ref.transfer_acked;
    state.counters["import_ref_s"] = ref.import;
    state.counters["serve_ratio"] = serve / ref.serve;
    state.counters["transfer_ratio"] = transfer / ref.transfer;
    state.counters["import_ratio"] = import / ref.import;
    state.counters["snapshot_mib"] = static_cast<double>(ref.snapshot_bytes) / (1 << 20);
    state.counters["ratio"] = total / (ref.serve + ref.transfer + ref.import);
  }
  qv::platform::set_protector(nullptr);
}
BENCHMARK(BM_join_100k)->Name("join_100k")->Iterations(1)->Unit(benchmark::kSecond);

constexpr int kWrites = 1000;

void write_notes(Core& core, const std::string& space, const std::string& who) {
  for (int i = 0; i < kWrites; ++i)
    qv::commands::write_space(*core.spaces().sup, space, [&](qv::Conn& conn, qv::clock::Clock& clock) {
      return qv::notes::capture_note(conn, clock, fmt::format("{} 写的第 {} 条", who, i));
    });
}

void BM_converge_3x1000(benchmark::State& state) {
  qv::platform::set_protector(qv::platform::fake_protector());
  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    qv::test::RelayProcess relay;
    Core a, b, c;
    a.create_account(relay.url());
    if (!a.online("main")) {
      state.SkipWithError("A did not come online");
      break;
    }
    const std::string b_code = a.pairing_code();
    b.run(qv::commands::sync_pair_join("main", relay.url(), b_code, b.spaces()));
    if (!b.online("main")) {
      state.SkipWithError("B did not come online");
      break;
    }
    const std::string c_space = c.join(relay.url(), a.pairing_code());
    if (!a.online("main") || !b.online("main") || !c.online(c_space)) {
      state.SkipWithError("a device did not come online");
      break;
    }
    const int64_t base = a.items("main");
    bool converged = true;
    Clock::time_point writes_done{}, converged_at{};
    const auto writes_start = Clock::now();
    timer.subject([&] {
      std::thread ta([&] { write_notes(a, "main", "甲"); });
      std::thread tb([&] { write_notes(b, "main", "乙"); });
      std::thread tc([&] { write_notes(c, c_space, "丙"); });
      ta.join();
      tb.join();
      tc.join();
      writes_done = Clock::now();
      const int64_t want = base + 3 * kWrites;
      const auto until = Clock::now() + 120s;
      while (a.items("main") != want || b.items("main") != want || c.items(c_space) != want) {
        if (Clock::now() > until) {
          converged = false;
          break;
        }
        std::this_thread::sleep_for(2ms);
      }
      converged_at = Clock::now();
    });
    if (!converged) state.SkipWithError("the three devices did not converge");
    state.counters["writes_s"] = seconds(writes_done - writes_start);
    state.counters["tail_s"] = seconds(converged_at - writes_done);
    qv::bench::ScratchDir dir;
    qv::Conn local = qv::db::open(dir.file("local.sqlite3"));
    qv::clock::Clock clock = qv::clock::Clock::load(local);
    timer.reference([&] {
      for (const char* who : {"甲", "乙", "丙"})
        for (int i = 0; i < kWrites; ++i) qv::notes::capture_note(local, clock, fmt::format("{} 写的第 {} 条", who, i));
    });
  }
  timer.report(state);
  qv::platform::set_protector(nullptr);
}
BENCHMARK(BM_converge_3x1000)->Name("converge_3x1000")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
