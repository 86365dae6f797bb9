// Two devices synced through quorvel-relay run as the README says: serving mode on the hub's
// address of a test lab, TLS with a certificate of a test CA that the devices (program cores in
// namespaces of their own) trust through SSL_CERT_FILE. A creates the account, B pairs in by code,
// both converge; SIGTERM ends the relay cleanly and a restart keeps the account. From a third
// namespace: a connection past the address's share is refused, one that never logs in is closed at
// the deadline, and a 64 MiB frame is refused without the relay's peak memory growing by it.
// Skipped (with the reason) where no namespace can be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "netns_devices.h"
#include "sync/transport/relay_conn.h"
#include "util/netns_fixture.h"
#include "util/relay_fixture.h"
#include "util/relay_texts.h"
#include "util/temp_dir.h"

// A namespace of its own: the unity batch holds the other namespace tests' helpers too.
namespace qv::test::netns_relay {
namespace {

using namespace netns;
using namespace std::chrono_literals;
namespace transport = sync::transport;

constexpr const char* kRelayPort = "24702";
// The relay's login deadline counts from the accept, so it covers the TLS handshake and the
// upgrade too: short for the test, stretched by the test time factor so that a sanitized build on a
// busy machine still dials well within it.
const std::chrono::milliseconds kLoginTimeout = scaled(1500ms);

std::string hub_listen() { return std::string(NetnsLab::kHubAddr) + ":" + kRelayPort; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// quorvel-relay in the hub, started with the README's command and two limits made small for the
// test (the login deadline and the connections per address); its log goes to a file.
class ServingRelay {
 public:
  ServingRelay(NetnsLab& lab, const TempDir& dir, const TlsFiles& tls)
      : lab_(lab), log_(dir.path() / "relay.log"),
        argv_{QV_RELAY_BIN, "--listen", hub_listen(), "--state-file", (dir.path() / "state.json").string(),
              "--tls-cert", tls.leaf_cert.string(), "--tls-key", tls.leaf_key.string(),
              "--login-timeout-ms", std::to_string(kLoginTimeout.count()), "--max-per-address", "2"} {}
  ~ServingRelay() { stop(); }

  bool start() {
    const size_t started = count_of(log(), " listening on ");
    process_ = lab_.spawn('h', argv_, log_);
    return process_ && lab_eventually([&] { return count_of(log(), " listening on " + hub_listen()) > started; }, 10s);
  }
  // SIGTERM: the exit status.
  int stop() {
    if (!process_) return -1;
    const int status = lab_.stop(process_->pid(), 5s);
    process_.reset();
    return status;
  }
  std::string log() const { return read_file(log_); }
  // The relay's peak resident memory (VmHWM), in KiB.
  uint64_t peak_kib() const {
    std::ifstream in("/proc/" + std::to_string(process_->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
  }

 private:
  NetnsLab& lab_;
  std::filesystem::path log_;
  std::vector<std::string> argv_;
  std::shared_ptr<NetnsProcess> process_;
};

std::string error_of(const std::function<void()>& step) {
  try {
    step();
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(NetnsRelay, TwoDevicesSyncThroughTheRelayRunAsTheReadmeSays) {
  QV_NETNS_LAB_OR_SKIP(lab, 3);
  const auto begun = Clock::now();
  TempDir dir;
  const TlsFiles tls = make_test_tls(dir.path(), {NetnsLab::kHubAddr});
  ServingRelay relay(*lab, dir, tls);
  ASSERT_TRUE(relay.start()) << relay.log();
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + tls.ca_cert.string()};
  Device a(*lab, 'a', {}, trust), b(*lab, 'b', {}, trust);
  ASSERT_TRUE(a.ready() && b.ready());
  const std::string address = "wss://" + hub_listen();  // what a user enters in the sync panel

  a.capture("main", "第一条");
  ASSERT_TRUE(create_and_pair(a, b, address, 15s));
  a.capture("main", "甲写的");
  b.capture("main", "乙写的");
  ASSERT_TRUE(lab_eventually([&] {
    const Strings want = a.contents("main");
    return want.size() == 3 && b.contents("main") == want;
  }, 15s)) << a.contents("main").size() << " " << b.contents("main").size();
  std::cerr << "paired and converged " << ms_since(begun) << " ms into the test\n";

  // From C (10.231.0.3), with a share of two connections: a device that got its Challenge and never
  // logs in, a bare TCP connection, and a third, refused at once.
  transport::set_extra_trust_anchor_file(tls.ca_cert.string());
  ASSERT_TRUE(lab->run_in('c', [&] {
    AsyncRunner runner;
    const auto dialled = Clock::now();
    transport::RelayConn held = runner.run(transport::connect_server(address));
    runner.run(transport::await_challenge(held));
    const auto challenged = Clock::now();
    const uint16_t port = static_cast<uint16_t>(std::stoi(kRelayPort));
    const int raw = connect_tcp(NetnsLab::kHubAddr, port), third = connect_tcp(NetnsLab::kHubAddr, port);
    ASSERT_TRUE(raw >= 0 && third >= 0);
    EXPECT_TRUE(closed_within(third, 1000ms));
    EXPECT_FALSE(closed_within(raw, 0ms));
    EXPECT_EQ(error_of([&] { runner.run(transport::recv_server_msg(held, 10s)); }), transport::kClosedByServerText);
    // The deadline ran from the accept: after the dial began, and before the challenge came.
    EXPECT_GE(ms_since(dialled), kLoginTimeout.count());
    EXPECT_LE(ms_since(challenged), (kLoginTimeout + scaled(2000ms)).count());
    EXPECT_TRUE(closed_within(raw, 3000ms));
    ::close(raw);
    ::close(third);
  }));

  // A 64 MiB frame: refused from its header, the connection closed, the relay's peak memory as it was.
  const uint64_t peak_before = relay.peak_kib();
  ASSERT_TRUE(lab->run_in('c', [&] {
    AsyncRunner runner;
    transport::RelayConn conn = runner.run(transport::connect_server(address));
    runner.run(transport::await_challenge(conn));
    const transport::Bytes huge(64 * 1024 * 1024, 0xA5);
    error_of([&] { runner.run(transport::send_binary(conn, huge)); });  // may fail half-way: the relay closed
    EXPECT_NE(error_of([&] { runner.run(transport::recv_server_msg(conn, 10s)); }), "");
  }));
  const uint64_t peak_after = relay.peak_kib();
  EXPECT_LT(peak_after, peak_before + 16 * 1024) << peak_before << " KiB -> " << peak_after << " KiB";
  std::cerr << "relay peak memory " << peak_before << " KiB before the 64 MiB frame, " << peak_after << " KiB after\n";
  transport::set_extra_trust_anchor_file("");

  // SIGTERM: a clean end; started again, it knows the account, and the two sync through it.
  EXPECT_EQ(relay.stop(), 0);
  ASSERT_TRUE(lab_eventually([&] { return a.state("main") != "online" && b.state("main") != "online"; }, 10s));
  ASSERT_TRUE(relay.start()) << relay.log();
  ASSERT_TRUE(lab_eventually([&] { return a.state("main") == "online" && b.state("main") == "online"; }, 20s))
      << a.status("main").dump() << b.status("main").dump();
  a.capture("main", "重启后甲写的");
  ASSERT_TRUE(lab_eventually([&] { return b.contents("main") == a.contents("main"); }, 15s));

  const std::string log = relay.log();
  for (const std::string& line : std::vector<std::string>{
           "refused: 2 connections from 10.231.0.3 already", no_login_text(kLoginTimeout),
           "stopping on SIGTERM: 2 connections open", "closed: the relay is stopping", "INFO stopped"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_FALSE(std::regex_search(log, std::regex("[0-9a-f]{64}"))) << "a key in the log:\n" << log;
  std::cerr << "the whole test took " << ms_since(begun) << " ms\n";
}

}  // namespace
}  // namespace qv::test::netns_relay
