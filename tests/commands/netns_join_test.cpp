// Three devices joining one account, each a program core (qv_app_node) in a network namespace of its
// own, with quorvel-relay in the hub: A creates the account, B pairs its main space in by code, C joins
// the space as a second space of its own. Their writes converge over the relay; A and B link over
// the LAN and keep syncing while the relay is gone; once A has removed C, C's dials are refused at
// the handshake and nothing it writes reaches A or B, nor anything of theirs C. Skipped (with the
// reason) where no namespace can be made.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "netns_devices.h"
#include "util/netns_fixture.h"
#include "util/temp_dir.h"

namespace qv::test {
namespace {

using namespace netns;
using namespace std::chrono_literals;

constexpr const char* kRelayPort = "24701";
// A and B get device ids above any the program mints today, so C's (minted when it joins) is the
// smallest: of two listening devices the one with the smaller id dials, so C is the one that dials.
constexpr const char* kDeviceA = "7ZZZZZZZZZZZZZZZZZZZZZZZZA";
constexpr const char* kDeviceB = "7ZZZZZZZZZZZZZZZZZZZZZZZZB";

// quorvel-relay in the hub, keeping its accounts in a file across a stop.
class HubRelay {
 public:
  explicit HubRelay(NetnsLab& lab) : lab_(lab) {}
  ~HubRelay() { stop(); }
  bool start() {
    process_ = lab_.spawn('h', {QV_RELAY_BIN, "--listen", std::string(NetnsLab::kHubAddr) + ":" + kRelayPort,
                                "--test-control", "--plain-ws", "--state-file", dir_.file("relay.json").string()});
    return process_ && process_->read_line();
  }
  void stop() {
    if (process_) lab_.stop(process_->pid());
    process_.reset();
  }
  static std::string url() { return "ws://" + std::string(NetnsLab::kHubAddr) + ":" + kRelayPort + "/ws"; }

