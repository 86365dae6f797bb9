// Devices in network namespaces of their own, each a qv_sync_node process, with quorvel-relay in the hub:
// adverts learned through the relay make LAN links over the veths, and the links carry the sync
// while the relay is gone. Skipped (with the reason) where no namespace can be made.
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "base/util/text.h"
#include "sync/lan/dial_planner.h"
#include "util/netns_fixture.h"
#include "util/relay_fixture.h"
#include "util/session_harness.h"
#include "util/temp_dir.h"

namespace qv::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "01HSACC0000000000000000000";
constexpr const char* kRelayPort = "24700";

// The account's devices in namespaces 'a'.. and the relay at 10.231.0.254:24700 in the hub.
class LanAccount {
 public:
  // Device i gets the harness id numbered order[i] (1, 2, … by default); device 0 is the admin.
  LanAccount(NetnsLab& lab, int devices, std::vector<size_t> order = {}) : lab_(lab) {
    for (int i = 0; i < devices; ++i)
      keys_.push_back(make_device(kAccount, harness_device_id(order.empty() ? i + 1 : order.at(i))));
  }

  ::testing::AssertionResult start_relay() {
    relay_ = lab_.spawn('h', {QV_RELAY_BIN, "--listen", std::string(NetnsLab::kHubAddr) + ":" + kRelayPort,
                              "--test-control", "--plain-ws"});
    if (!relay_ || !relay_->read_line()) return ::testing::AssertionFailure() << "quorvel-relay did not start";
    json list = json::array();
    for (size_t i = 0; i < keys_.size(); ++i)
      list.push_back({{"device", keys_[i].device}, {"pubkey", util::hex_lower(keys_[i].pubkey)}, {"admin", i == 0}});
    json answer = relay_->ask({{"cmd", "seed"}, {"account", kAccount}, {"devices", list}}, 15s);
    if (answer.is_null() || !answer.value("ok", false)) return ::testing::AssertionFailure() << answer.dump();
    return ::testing::AssertionSuccess();
  }
  void stop_relay() {
    if (relay_) lab_.stop(relay_->pid());
    relay_.reset();
  }

  ::testing::AssertionResult start_node(size_t i) {
    const char ns = NetnsLab::kDevices[i];
    const TestDevice& k = keys_.at(i);
    dirs_.emplace(i, std::make_unique<TempDir>());
    auto node = lab_.spawn(ns, {QV_SYNC_NODE_BIN, "--dir", dirs_.at(i)->path().string(), "--account", kAccount,
                                "--device", k.device, "--seed", util::hex_lower(k.seed), "--url",
                                "ws://" + std::string(NetnsLab::kHubAddr) + ":" + kRelayPort + "/ws"});
    std::optional<std::string> ready = node ? node->read_line(20s) : std::nullopt;
    if (!ready || json::parse(*ready, nullptr, false).value("ready", false) != true)
      return ::testing::AssertionFailure() << "qv_sync_node " << ns << " did not start: " << ready.value_or("");
    nodes_[i] = node;
    return ::testing::AssertionSuccess();
  }

