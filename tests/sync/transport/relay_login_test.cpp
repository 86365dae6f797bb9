// The device's login against the test relay on loopback, through the relay's fault switches.
#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "base/util/text.h"
#include "sync/transport/relay_conn.h"
#include "util/relay_peer.h"
#include "util/relay_fixture.h"
#include "util/temp_dir.h"
#include "util/test_time.h"
#include "fixtures/sync_keys.h"

namespace qv::sync::transport {
namespace {

using namespace qv::test;
using nlohmann::json;

const std::string kDevA = "01HZX3J4K5M6N7P8Q9R0STVWX1";

// A limit that a step which ends "at once" stays far below even in a sanitized build on a busy
// machine (a wss login there takes up to a second and a half), so that such a step is told from one
// that waits for its limit by a margin of many seconds rather than by a tuned bound.
constexpr std::chrono::milliseconds kPatient = std::chrono::seconds(20);

// The login's outcome: the nonce on success, else the error text.
struct Outcome {
  std::optional<Bytes> nonce;
  std::string error;
};

Outcome try_login(const std::string& url, const TestDevice& dev, LoginLimits limits = {}) {
  AsyncRunner runner;
  try {
    auto authed = runner.run(session_loop::open_authenticated(url, dev.identity(), limits));
    return {authed.nonce, ""};
  } catch (const Error& e) {
    return {std::nullopt, e.what()};
  }
}

class RelayLogin : public ::testing::Test {
 protected:
  void TearDown() override { set_extra_trust_anchor_file(""); }
  void expect_failure_texts(RelayProcess& relay);
  TempDir dir_;
  TestDevice dev_ = make_device(test::kSigningAccount, kDevA);
};

TEST_F(RelayLogin, OverWsAndWssReturnsTheNonceAsSent) {
  const TlsFiles tls = make_test_tls(dir_.path());
  set_extra_trust_anchor_file(tls.ca_cert.string());
  for (const bool secure : {false, true}) {
    RelayProcess relay(secure ? RelayProcess::Options{tls, {}} : RelayProcess::Options{});
    seed_account(relay, {dev_});
    for (const std::string& nonce_hex : {std::string(64, 'a'), std::string("00112233445566"), std::string()}) {
      relay.fault({{"nonce_hex", nonce_hex}});
      const Outcome out = try_login(relay.url(), dev_);
      ASSERT_TRUE(out.nonce) << secure << " " << out.error;
      EXPECT_EQ(util::hex_lower(*out.nonce), nonce_hex);
    }
    // wss by name as well as by address
    if (secure) {
      EXPECT_TRUE(try_login(relay.url("localhost"), dev_).nonce);
    }
    // A close message ends the session at once on both sides (over wss after TLS's close_notify).
    AsyncRunner runner;
    auto authed = runner.run(session_loop::open_authenticated(relay.url(), dev_.identity()));
    ASSERT_EQ(relay.state()["online"].size(), 1u) << secure;
    // Given a limit far beyond what a closing handshake takes on any machine, it ends in well under
    // half of it, where a close that waited for the limit would take all of it.
    const auto t0 = std::chrono::steady_clock::now();
    runner.run(send_close(authed.conn, kPatient));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kPatient / 2) << secure;
    EXPECT_FALSE(authed.conn.is_open());
    const auto gone = [&] { return relay.state()["online"].empty(); };
    EXPECT_TRUE(eventually(gone, std::chrono::seconds(5), std::chrono::milliseconds(10))) << secure;
  }
}

TEST_F(RelayLogin, SendsTheRosterCapability) {
  RelayProcess relay;
  seed_account(relay, {dev_});
  RelayPeer peer(dev_);
  peer.login(relay);
  // The relay pushes an unasked Roster only to a login whose caps carry "device_roster_v1".
  const auto roster = peer.expect<ServerMsg::Roster>();
  EXPECT_FALSE(roster.request);
  ASSERT_EQ(roster.devices.size(), 1u);
  EXPECT_EQ(roster.devices[0].device, kDevA);
  EXPECT_TRUE(roster.devices[0].admin);
}

// Over ws and over wss: a close or a drop reads the same through TLS.
TEST_F(RelayLogin, FailureTexts) {
  const TlsFiles tls = make_test_tls(dir_.path());
  set_extra_trust_anchor_file(tls.ca_cert.string());
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    RelayProcess relay(secure ? RelayProcess::Options{tls, {}} : RelayProcess::Options{});
    seed_account(relay, {dev_});
    expect_failure_texts(relay);
  }
}

