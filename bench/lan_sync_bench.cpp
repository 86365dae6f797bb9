// LAN sync between two devices of the session harness on one machine (LanNet on 127.0.0.2 and
// 127.0.0.3, adverts stored beforehand, the relay's address leading nowhere), real engines, pumps
// and database files.
//
// lan_sync_10k: both sync tasks start with A holding 10,000 captured notes; the time until B holds
// all of A's operations, against the same number of sealed 500-op frames sent over a bare loopback
// TCP connection with a length prefix and opened on the other side.
//
// lan_first_op: one device holds one operation, and the time runs from the other's sync task start
// until that one holds it, against a bare loopback connect plus one small frame there and back.
// Arg 0: the device that starts last dials (the smaller id). Arg 1: the one that runs first dials,
// and its first dial has already failed because the peer was not up yet, so the link waits for its
// re-dial after the back-off (15 s plus jitter: no relay to report the peer online).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/sql.h"
#include "notebook/notes.h"
#include "ratio.h"
#include "realistic_ops.h"
#include "sync/codec/crypto.h"
#include "sync/codec/msg.h"
#include "util/loopback_lan.h"
#include "util/session_harness.h"

namespace {

using namespace std::chrono_literals;
using qv::Bytes;
using qv::test::LoopbackLan;
using qv::test::SessionHarness;

constexpr int kLanSyncOps = 10'000;
constexpr int kPerFrame = 500;

int64_t ops_of(SessionHarness& h, size_t holder, size_t origin) {
  auto conn = h.device(holder).db->lock();
  return qv::query_int(*conn, "SELECT COUNT(*) FROM oplog WHERE origin = ?1", {h.id(origin)});
}

// Two devices that know each other's adverts and no reachable relay; device `notes_on` captured n
// notes before either starts.
struct LanPair {
  LanPair(size_t notes_on, int n) : lan(runtime), h(options()) {
    for (size_t i = 0; i < 2; ++i) {
      qv::exec(*h.device(i).db->lock(), "UPDATE sync_meta SET value = 'ws://127.0.0.1:1/ws' WHERE key = 'server_url'");
      LoopbackLan::store_advert(h, i, 1 - i);
    }
    auto conn = h.device(notes_on).db->lock();
    auto clock = h.device(notes_on).clock->lock();
    for (int k = 0; k < n; ++k) qv::notes::capture_note(*conn, *clock, "note " + std::to_string(k));
  }
  SessionHarness::Options options() {
    SessionHarness::Options o;
    o.devices = 2;
    o.before_start = [this](size_t i, auto& in, auto& hooks) { lan.add(i, in, hooks); };
    return o;
  }
  qv::rt::Runtime runtime{2};
  LoopbackLan lan;
  SessionHarness h;
};

// --- the bare loopback reference -------------------------------------------------------------

int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void write_frame(int fd, const Bytes& frame) {
  uint32_t len = htonl(static_cast<uint32_t>(frame.size()));
  write_all(fd, reinterpret_cast<const uint8_t*>(&len), 4);
  write_all(fd, frame.data(), frame.size());
}

Bytes read_frame(int fd) {
  uint32_t len = 0;
  if (!read_all(fd, reinterpret_cast<uint8_t*>(&len), 4)) return {};
  Bytes frame(ntohl(len));
  read_all(fd, frame.data(), frame.size());
  return frame;
}

qv::sync::crypto::Key32 bench_key() {
  qv::sync::crypto::Key32 key;
  key.fill(0x5A);
  return key;
}

// Sends the frames over a fresh loopback connection; the receiver opens each one.
void bare_transfer(const std::vector<Bytes>& frames, const qv::sync::crypto::SealHeader& header) {
  uint16_t port = 0;
  int listener = listen_loopback(port);
  std::thread receiver([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    for (size_t i = 0; i < frames.size(); ++i) {
      Bytes frame = read_frame(fd);
      benchmark::DoNotOptimize(qv::sync::crypto::open<qv::sync::engine::Msg>(bench_key(), header, frame));
    }
    ::close(fd);
  });
  int fd = connect_loopback(port);
  for (const Bytes& frame : frames) write_frame(fd, frame);
  receiver.join();
  ::close(fd);
  ::close(listener);
}

void lan_sync_10k(benchmark::State& state) {
  const auto ops = qv::bench::realistic_ops(kLanSyncOps);
  const qv::sync::crypto::SealHeader header{"01HSACC0000000000000000000", "A", "B", qv::sync::KeyKind::Op};
  std::vector<Bytes> frames;
  for (int i = 0; i < kLanSyncOps; i += kPerFrame)
    frames.push_back(qv::sync::crypto::seal(
        bench_key(), header,
        qv::sync::engine::Msg{qv::sync::engine::Msg::Ops{"A", {ops.begin() + i, ops.begin() + i + kPerFrame}}}));
  qv::bench::RatioTimer timer;
  double subject_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = std::make_unique<LanPair>(0, kLanSyncOps);
    const int64_t want = ops_of(pair->h, 0, 0);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    timer.subject([&] {
      pair->h.start(0);
      pair->h.start(1);
      pair->h.eventually([&] { return ops_of(pair->h, 1, 0) >= want; }, 120s);
    });
    subject_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ops_of(pair->h, 1, 0) < want) state.SkipWithError("B did not receive every operation");
    timer.reference([&] { bare_transfer(frames, header); });
    state.PauseTiming();
    pair.reset();
    state.ResumeTiming();
  }
  timer.report(state);
  state.counters["ops_per_s"] = subject_s > 0 ? kLanSyncOps * static_cast<double>(state.iterations()) / subject_s : 0;
}
BENCHMARK(lan_sync_10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void lan_first_op(benchmark::State& state) {
  const bool after_failed_dial = state.range(0) == 1;
  // Device 0 has the smaller id, so it is the one that dials.
  const size_t first = after_failed_dial ? 0 : 1, last = 1 - first;
  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = std::make_unique<LanPair>(first, 1);
    pair->h.start(first);
    if (after_failed_dial) {
      auto failed = [&] {
        auto tally = pair->lan.net(first)->tally();
        auto at = tally.dials.find(pair->h.id(last));
        return at != tally.dials.end() && !at->second.empty();
      };
      pair->h.eventually(failed, 10s);
      if (!failed()) state.SkipWithError("the first dial did not end");
    } else {
      std::this_thread::sleep_for(300ms);
    }
    state.ResumeTiming();
    timer.subject([&] {
      pair->h.start(last);
      pair->h.eventually([&] { return ops_of(pair->h, last, first) >= 1; }, 60s);
    });
    if (ops_of(pair->h, last, first) < 1) state.SkipWithError("the first operation did not arrive");
    timer.reference([&] {
      uint16_t port = 0;
      int listener = listen_loopback(port);
      std::thread echo([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        write_frame(fd, read_frame(fd));
        ::close(fd);
      });
      int fd = connect_loopback(port);
      write_frame(fd, Bytes(200, 0x11));
      benchmark::DoNotOptimize(read_frame(fd));
      echo.join();
      ::close(fd);
      ::close(listener);
    });
    state.PauseTiming();
    pair.reset();
    state.ResumeTiming();
  }
  timer.report(state);
}
BENCHMARK(lan_first_op)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(lan_first_op)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