  json ask_node(size_t i, const json& command) { return nodes_.at(i)->ask(command, 15s); }
  // The node's status, or {"no_answer": how the process is} (running, stopped, ended by a signal, …).
  json status(size_t i) {
    json s = ask_node(i, {{"cmd", "status"}});
    return s.is_null() ? json{{"no_answer", nodes_.at(i)->state()}} : s;
  }
  json counts(size_t i) { return ask_node(i, {{"cmd", "counts"}}); }
  void capture(size_t i, int n) { ASSERT_EQ(ask_node(i, {{"cmd", "capture"}, {"n", n}}).value("ok", false), true); }
  std::vector<std::string> adverts(size_t i) {
    json a = ask_node(i, {{"cmd", "adverts"}});
    return a.is_object() ? a["adverts"].get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  uint64_t lan_peers(size_t i) {
    json s = status(i);
    return s.is_object() ? s.value("lan_peers", uint64_t{0}) : 0;
  }
  // Inbound connections from device j that device i refused after their Intro.
  uint64_t refused_from(size_t i, size_t j) {
    json t = ask_node(i, {{"cmd", "lan"}});
    return t.is_object() ? t["refused_inbound"].value(id(j), uint64_t{0}) : 0;
  }
  // Device i's dials to device j that ended so ("linked", "refused", …).
  uint64_t dials(size_t i, size_t j, const std::string& end) {
    json t = ask_node(i, {{"cmd", "lan"}});
    if (!t.is_object() || !t["dials"].contains(id(j))) return 0;
    return t["dials"][id(j)].value(end, uint64_t{0});
  }
  uint64_t all_dials(size_t i, size_t j) {
    json t = ask_node(i, {{"cmd", "lan"}});
    uint64_t n = 0;
    if (t.is_object() && t["dials"].contains(id(j)))
      for (const auto& [end, count] : t["dials"][id(j)].items()) n += count.get<uint64_t>();
    return n;
  }
  bool online(size_t i) {
    json s = status(i);
    return s.is_object() && s.value("state", "") == "online";
  }
  // The number of device j's operations that device i holds.
  int64_t ops_of(size_t i, size_t j) {
    json c = counts(i);
    if (!c.is_object() || !c["origins"].is_object()) return -1;  // no answer in time, or an error's
    return c["origins"].value(id(j), int64_t{0});
  }
  const std::string& id(size_t i) const { return keys_.at(i).device; }
  NetnsProcess& node(size_t i) { return *nodes_.at(i); }

 private:
  NetnsLab& lab_;
  std::vector<TestDevice> keys_;
  std::shared_ptr<NetnsProcess> relay_;
  std::map<size_t, std::unique_ptr<TempDir>> dirs_;
  std::map<size_t, std::shared_ptr<NetnsProcess>> nodes_;
};

// Two devices that learned each other's adverts through the relay and linked over the LAN.
#define QV_LINKED_PAIR(lab, account)                                                                  \
  QV_NETNS_LAB_OR_SKIP(lab, 2);                                                                       \
  LanAccount account(*lab, 2);                                                                        \
  ASSERT_TRUE(account.start_relay());                                                                 \
  ASSERT_TRUE(account.start_node(0));                                                                 \
  ASSERT_TRUE(account.start_node(1));                                                                 \
  ASSERT_TRUE(lab_eventually([&] { return account.online(0) && account.online(1); }, 20s));               \
  ASSERT_TRUE(lab_eventually(                                                                             \
      [&] {                                                                                           \
        return account.adverts(0) == std::vector{account.id(1)} &&                                    \
               account.adverts(1) == std::vector{account.id(0)};                                      \
      },                                                                                              \
      20s));                                                                                          \
  ASSERT_TRUE(lab_eventually([&] { return account.lan_peers(0) == 1 && account.lan_peers(1) == 1; }, 30s)) \
      << account.status(0).dump() << account.status(1).dump();

TEST(NetnsSync, AdvertsThroughTheRelayMakeALinkThatCarriesEveryCaptureWhileTheRelayIsDown) {
  QV_LINKED_PAIR(lab, account);

  account.stop_relay();
  account.capture(0, 100);
  account.capture(1, 100);
  ASSERT_TRUE(lab_eventually([&] { return account.ops_of(1, 0) == account.ops_of(0, 0) &&
                                      account.ops_of(0, 1) == account.ops_of(1, 1); }, 30s))
      << account.counts(0).dump() << account.counts(1).dump();
  EXPECT_GE(account.ops_of(0, 0), 100);
  EXPECT_EQ(account.counts(0)["items"], 200);
  EXPECT_EQ(account.counts(1)["items"], 200);

  // With the relay back both sync over it again, and nothing arrives twice.
  ASSERT_TRUE(account.start_relay());
  ASSERT_TRUE(lab_eventually([&] { return account.online(0) && account.online(1); }, 20s));
  account.capture(0, 1);
  ASSERT_TRUE(lab_eventually([&] { return account.ops_of(1, 0) == account.ops_of(0, 0); }, 20s));
  std::this_thread::sleep_for(2s);
  json a = account.counts(0), b = account.counts(1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["items"], 201);
}

TEST(NetnsSync, AStoppedPeerIsClosedByTheWatchdogAndRelinksOnceItRunsAgain) {
  QV_LINKED_PAIR(lab, account);
  ASSERT_EQ(kill(account.node(0).pid(), SIGSTOP), 0);
  EXPECT_TRUE(lab_eventually([&] { return account.lan_peers(1) == 0; }, 15s)) << account.status(1).dump();
  ASSERT_EQ(kill(account.node(0).pid(), SIGCONT), 0);
  ASSERT_TRUE(lab_eventually([&] { return account.lan_peers(0) == 1 && account.lan_peers(1) == 1; }, 45s))
      << account.status(0).dump() << account.status(1).dump() << account.ask_node(0, {{"cmd", "lan"}}).dump()
      << account.ask_node(1, {{"cmd", "lan"}}).dump();
  account.stop_relay();  // what follows can only travel over the new link
  account.capture(1, 5);
  EXPECT_TRUE(lab_eventually([&] { return account.ops_of(0, 1) == 5; }, 20s)) << account.counts(0).dump();
}

TEST(NetnsSync, AVethDownInTheMiddleOfACatchUpLosesNothingAndConvergesOnceUp) {
  QV_LINKED_PAIR(lab, account);
  account.stop_relay();

  lab->set_link('b', false);
  account.capture(0, 3000);
  lab->set_link('b', true);
  ASSERT_TRUE(lab_eventually([&] { return account.ops_of(1, 0) > 0; }, 30s));
  lab->set_link('b', false);
  // What the receiver holds is whole: every operation it took in made its item.
  json mid = account.counts(1);
  ASSERT_TRUE(mid.is_object() && mid["origins"].is_object())
      << "counts: " << mid.dump() << " status: " << account.status(1).dump();
  const int64_t taken = mid["origins"].value(account.id(0), int64_t{0});
  if (taken == account.ops_of(0, 0)) std::cerr << "note: the catch-up ended before the veth went down\n";
  EXPECT_EQ(mid["items"], taken);
  std::this_thread::sleep_for(2s);
  lab->set_link('b', true);
  ASSERT_TRUE(lab_eventually([&] { return account.ops_of(1, 0) == account.ops_of(0, 0); }, 60s))
      << account.counts(1).dump() << account.status(1).dump();
  EXPECT_EQ(account.counts(1)["items"], 3000);
}

// C has the smallest id, so of the three listeners it is the one that dials A and B (and A dials
// B). Once removed, C keeps dialling them; each refuses it before the Accept and never dials it.
TEST(NetnsSync, ADeviceRemovedThroughTheRelayIsRefusedOnTheLanOnceTheRelayIsGone) {
  QV_NETNS_LAB_OR_SKIP(lab, 3);
  LanAccount account(*lab, 3, {2, 3, 1});
  ASSERT_LT(account.id(2), account.id(0));
  ASSERT_TRUE(account.start_relay());
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(account.start_node(i));
  // A first dial that reached its peer before the peer stored the dialler's advert is refused
  // (often, with three devices), and is dialled again as soon as the peer's Hello says it has the
  // advert (a Hello round of a second), not after the re-dial back-off. That back-off is not
  // stretched on a slow build, so neither is the bound: each link follows a refusal seen by less.
  const auto before_backoff = std::chrono::seconds(sync::lan_net::kFirstBackoffSecs) - 3s;
  const std::vector<std::pair<size_t, size_t>> dialler_and_peer = {{2, 0}, {2, 1}, {0, 1}};
  std::map<std::pair<size_t, size_t>, Clock::time_point> refused_seen, linked_seen;
  ASSERT_TRUE(lab_eventually([&] {
    for (const auto& pair : dialler_and_peer) {
      if (!refused_seen.contains(pair) && account.dials(pair.first, pair.second, "refused") > 0)
        refused_seen[pair] = Clock::now();
      if (!linked_seen.contains(pair) && account.dials(pair.first, pair.second, "linked") > 0)
        linked_seen[pair] = Clock::now();
    }
    return linked_seen.size() == dialler_and_peer.size();
  }, 40s)) << account.status(0).dump() << account.status(2).dump() << account.ask_node(2, {{"cmd", "lan"}}).dump();
  for (const auto& [pair, refused] : refused_seen)
    EXPECT_LT(linked_seen.at(pair) - refused, before_backoff) << pair.first << " dialling " << pair.second;
  EXPECT_TRUE(lab_eventually([&] { return account.lan_peers(0) == 2 && account.lan_peers(2) == 2; }, 5s))
      << account.status(0).dump() << account.status(2).dump();

  json removed = account.ask_node(0, {{"cmd", "remove"}, {"device", account.id(2)}});
  ASSERT_EQ(removed.value("answer", ""), "done") << removed.dump();
  ASSERT_TRUE(lab_eventually([&] { return account.lan_peers(0) == 1 && account.lan_peers(1) == 1; }, 20s))
      << account.status(0).dump() << account.status(1).dump();
  account.stop_relay();
  const uint64_t linked_before = account.dials(2, 0, "linked") + account.dials(2, 1, "linked");
  const uint64_t refused_at_a = account.refused_from(0, 2), refused_at_b = account.refused_from(1, 2);
  const uint64_t refused_to_a = account.dials(2, 0, "refused"), refused_to_b = account.dials(2, 1, "refused");

  // C still holds the account key and the adverts, and dials again after its back-off; A and B
  // refuse it at the handshake, and C sees its dials refused.
  account.capture(2, 5);
  account.capture(0, 5);
  EXPECT_TRUE(lab_eventually([&] { return account.refused_from(0, 2) > refused_at_a && account.refused_from(1, 2) > refused_at_b; },
                         40s))
      << account.ask_node(0, {{"cmd", "lan"}}).dump() << account.ask_node(1, {{"cmd", "lan"}}).dump();
  EXPECT_TRUE(lab_eventually([&] { return account.dials(2, 0, "refused") > refused_to_a &&
                                      account.dials(2, 1, "refused") > refused_to_b; }, 5s))
      << account.ask_node(2, {{"cmd", "lan"}}).dump();
  EXPECT_EQ(account.dials(2, 0, "linked") + account.dials(2, 1, "linked"), linked_before);
  EXPECT_EQ(account.all_dials(0, 2), 0u);
  EXPECT_EQ(account.all_dials(1, 2), 0u);
  EXPECT_EQ(account.lan_peers(2), 0u) << account.status(2).dump();
  EXPECT_EQ(account.lan_peers(0), 1u);
  EXPECT_EQ(account.ops_of(0, 2), 0);
  EXPECT_EQ(account.ops_of(1, 2), 0);
  EXPECT_EQ(account.ops_of(2, 0), 0);
  // A and B still sync with each other over their link.
  EXPECT_TRUE(lab_eventually([&] { return account.ops_of(1, 0) == account.ops_of(0, 0); }, 10s));
}

}  // namespace
}  // namespace qv::test