void RelayLogin::expect_failure_texts(RelayProcess& relay) {
  const LoginLimits quick{std::chrono::milliseconds(400), std::chrono::milliseconds(400)};
  const LoginLimits patient{kPatient, kPatient};
  const json undecodable = json::array({{{"raw_hex", "ff00"}}});
  const json unknown_variant = json::array({{{"raw_hex", "a1644e6f7065a0"}}});  // {"Nope": {}}
  const json array_body = json::array({{{"raw_hex", "a1694368616c6c656e676582"}}});  // {"Challenge": [] (cut)}
  const struct {
    const char* name;
    json faults;
    std::string text;
  } table[] = {
      {"no challenge", {{"withhold_challenge", true}}, "等服务器响应超时"},
      {"no authed", {{"auth_answer", "withhold"}}, "等服务器响应超时"},
      {"auth_failed", {{"auth_answer", "err"}, {"auth_err", {{"code", "auth_failed"}, {"msg", "no"}}}},
       "服务器拒绝(账户被封禁,或本设备未注册/已吊销)"},
      {"unknown code", {{"auth_answer", "err"}, {"auth_err", {{"code", "Busy"}, {"msg", "维护中"}}}},
       "服务器拒绝:维护中"},
      {"err before challenge", {{"withhold_challenge", true}, {"before_challenge", json::array({{{"server", {{"Err", {{"code", "busy"}, {"msg", ""}}}}}}})}},
       "服务器繁忙,稍后再试"},
      {"close before challenge", {{"before_challenge", json::array({{{"close", true}}})}}, "连接被服务器关闭"},
      {"close instead of authed", {{"auth_answer", "close"}}, "连接被服务器关闭"},
      {"tcp drop instead of authed", {{"auth_answer", "drop"}}, "连接被服务器关闭"},
      {"not cbor", {{"before_challenge", undecodable}}, std::string(kServerFrameUndecodable)},
      {"unknown variant", {{"before_authed", unknown_variant}}, std::string(kServerFrameUndecodable)},
      {"cut body", {{"before_challenge", array_body}}, std::string(kServerFrameUndecodable)},
  };
  for (const auto& row : table) {
    relay.fault({{"clear", true}});
    relay.fault(row.faults);
    // An undecodable frame ends the login at once, not at a deadline: under the patient limits.
    const bool at_once = row.text == kServerFrameUndecodable;
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome out = try_login(relay.url(), dev_, at_once ? patient : quick);
    EXPECT_FALSE(out.nonce) << row.name;
    EXPECT_EQ(out.error, row.text) << row.name;
    if (at_once) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, kPatient / 2) << row.name;
    }
  }
  // A refused login leaves no session behind.
  relay.fault({{"clear", true}});
  EXPECT_TRUE(relay.state()["online"].empty());
  const TestDevice stranger = make_device(test::kSigningAccount, "01HZX3J4K5M6N7P8Q9R0STVWX9");
  EXPECT_EQ(try_login(relay.url(), stranger).error, "服务器拒绝(账户被封禁,或本设备未注册/已吊销)");
}

TEST_F(RelayLogin, DialFailures) {
  const LoginLimits quick{std::chrono::milliseconds(400), std::chrono::milliseconds(400)};
  {  // nothing listens on the port
    std::string url;
    { RelayProcess gone; url = gone.url(); }
    EXPECT_TRUE(try_login(url, dev_, quick).error.starts_with("连不上服务器:")) << try_login(url, dev_, quick).error;
  }
  {  // the upgrade is never answered
    RelayProcess relay;
    relay.fault({{"withhold_upgrade", true}});
    EXPECT_EQ(try_login(relay.url(), dev_, quick).error, "连接服务器超时:" + relay.url());
  }
  const TlsFiles good = make_test_tls(dir_.path());
  {  // a certificate of a CA nobody trusts
    RelayProcess relay({good, {}});
    const std::string error = try_login(relay.url(), dev_, quick).error;
    EXPECT_TRUE(error.starts_with("连不上服务器:")) << error;
  }
  {  // a trusted certificate for another name
    TempDir other_dir;
    const TlsFiles other = make_test_tls(other_dir.path(), {"relay.example"});
    set_extra_trust_anchor_file(other.ca_cert.string());
    RelayProcess relay({other, {}});
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      const std::string error = try_login(relay.url(host), dev_, quick).error;
      EXPECT_TRUE(error.starts_with("连不上服务器:")) << host << " " << error;
    }
  }
}

TEST_F(RelayLogin, OtherTrafficRestartsTheWait) {
  RelayProcess relay;
  seed_account(relay, {dev_});
  // Each gap is far under the 500 ms limit (a busy machine delays a frame by more than a little), the
  // whole sequence well over it (a wait that other traffic did not restart would end first).
  const json frames = json::array({
      {{"text", "hello"}}, {{"ping", "p"}}, {{"pong", ""}},
      {{"server", {{"Peer", {{"device", kDevA}, {"online", true}}}}}}, {{"server", "Pong"}},
      {{"server", "AccountStatusV1"}}, {{"server", {{"Deliver", {{"from", "x"}, {"to", "y"}, {"blob", "00"}}}}}},
      {{"text", "again"}}, {{"ping", "q"}}, {{"server", "Pong"}},
  });
  json trickle = json::array();
  for (const json& frame : frames) {
    trickle.push_back({{"pause_ms", 100}});
    trickle.push_back(frame);
  }
  trickle.push_back({{"pause_ms", 100}});
  relay.fault({{"before_challenge", trickle}, {"before_authed", trickle}});
  const Outcome out = try_login(relay.url(), dev_, {std::chrono::seconds(2), std::chrono::milliseconds(500)});
  EXPECT_TRUE(out.nonce) << out.error;
}

}  // namespace
}  // namespace qv::sync::transport