 private:
  NetnsLab& lab_;
  TempDir dir_;
  std::shared_ptr<NetnsProcess> process_;
};

bool has(const Strings& list, const std::string& item) { return std::find(list.begin(), list.end(), item) != list.end(); }

TEST(NetnsJoin, ThreeProgramCoresJoinLinkOverTheLanAndARemovedOneIsRefused) {
  QV_NETNS_LAB_OR_SKIP(lab, 3);
  HubRelay relay(*lab);
  ASSERT_TRUE(relay.start());
  Device a(*lab, 'a', {"--device-id", kDeviceA}), b(*lab, 'b', {"--device-id", kDeviceB}), c(*lab, 'c', {});
  ASSERT_TRUE(a.ready() && b.ready() && c.ready());
  const std::string url = HubRelay::url();

  for (const char* note : {"第一条", "第二条", "第三条"}) a.capture("main", note);
  ASSERT_TRUE(create_and_pair(a, b, url, 20s));

  const std::string c_code = json::parse(a.ok("sync_pair_start", {{"spaceId", "main"}})).get<std::string>();
  const json joined = json::parse(c.ok("join_space", {{"serverUrl", url}, {"code", c_code}, {"attemptId", "c"}}),
                                  nullptr, false);
  ASSERT_EQ(joined.value("kind", ""), "integrated") << joined.dump();
  const std::string cs = joined["space"]["id"];
  EXPECT_EQ(c.contents(cs), a.contents("main"));
  EXPECT_EQ(b.contents("main"), a.contents("main"));
  const std::string c_id = c.device_id(cs);
  c.ok("set_foreground_space", {{"spaceId", cs}});  // captures go to the foreground space
  ASSERT_LT(c_id, std::string(kDeviceA));

  // Everyone writes; all converge.
  auto start = Clock::now();
  a.capture("main", "甲写的");
  b.capture("main", "乙写的");
  c.capture(cs, "丙写的");
  ASSERT_TRUE(lab_eventually([&] {
    Strings want = a.contents("main");
    return want.size() == 6 && b.contents("main") == want && c.contents(cs) == want;
  }, 30s)) << a.contents("main").size() << " " << b.contents("main").size() << " " << c.contents(cs).size();
  std::cerr << "three devices converged in " << ms_since(start) << " ms\n";

  // A and B link over the LAN; with the relay gone their writes still cross. C's veth is down
  // meanwhile, so the only link either can hold is the one between them.
  ASSERT_TRUE(lab_eventually([&] { return a.lan_peers("main") == 2 && b.lan_peers("main") == 2; }, 60s))
      << a.status("main").dump() << b.status("main").dump();
  lab->set_link('c', false);
  relay.stop();
  ASSERT_TRUE(lab_eventually([&] { return a.lan_peers("main") == 1 && b.lan_peers("main") == 1; }, 20s))
      << a.status("main").dump() << b.status("main").dump();
  start = Clock::now();
  a.capture("main", "甲在局域网写的");
  b.capture("main", "乙在局域网写的");
  ASSERT_TRUE(lab_eventually([&] {
    Strings want = a.contents("main");
    return want.size() == 8 && b.contents("main") == want;
  }, 30s)) << a.contents("main").size() << " " << b.contents("main").size();
  std::cerr << "A and B converged over their LAN link alone in " << ms_since(start) << " ms\n";
  EXPECT_EQ(a.lan_peers("main"), 1u);
  lab->set_link('c', true);

  // The relay back, with its accounts: all three are online again and hold the same items.
  start = Clock::now();
  ASSERT_TRUE(relay.start());
  ASSERT_TRUE(lab_eventually([&] {
    return a.state("main") == "online" && b.state("main") == "online" && c.state(cs) == "online";
  }, 30s)) << a.status("main").dump() << b.status("main").dump() << c.status(cs).dump();
  ASSERT_TRUE(lab_eventually([&] { return c.contents(cs) == a.contents("main"); }, 30s));
  std::cerr << "online and converged " << ms_since(start) << " ms after the relay came back\n";

  // A removes C; C's links end and its relay logins are refused.
  EXPECT_EQ(a.ok("sync_device_admin", {{"spaceId", "main"}, {"deviceId", c_id}, {"action", "Remove"}}), "null");
  ASSERT_TRUE(lab_eventually([&] { return c.state(cs) != "online"; }, 20s)) << c.status(cs).dump();
  ASSERT_TRUE(lab_eventually([&] { return a.lan_peers("main") == 1 && b.lan_peers("main") == 1 && c.lan_peers(cs) == 0; },
                         30s))
      << a.status("main").dump() << b.status("main").dump() << c.status(cs).dump();

  // The relay gone again: C dials on the LAN, and A's handshake refuses it (its Intro matched the
  // account key, the roster gate refuses the device).
  relay.stop();
  const uint64_t refused_before = a.refused_inbound(c_id);
  c.capture(cs, "丙被移除后写的");
  a.capture("main", "甲在移除后写的");
  bool never_linked = true;
  const bool refused = lab_eventually([&] {
    never_linked = never_linked && c.lan_peers(cs) == 0 && a.lan_peers("main") == 1;
    return a.refused_inbound(c_id) > refused_before;
  }, 60s);
  EXPECT_TRUE(refused) << "C's dials never reached A's handshake: " << c.status(cs).dump();
  std::cerr << "A refused " << a.refused_inbound(c_id) - refused_before << " handshake(s) of C\n";
  EXPECT_TRUE(never_linked) << a.status("main").dump() << c.status(cs).dump();
  // A and B still sync with each other; no op crosses to or from C.
  EXPECT_TRUE(lab_eventually([&] { return has(b.contents("main"), "甲在移除后写的"); }, 20s));
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(has(a.contents("main"), "丙被移除后写的"));
  EXPECT_FALSE(has(b.contents("main"), "丙被移除后写的"));
  EXPECT_FALSE(has(c.contents(cs), "甲在移除后写的"));
  EXPECT_EQ(c.lan_peers(cs), 0u) << c.status(cs).dump();
}

}  // namespace
}  // namespace qv::test
