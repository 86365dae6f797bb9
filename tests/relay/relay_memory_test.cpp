// What connections may make the relay hold. Each case is a few scripted clients on loopback that
// send and read in their own way against a real relay; the relay's peak memory (VmHWM) must stay
// under the case's figure, and the case checks what the clients were told.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include "relay/src/frame_limits.h"
#include "relay_ids.h"
#include "relay_steps.h"
#include "sync/transport/relay_conn.h"
#include "util/relay_fixture.h"
#include "util/relay_peer.h"
#include "util/sanitizers.h"
#include "util/temp_dir.h"

namespace qv::relay::memory {
namespace {

using namespace qv::test;
using namespace sync::transport;
using namespace test_ids;
using namespace test_steps;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The next message that is none of the presence notices a device gets unasked.
ServerMsg next_answer(RelayPeer& peer) {
  for (;;) {
    ServerMsg msg = peer.next(scaled(10s));
    if (!std::holds_alternative<ServerMsg::Peer>(msg.kind)) return msg;
  }
}

// An opener floods its slot with pairing blobs while the joiner reads nothing: a blob past what
// pairing needs is not relayed, and once the joiner's queue is full the opener hears "busy".
void pairing_flood(RelayProcess& relay) {
  const TestDevice a = make_device(kAccount, kA);
  seed_account(relay, {a});
  RelayPeer opener(a), joiner(make_device(kAccount, kNew));
  log_in(opener, relay);
  const uint64_t slot = open_and_join(relay, opener, joiner);
  opener.send({ClientMsg::PairMsg{slot, Bytes(4 << 20, 0x11)}});
  opener.send({ClientMsg::PairMsg{slot, blob("pake")}});
  EXPECT_EQ(joiner.expect<ServerMsg::PairMsg>().blob, blob("pake"));
  const Bytes largest(kMaxPairBlob, 0x22);
  for (int i = 0; i < 3000; ++i) opener.send({ClientMsg::PairMsg{slot, largest}});  // 48 MiB
  const ServerMsg answer = opener.next(scaled(10s));
  const auto* err = std::get_if<ServerMsg::Err>(&answer.kind);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, "busy");
}

// A Ping with bytes after its end, as a connection that never logs in.
Bytes ping_with_tail(size_t tail) {
  Bytes frame = encode_client_msg({ClientMsg::Ping{}});
  frame.resize(frame.size() + tail, 0x00);
  return frame;
}

// Connections that never log in send one large frame each: each is refused from its header; a
// small Ping with bytes after its end is refused too, and a bare one answered.
void large_frames_before_login(RelayProcess& relay) {
  std::vector<std::unique_ptr<RelayPeer>> peers;
  for (int i = 0; i < 24; ++i) {
    peers.push_back(std::make_unique<RelayPeer>(make_device(kAccount, kB)));
    peers.back()->dial(relay);
    try {
      peers.back()->send_raw(ping_with_tail(6 << 20));
    } catch (const Error&) {  // the relay may close before all of it is written
    }
  }
  for (auto& peer : peers) EXPECT_NE(peer->error_of_next(scaled(10s)), "");
  RelayPeer tail(make_device(kAccount, kB)), bare(make_device(kAccount, kC));
  tail.dial(relay);
  tail.send_raw(ping_with_tail(3));
  EXPECT_NE(tail.error_of_next(), "");
  bare.dial(relay);
  EXPECT_TRUE(bare.quiet());
}

// Two devices of one account: `sender` sends `size`-byte envelopes to `receiver` as fast as the
// relay takes them until `stop`; a "busy" makes it wait a little. Returns the Acks it got.
uint64_t send_until(RelayPeer& sender, const std::string& to, size_t size, const std::atomic<bool>& stop,
                    std::atomic<bool>& receiver_gone) {
  const Bytes body(size, 0x5A);
  uint64_t acked = 0;
  for (uint64_t n = 1; !stop && !receiver_gone; ++n) {
    sender.send({ClientMsg::Send{n, to, Lane::Direct, body}});
    for (;;) {
      ServerMsg msg = sender.next(scaled(10s));
      if (const auto* peer = std::get_if<ServerMsg::Peer>(&msg.kind); peer && !peer->online) receiver_gone = true;
      if (std::holds_alternative<ServerMsg::Ack>(msg.kind)) {
        ++acked;
        break;
      }
      if (std::holds_alternative<ServerMsg::Nack>(msg.kind)) {
        std::this_thread::sleep_for(20ms);
        break;
      }
    }
  }
  return acked;
}

// A receiver that reads 1 MB/s behind a sender that keeps its queue full is never closed: the
// drain rule judges whether anything of its queue was written, not how full it is.
void slow_reader(RelayProcess& relay, std::chrono::seconds lasting) {
  const TestDevice a = make_device(kAccount, kA), b = make_device(kAccount, kB);
  seed_account(relay, {a, b});
  RelayPeer pa(a), pb(b);
  log_in(pb, relay);
  log_in(pa, relay);
  std::atomic<bool> stop = false, b_gone = false;
  size_t read = 0;
  std::string b_error;
  std::thread reader([&] {
    const auto start = Clock::now();
    try {
      while (Clock::now() - start < lasting) {
        const ServerMsg msg = pb.next(scaled(10s));
        if (const auto* d = std::get_if<ServerMsg::Deliver>(&msg.kind)) read += d->blob.size();
        std::this_thread::sleep_until(start + std::chrono::microseconds(read));  // 1 byte per µs
      }
    } catch (const Error& e) {
      b_error = e.what();
    }
    stop = true;
  });
  const uint64_t acked = send_until(pa, kB, 256 * 1024, stop, b_gone);
  reader.join();
  EXPECT_EQ(b_error, "");
  EXPECT_FALSE(b_gone);
  EXPECT_GT(acked, 0u);
  EXPECT_GE(read, static_cast<size_t>(lasting.count()) * 500'000);  // half its pace, on a busy machine
  std::cout << fmt::format("a 1 MB/s reader kept for {} s: read {:.1f} MB, {} envelopes acked\n", lasting.count(),
                           read / 1e6, acked);
}

// A device that reads nothing but sends a Ping now and then, while its queue stays below the bound
// (the writes to it wait on TCP): closed once nothing of its queue was written for a whole period.
void pinger_that_reads_nothing(RelayProcess& relay) {
  const TestDevice a = make_device(kAccount, kA), b = make_device(kAccount, kB);
  seed_account(relay, {a, b});
  RelayPeer pa(a), pb(b);
  log_in(pb, relay);
  log_in(pa, relay);
  const Bytes body(1 << 20, 0x6B);
  for (uint64_t n = 1; n <= 24; ++n) {  // 24 MiB: past what the sockets' buffers hold
    pa.send({ClientMsg::Send{n, kB, Lane::Direct, body}});
    EXPECT_TRUE(std::holds_alternative<ServerMsg::Ack>(next_answer(pa).kind)) << n;
  }
  std::atomic<bool> stop = false;
  std::thread pinger([&] {
    try {
      while (!stop) {
        pb.send({ClientMsg::Ping{}});
        std::this_thread::sleep_for(200ms);
      }
    } catch (const Error&) {
    }
  });
  EXPECT_EQ(pa.expect<ServerMsg::Peer>(scaled(15s)), (ServerMsg::Peer{kB, false}));
  stop = true;
  pinger.join();
}

// The relay's peak resident memory, in MB.
double peak_mb(const RelayProcess& relay) { return proc_status_kb(relay.pid(), "VmHWM") / 1024.0; }

TEST(RelayHolds, WhatAConnectionSendsAndReadsKeepsTheRelayInBounds) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(RelayProcess&)> run;
    double peak_mb;  // the relay's VmHWM must stay under this
  };
  // A drain period must be longer than the kernel takes to wake a writer at 1 MB/s: it does once a
  // good part of the socket's send buffer (up to 4 MB) is free again.
  const std::string drain = std::to_string(scaled(3000ms).count());
  const std::vector<Case> cases = {
      {"an opener flooding a joiner that reads nothing", {}, pairing_flood, 48},
      {"24 connections sending one 6 MB frame before login", {}, large_frames_before_login, 32},
      {"a 1 MB/s reader behind a fast sender",
       {"--queue-bytes", "1048576", "--drain-timeout-ms", drain},
       [](RelayProcess& relay) { slow_reader(relay, 8s); },
       48},
      {"a pinger that reads nothing below the queue's bound",
       {"--queue-bytes", "67108864", "--drain-timeout-ms", drain},
       pinger_that_reads_nothing,
       80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RelayProcess relay({.args = c.args, .log_file = dir.file("relay.log")});
    struct ShowLog {
      std::filesystem::path log;
      ~ShowLog() {
        if (::testing::Test::HasFailure()) std::cout << read_file(log);
      }
    } show{dir.file("relay.log")};
    try {
      c.run(relay);
    } catch (const std::exception& e) {  // a client's read that timed out, say: the figure still counts
      ADD_FAILURE() << e.what();
    }
    const double peak = peak_mb(relay);
    std::cout << fmt::format("{}: relay VmHWM {:.1f} MB\n", c.name, peak);
    // ASan's quarantine and shadow memory hold hundreds of MB of their own.
    if (!kAddressSanitizer) EXPECT_LT(peak, c.peak_mb);
  }
}

// The long form of the slow reader, for a figure by hand:
//   QV_SLOW_READER_SECONDS=60 qv_tests_relay --gtest_filter='*SlowReaderForLong*'
TEST(RelayHolds, SlowReaderForLong) {
  const char* seconds = std::getenv("QV_SLOW_READER_SECONDS");
  if (!seconds) GTEST_SKIP() << "set QV_SLOW_READER_SECONDS to run it";
  TempDir dir;
  RelayProcess relay({.args = {"--drain-timeout-ms", "3000"}, .log_file = dir.file("relay.log")});
  slow_reader(relay, std::chrono::seconds(std::stoi(seconds)));
  std::cout << fmt::format("relay VmHWM {:.1f} MB\n", peak_mb(relay));
}

}  // namespace
}  // namespace qv::relay::memory
