// The namespace lab itself: the relay in the hub, reached from every device over the bridge, and
// nothing left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "util/netns_fixture.h"
#include "util/sanitizers.h"
#include "util/temp_dir.h"

namespace qv::test {
namespace {

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// bash's /dev/tcp: "reached" once a TCP connection to addr:port is open, within 3 s.
CommandResult connect_from(NetnsLab& lab, char device, const std::string& addr, const std::string& port) {
  return lab.exec(device, {"timeout", "3", "bash", "-c", "exec 3<>/dev/tcp/" + addr + "/" + port + " && echo reached"});
}

bool listed(const std::string& name) {
  std::string list = run_command({"ip", "netns", "list"}).out;
  return list.find(name + " ") != std::string::npos || list.find(name + "\n") != std::string::npos;
}

TEST(NetnsLab, TheRelayInTheHubIsReachedFromEveryDeviceAndNothingLeaves) {
  QV_NETNS_LAB_OR_SKIP(lab, 3);
  auto relay = lab->spawn('h', {QV_RELAY_BIN, "--listen", std::string(NetnsLab::kHubAddr) + ":0",
                                "--test-control", "--plain-ws"});
  ASSERT_TRUE(relay);
  std::optional<std::string> port = relay->read_line();
  ASSERT_TRUE(port) << "quorvel-relay printed no port";
  for (char d : std::string("abc")) {
    SCOPED_TRACE(d);
    CommandResult r = connect_from(*lab, d, NetnsLab::kHubAddr, *port);
    EXPECT_EQ(r.out, "reached\n") << r.err;
    EXPECT_EQ(lab->exec(d, {"ip", "route", "show", "default"}).out, "");  // no way off the lab
    EXPECT_EQ(lab->exec(d, {"ip", "-4", "-o", "addr", "show", "dev", "eth0"}).out.find(NetnsLab::device_addr(d)) ==
                  std::string::npos,
              false);
  }
  // Devices reach each other over the bridge (as a LAN link will), and a device set off the LAN
  // does not, until it is back.
  auto on_c = lab->spawn('c', {QV_RELAY_BIN, "--listen", NetnsLab::device_addr('c') + ":0",
                               "--test-control", "--plain-ws"});
  std::optional<std::string> c_port = on_c->read_line();
  ASSERT_TRUE(c_port);
  EXPECT_EQ(connect_from(*lab, 'a', NetnsLab::device_addr('c'), *c_port).out, "reached\n");
  lab->set_link('b', false);
  EXPECT_NE(connect_from(*lab, 'b', NetnsLab::kHubAddr, *port).out, "reached\n");
  lab->set_link('b', true);
  bool back = false;
  for (int i = 0; i < 20 && !back; ++i) back = connect_from(*lab, 'b', NetnsLab::kHubAddr, *port).out == "reached\n";
  EXPECT_TRUE(back);

  // Without TLS or --plain-ws the relay refuses any address but the loopback.
  CommandResult refused =
      lab->exec('h', {QV_RELAY_BIN, "--test-control", "--listen", std::string(NetnsLab::kHubAddr) + ":0"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--plain-ws"), std::string::npos) << refused.err;
}

TEST(NetnsLab, TeardownEndsEveryProcessAndNamespace) {
  pid_t stubborn = -1, plain = -1;
  std::vector<std::string> names;
  {
    QV_NETNS_LAB_OR_SKIP(lab, 1);
    names = lab->namespaces();
    ASSERT_EQ(names.size(), 2u);
    plain = lab->spawn('a', {"sleep", "600"})->pid();
    auto ignores_term = lab->spawn('h', {"bash", "-c", "trap '' TERM; echo ready; while :; do sleep 0.2; done"});
    ASSERT_TRUE(ignores_term->read_line());
    stubborn = ignores_term->pid();
    lab->stop(stubborn, std::chrono::milliseconds(300));  // SIGKILL after the grace period
    EXPECT_FALSE(alive(stubborn));
  }
  EXPECT_FALSE(alive(plain));
  for (const std::string& name : names) EXPECT_FALSE(listed(name)) << name;
}

// What a test says of a process that does not answer: how it is, or how it ended (not reaped).
TEST(NetnsLab, AProcessSaysWhetherItRunsIsStoppedOrHowItEnded) {
  QV_NETNS_LAB_OR_SKIP(lab, 1);
  auto wait_for = [](NetnsProcess& p, const std::string& state) {
    for (int i = 0; i < 100 && p.state() != state; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return p.state();
  };
  auto sleeper = lab->spawn('a', {"bash", "-c", "echo ready; exec sleep 600"});
  ASSERT_TRUE(sleeper->read_line());
  EXPECT_EQ(wait_for(*sleeper, "sleeping"), "sleeping");
  ASSERT_EQ(kill(sleeper->pid(), SIGSTOP), 0);
  EXPECT_EQ(wait_for(*sleeper, "stopped"), "stopped");
  ASSERT_EQ(kill(sleeper->pid(), SIGKILL), 0);
  EXPECT_EQ(wait_for(*sleeper, "ended by signal 9 (Killed)"), "ended by signal 9 (Killed)");
  auto exits = lab->spawn('a', {"bash", "-c", "exit 3"});
  EXPECT_EQ(wait_for(*exits, "ended with code 3"), "ended with code 3");
  EXPECT_EQ(exits->state(), "ended with code 3");  // asked again: it was not reaped
}

// A test process that died leaves its namespaces behind; the next lab removes them.
TEST(NetnsLab, NamespacesOfADeadTestProcessAreRemoved) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string stale = "qv" + std::to_string(dead) + "a";
  const std::string unrelated = "qv" + std::to_string(dead) + "x";
  ScopedNamespace left(stale), other(unrelated);  // removed however this test ends
  if (!left.made()) GTEST_SKIP() << "cannot add a namespace";
  {
    QV_NETNS_LAB_OR_SKIP(lab, 1);
    EXPECT_FALSE(listed(stale));
    EXPECT_TRUE(listed(unrelated));  // not a name a lab makes
  }
}

// A test process that dies with a lab open kills its processes and removes its namespaces on its
// way out, however it dies. Each death runs in a child that gtest starts afresh (threadsafe style),
// which writes its lab's names to a file the parent names in the environment.
TEST(NetnsLab, ATestProcessThatDiesWithALabOpenLeavesNoNamespace) {
  {
    QV_NETNS_LAB_OR_SKIP(probe, 1);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  setenv("QV_NETNS_DYING_LAB_NAMES", dir.file("names").c_str(), /*overwrite=*/0);  // a child keeps the parent's
  const std::string names_file = std::getenv("QV_NETNS_DYING_LAB_NAMES");
  const auto with_a_lab = [&](const std::function<void()>& die) {
    auto made = NetnsLab::make(1);
    auto& lab = std::get<std::unique_ptr<NetnsLab>>(made);
    lab->spawn('a', {"sleep", "600"});
    std::ofstream out(names_file, std::ios::trunc);
    for (const std::string& name : lab->namespaces()) out << name << "\n";
    out.close();
    die();
  };
  struct Way {
    const char* name;
    std::function<void()> die;
  };
  std::vector<Way> ways = {
      {"abort", [] { std::abort(); }},
      {"a fatal signal", [] { raise(SIGSEGV); }},
      {"exit in the middle of a test", [] { std::exit(3); }},
      {"an exception that leaves a thread", [] { std::thread([] { throw std::runtime_error("未接住"); }).join(); }},
  };
  if (kAddressSanitizer) {
    ways.push_back({"a sanitizer's report", [] {
                      int* freed = new int(1);
                      delete freed;
                      volatile int read = *freed;
                      (void)read;
                    }});
  }
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    std::filesystem::remove(names_file);
    EXPECT_EXIT(with_a_lab(way.die), [](int) { return true; }, "");
    std::ifstream in(names_file);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) names.push_back(line);
    EXPECT_EQ(names.size(), 2u);  // the hub and the device
    for (const std::string& name : names) EXPECT_FALSE(listed(name)) << name;
  }
}

}  // namespace
}  // namespace qv::test
