// The relay on an open network under attack, in a test lab of network namespaces: quorvel-relay
// serving in the hub; from 'a' a device that sends 1 MiB envelopes to itself and reads nothing,
// and an account whose second device reads nothing while the first sends it 1 MiB envelopes; from
// 'c' (an address no device logged in from) a run of account creations, then silent connections
// held and reopened. Meanwhile a legitimate pair in 'b' sends a small envelope every 200 ms, and one of its
// devices logs in afresh every few seconds. The relay's peak memory (VmHWM), the pair's delivery
// latency and its fresh logins are measured and printed. Skipped (with the reason) where no
// namespace can be made.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "sync/transport/signing.h"
#include "relay_steps.h"
#include "util/netns_fixture.h"
#include "util/relay_fixture.h"
#include "util/relay_peer.h"
#include "util/sanitizers.h"
#include "util/temp_dir.h"

namespace qv::relay::netns_attack {
namespace {

using namespace qv::test;
using namespace sync::transport;
using namespace test_steps;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPort = "24703";
constexpr auto kAttack = 60s;

std::string ulid_of(char kind, int n) { return fmt::format("01HZX3J4K5M6N7P8Q9R0S{}{:04}", kind, n); }

// The answer to RegisterFirst for `device` on a connection of its own.
ServerMsg register_first(const std::string& url, const TestDevice& device) {
  RelayPeer peer(device);
  peer.dial(url);
  send_register_first(peer, device);
  return peer.next();
}

// The next message of one of these kinds, dropping the others.
template <class... M>
ServerMsg next_of(RelayPeer& peer, std::chrono::milliseconds limit = 10s) {
  for (;;) {
    ServerMsg msg = peer.next(limit);
    if ((std::holds_alternative<M>(msg.kind) || ...)) return msg;
  }
}

// Pairs `joiner` into the account of the logged-in `opener`. REQUIRES: on the joiner's namespace.
void pair_in(const std::string& url, RelayPeer& opener, const TestDevice& joiner) {
  opener.send({ClientMsg::PairOpen{}});
  const uint64_t slot = std::get<ServerMsg::PairSlot>(next_of<ServerMsg::PairSlot>(opener).kind).slot;
  RelayPeer j(joiner);
  j.dial(url);
  j.send({ClientMsg::PairJoin{slot}});
  next_of<ServerMsg::PairPeer>(opener);
  send_register_device(opener, joiner);
  next_of<ServerMsg::Registered>(opener);
}

TEST(NetnsRelayAttack, NonReadersAndFloodsLeaveALegitimatePairSyncingInBoundedMemory) {
  QV_NETNS_LAB_OR_SKIP(lab, 3);
  TempDir dir;
  const auto log = dir.file("relay.log");
  const std::string url = fmt::format("ws://{}:{}/ws", NetnsLab::kHubAddr, kPort);
  const auto relay = lab->spawn('h',
                                {QV_RELAY_BIN, "--listen", fmt::format("{}:{}", NetnsLab::kHubAddr, kPort),
                                 "--state-file", dir.file("state.json").string(), "--plain-ws",
                                 "--accounts-per-address", "3", "--max-accounts", "100", "--max-unauthenticated", "32"},
                                log);
  ASSERT_TRUE(eventually([&] { return read_file(log).find(" listening on ") != std::string::npos; }, 10s));

  // The legitimate pair, the attackers' accounts.
  const TestDevice l1 = make_device(ulid_of('M', 0), ulid_of('M', 1)), l2 = make_device(l1.account, ulid_of('M', 2));
  const TestDevice x1 = make_device(ulid_of('X', 0), ulid_of('X', 1));
  const TestDevice y1 = make_device(ulid_of('Y', 0), ulid_of('Y', 1)), y2 = make_device(y1.account, ulid_of('Y', 2));
  RelayPeer pl1(l1), pl2(l2), px(x1), py1(y1), py2(y2);
  ASSERT_TRUE(lab->run_in('b', [&] {
    ASSERT_TRUE(std::holds_alternative<ServerMsg::Authed>(register_first(url, l1).kind));
    pl1.login(url);
    pair_in(url, pl1, l2);
    pl2.login(url);
  }));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(lab->run_in('a', [&] {
    ASSERT_TRUE(std::holds_alternative<ServerMsg::Authed>(register_first(url, x1).kind));
    px.login(url);
    ASSERT_TRUE(std::holds_alternative<ServerMsg::Authed>(register_first(url, y1).kind));
    py1.login(url);
    pair_in(url, py1, y2);
    py2.login(url);
  }));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  size_t creations_refused = 0;
  ASSERT_TRUE(lab->run_in('c', [&] {
    // A run of creations from one address: past its three an hour, "busy".
    for (int i = 0; i < 20; ++i) {
      const ServerMsg answer = register_first(url, make_device(ulid_of('Z', i), ulid_of('Z', 100 + i)));
      if (const auto* err = std::get_if<ServerMsg::Err>(&answer.kind); err && err->code == "busy") ++creations_refused;
    }
  }));
  EXPECT_EQ(creations_refused, 17u);

  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  // 'a': 1 MiB envelopes to itself, nothing read; a fresh login when the relay closes it.
  threads.emplace_back([&] {
    const Bytes big(1 << 20, 0xA1);
    for (uint64_t n = 1; !stop; ++n) {
      try {
        px.send({ClientMsg::Send{n, x1.device, Lane::Mail, big}});
      } catch (const std::exception&) {
        if (stop) break;
        lab->run_in('a', [&] {
          try {
            px.login(url);
          } catch (const std::exception&) {
          }
        });
      }
    }
  });
  // 'a': the first device of the other account sends 1 MiB envelopes to the second, which reads nothing.
  std::atomic<uint64_t> y_acked = 0, y_busy = 0;
  threads.emplace_back([&] {
    const Bytes big(1 << 20, 0xC1);
    try {
      for (uint64_t n = 1; !stop; ++n) {
        py1.send({ClientMsg::Send{n, y2.device, Lane::Mail, big}});
        const ServerMsg receipt = next_of<ServerMsg::Ack, ServerMsg::Nack>(py1, 40s);
        if (std::holds_alternative<ServerMsg::Ack>(receipt.kind)) ++y_acked;
        else ++y_busy, std::this_thread::sleep_for(50ms);
      }
    } catch (const std::exception&) {
    }
  });
  // 'c': 32 silent connections, each reopened once closed (the relay holds 24 of them at most).
  std::atomic<uint64_t> silent_opened = 0;
  threads.emplace_back([&] {
    lab->run_in('c', [&] {
      std::vector<int> fds;
      const uint16_t port = static_cast<uint16_t>(std::stoi(kPort));
      while (!stop) {
        std::erase_if(fds, [](int fd) {
          if (!closed_within(fd, 0ms)) return false;
          ::close(fd);
          return true;
        });
        while (fds.size() < 32 && !stop) {
          const int fd = connect_tcp(NetnsLab::kHubAddr, port);
          if (fd < 0) break;
          fds.push_back(fd);
          ++silent_opened;
        }
        std::this_thread::sleep_for(100ms);
      }
      for (int fd : fds) ::close(fd);
    });
  });
  // The sampler: the relay's peak and present memory.
  size_t hwm_kb = 0, rss_max_kb = 0;
  threads.emplace_back([&] {
    while (!stop) {
      hwm_kb = std::max(hwm_kb, proc_status_kb(relay->pid(), "VmHWM"));
      rss_max_kb = std::max(rss_max_kb, proc_status_kb(relay->pid(), "VmRSS"));
      std::this_thread::sleep_for(200ms);
    }
  });

  // 'b': an envelope every 200 ms from L1 to L2, each stamped with its sending time; every 5 s L2
  // logs in afresh (the reserved quarter of the unauthenticated budget lets it in).
  std::vector<double> latencies_ms, login_ms;
  const auto start = Clock::now();
  uint64_t n = 0;
  size_t lost = 0;
  auto next_relogin = start + 5s;
  while (Clock::now() - start < kAttack) {
    const auto sent = Clock::now();
    pl1.send({ClientMsg::Send{++n, l2.device, Lane::Mail, blob(std::to_string(n))}});
    const ServerMsg got = next_of<ServerMsg::Deliver>(pl2, 10s);
    const auto delivered = Clock::now();
    if (std::get<ServerMsg::Deliver>(got.kind).blob != blob(std::to_string(n))) ++lost;
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(delivered - sent).count());
    next_of<ServerMsg::Ack, ServerMsg::Nack>(pl1);
    if (Clock::now() >= next_relogin) {
      next_relogin += 5s;
      const auto t0 = Clock::now();
      ASSERT_TRUE(lab->run_in('b', [&] { pl2.login(url); }));
      login_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::this_thread::sleep_until(sent + 200ms);
  }
  stop = true;
  lab->stop(relay->pid());
  for (auto& t : threads) t.join();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::sort(login_ms.begin(), login_ms.end());
  const auto at = [](const std::vector<double>& v, double q) { return v.empty() ? 0.0 : v[size_t(q * (v.size() - 1))]; };
  const std::string text = read_file(log);
  size_t refusal_lines = 0;
  for (size_t p = text.find(" refused: "); p != std::string::npos; p = text.find(" refused: ", p + 1)) ++refusal_lines;
  std::cout << fmt::format(
                   "relay under attack for {} s: VmHWM {:.1f} MB (largest VmRSS seen {:.1f} MB); pair: {} envelopes, "
                   "latency median {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms, {} out of order; fresh logins {} of them, "
                   "max {:.0f} ms; non-reader peer: {} acked, {} busy; silent connections opened {}, refusal lines {}\n",
                   kAttack.count(), hwm_kb / 1024.0, rss_max_kb / 1024.0, latencies_ms.size(), at(latencies_ms, 0.5),
                   at(latencies_ms, 0.99), at(latencies_ms, 1.0), lost, login_ms.size(), at(login_ms, 1.0),
                   y_acked.load(), y_busy.load(), silent_opened.load(), refusal_lines);
  // ASan's quarantine and shadow memory hold hundreds of MB of their own: the bound is the plain
  // build's to keep.
  if (!test::kAddressSanitizer) {
    EXPECT_LT(hwm_kb, 128u * 1024);
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_LT(at(latencies_ms, 0.99), 1000.0);
  EXPECT_GE(login_ms.size(), 10u);
  EXPECT_LT(at(login_ms, 1.0), 5000.0);
  EXPECT_GT(y_busy.load(), 0u);  // the non-reader's queue and then its mailbox were bounded
  EXPECT_NE(text.find("nothing of its queue was written within 30 s"), std::string::npos);
  EXPECT_LT(refusal_lines, 200u);  // one per address per minute, not one per refused connection
}

}  // namespace
}  // namespace qv::relay::netns_attack
