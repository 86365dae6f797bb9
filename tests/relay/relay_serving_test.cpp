// quorvel-relay as a user runs it (no --test-control), on 127.0.0.1: no control command reaches
// it, SIGTERM ends it cleanly with its accounts kept, connections that never log in are closed, one
// address gets its share only, a frame over the limit is refused, a failing save is retried, and the
// self-signed certificate the README makes is trusted once a device holds it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "base/util/text.h"
#include "relay/src/server.h"
#include "sync/transport/signing.h"
#include "relay_ids.h"
#include "relay_steps.h"
#include "util/relay_fixture.h"
#include "util/relay_peer.h"
#include "util/relay_texts.h"
#include "util/temp_dir.h"

namespace qv::relay {
namespace {

using namespace qv::test;
using namespace sync::transport;
using namespace test_ids;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using namespace test_steps;

class RelayServing : public ::testing::Test {
 protected:
  RelayProcess::Options serving(std::vector<std::string> args = {}) {
    return {.args = std::move(args), .state_file = file, .serving = true, .log_file = log};
  }
  std::string log_text() const { return read_file(log); }

  TempDir dir;
  std::filesystem::path file = dir.file("state.json"), log = dir.file("relay.log");
  TestDevice a = make_device(kAccount, kA);
};

TEST_F(RelayServing, WithoutTestControlNoControlCommandReachesIt) {
  RelayProcess relay(serving());
  const json seed_a = {{"device", kA}, {"pubkey", util::hex_lower(a.pubkey)}, {"admin", true}};
  const json commands[] = {
      {{"cmd", "state"}},
      {{"cmd", "seed"}, {"account", kAccount}, {"devices", json::array({seed_a})}},
      {{"cmd", "fault"}, {"silent", true}, {"withhold_challenge", true}},
      {{"cmd", "session_fault"}, {"withhold_kind", "Ping"}},
      {{"cmd", "inject"}, {"account", kAccount}, {"device", kA}, {"frames", json::array()}},
      {{"cmd", "frames"}, {"device", kA}},
      {{"cmd", "sealed"}, {"device", kA}},
      {{"cmd", "stop"}},
  };
  for (const json& command : commands) EXPECT_FALSE(relay.answers(command, std::chrono::milliseconds(150))) << command;
  // None of them took effect: the Challenge comes, a Ping is answered, the seeded device is unknown.
  RelayPeer bare(a);
  bare.dial(relay);
  EXPECT_TRUE(bare.quiet());
  EXPECT_EQ(login_refusal(relay, a), kRefusedText);
  EXPECT_EQ(log_text().find("\"cmd\""), std::string::npos);
}

TEST_F(RelayServing, SigtermClosesEveryConnectionAndTheAccountsOutliveIt) {
  RelayProcess relay(serving());
  create_account(relay, a);
  RelayPeer pa(a);
  pa.login(relay);
  pa.expect<ServerMsg::Roster>();
  EXPECT_EQ(pa.expect<AccountStatusV1>().seat_count, 1u);
  pa.send({ClientMsg::PairOpen{}});
  const uint64_t slot = pa.expect<ServerMsg::PairSlot>().slot;
  const std::string sealed = "sealed frame bytes 7f3a";
  pa.send({ClientMsg::Send{1, "*", Lane::Mail, blob(sealed)}});
  pa.expect<ServerMsg::Ack>();

  // The device reads on, as a session does: it gets a close message, not a lost connection.
  std::string ended;
  std::thread reader([&] { ended = pa.error_of_next(std::chrono::seconds(5)); });
  EXPECT_EQ(relay.terminate(), 0);
  reader.join();
  EXPECT_EQ(ended, kClosedByServerText);
  relay.start();
  EXPECT_EQ(login_refusal(relay, a), "");

  // One line per connection event and account change, and nothing secret in any of them.
  const std::string text = log_text();
  for (const std::string& line : std::vector<std::string>{
           "INFO conn 1 from 127.0.0.1 port", "INFO conn 1: account " + kAccount + " created with device " + kA,
        "INFO conn 2: logged in as device " + kA + " of account " + kAccount, "INFO stopping on SIGTERM: 1 connections open",
        "INFO conn 2 closed: the relay is stopping", "INFO stopped", "INFO quorvel-relay listening on 127.0.0.1:" + std::to_string(relay.port())})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  for (const std::string& secret :
       std::vector<std::string>{util::hex_lower(a.pubkey), util::hex_lower(a.seed), sealed, std::to_string(slot)})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(RelayServing, ConnectionsThatNeverLogInAreClosedAndOneAddressGetsItsShare) {
  const std::chrono::milliseconds login_timeout = scaled(std::chrono::milliseconds(600));
  RelayProcess relay(serving({"--login-timeout-ms", std::to_string(login_timeout.count()), "--max-per-address", "3"}));
  create_account(relay, a);
  RelayPeer pa(a);
  pa.login(relay);
  RelayPeer idle(make_device(kAccount, kB));
  const auto dialled = Clock::now();
  idle.dial(relay);
  const int raw = connect_tcp("127.0.0.1", relay.port());
  const int fourth = connect_tcp("127.0.0.1", relay.port());
  ASSERT_TRUE(raw >= 0 && fourth >= 0);
  EXPECT_TRUE(closed_within(fourth, std::chrono::milliseconds(1000)));  // refused at once
  EXPECT_FALSE(closed_within(raw, std::chrono::milliseconds(0)));
  EXPECT_EQ(idle.error_of_next(std::chrono::seconds(5)), kClosedByServerText);
  // The deadline runs from the accept, after the dial began.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dialled);
  EXPECT_GE(waited, login_timeout);
  EXPECT_LE(waited, login_timeout + scaled(std::chrono::milliseconds(2400)));
  EXPECT_TRUE(closed_within(raw, std::chrono::milliseconds(2000)));
  ::close(raw);
  ::close(fourth);

  // The logged-in device stays; a new device waiting in a pairing slot stays past the deadline.
  pa.expect<ServerMsg::Roster>();
  pa.expect<AccountStatusV1>();
  EXPECT_TRUE(pa.quiet());
  pa.send({ClientMsg::PairOpen{}});
  const uint64_t slot = pa.expect<ServerMsg::PairSlot>().slot;
  RelayPeer joiner(make_device(kAccount, kNew));
  joiner.dial(relay);
  joiner.send({ClientMsg::PairJoin{slot}});
  pa.expect<ServerMsg::PairPeer>();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  pa.send({ClientMsg::PairMsg{slot, blob("hello")}});
  EXPECT_EQ(joiner.expect<ServerMsg::PairMsg>().blob, blob("hello"));

  const std::string text = log_text();
  EXPECT_NE(text.find("refused: 3 connections from 127.0.0.1 already"), std::string::npos) << text;
  EXPECT_NE(text.find(no_login_text(login_timeout)), std::string::npos) << text;
}

// The share kept for addresses a device logged in from outlives a restart: strangers from other
// loopback addresses fill the rest, and the known address still gets in.
TEST_F(RelayServing, AKnownAddressKeepsItsShareAcrossARestart) {
  RelayProcess relay(serving({"--max-unauthenticated", "4", "--login-timeout-ms", "60000"}));
  create_account(relay, a);
  {
    RelayPeer pa(a);
    log_in(pa, relay);
  }
  EXPECT_EQ(relay.terminate(), 0);  // a stop stores what is still queued
  relay.start();
  std::vector<int> strangers;
  for (int n = 2; n <= 4; ++n) strangers.push_back(connect_tcp("127.0.0.1", relay.port(), fmt::format("127.0.0.{}", n)));
  const int refused = connect_tcp("127.0.0.1", relay.port(), "127.0.0.5");
  ASSERT_GE(refused, 0);
  // Accepted in order: once the fourth stranger is refused, the three before it are counted.
  EXPECT_TRUE(closed_within(refused, std::chrono::milliseconds(5000)));
  for (int fd : strangers) EXPECT_FALSE(fd < 0 || closed_within(fd, std::chrono::milliseconds(0)));
  RelayPeer again(a);
  log_in(again, relay);
  for (int fd : strangers) ::close(fd);
  ::close(refused);
  EXPECT_NE(log_text().find("from addresses without a recent login"), std::string::npos);
}

TEST_F(RelayServing, AFrameOverTheLimitIsRefusedAndOneAtItIsDelivered) {
  RelayProcess relay({.log_file = log});
  const TestDevice b = make_device(kAccount, kB);
  seed_account(relay, {a, b});
  RelayPeer pa(a), pb(b);
  pa.login(relay);
  pa.expect<ServerMsg::Roster>();
  pa.expect<AccountStatusV1>();
  pb.login(relay);
  for (int i = 0; i < 3; ++i) pb.next();  // Peer, Roster, status
  pa.expect<ServerMsg::Peer>();

  // A Send of exactly the largest frame: its Deliver still fits what a device reads.
  ClientMsg send{ClientMsg::Send{1, kB, Lane::Direct, {}}};
  const size_t empty = encode_client_msg(send).size();
  std::get<ClientMsg::Send>(send.kind).blob.assign(kMaxClientFrame - empty - 4, 0x5A);  // 5-byte head, not 1
  ASSERT_EQ(encode_client_msg(send).size(), kMaxClientFrame);
  pa.send(send);
  EXPECT_EQ(pa.expect<ServerMsg::Ack>().n, 1u);
  EXPECT_EQ(pb.expect<ServerMsg::Deliver>(std::chrono::seconds(10)).blob.size(), kMaxClientFrame - empty - 4);

  // One byte more ends the sender's connection; the relay serves the others on.
  const Bytes over(kMaxClientFrame + 1, 0xA5);
  try {
    pa.send_raw(over);
  } catch (const Error&) {  // the relay may close before all of it is written
  }
  EXPECT_NE(pa.error_of_next(), "");
  EXPECT_EQ(pb.expect<ServerMsg::Peer>(), (ServerMsg::Peer{kA, false}));
  EXPECT_TRUE(pb.quiet());
  const std::string text = log_text();
  EXPECT_NE(text.find("closed: a frame over " + std::to_string(kMaxClientFrame) + " bytes was refused"), std::string::npos)
      << text;
}

// Connections that never log in, by the hundred from one address, leave a line or two; one that
// logs in has its own.
TEST_F(RelayServing, ConnectionsThatNeverLogInAreLoggedOncePerAddressAndMinute) {
  RelayProcess relay(serving());
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_tcp("127.0.0.1", relay.port());
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  create_account(relay, a);
  EXPECT_EQ(login_refusal(relay, a), "");
  const std::string text = log_text();
  size_t lines = 0;
  for (size_t at = text.find("127.0.0.1"); at != std::string::npos; at = text.find("127.0.0.1", at + 1)) ++lines;
  // The listening line, the first close, perhaps a refusal line, the two logins.
  EXPECT_LE(lines, 5u) << text;
  EXPECT_NE(text.find("(not logged in)"), std::string::npos) << text;
  EXPECT_NE(text.find(" from 127.0.0.1 port "), std::string::npos) << text;
}

// One budget over the mailboxes and the connections' queues: past it a Send is answered "busy",
// while a device still logs in and takes its mail, which frees the budget again.
TEST_F(RelayServing, PastTheMemoryBudgetEnvelopesAreBusyAndDevicesStillLogIn) {
  // 3 MiB, of which 8 connections' login frames (64 KiB) are kept for logins.
  RelayProcess relay(serving({"--memory-budget", "3145728", "--max-unauthenticated", "8", "--max-accounts", "2"}));
  const TestDevice b = make_device(kAccount, kB);
  create_account(relay, a);
  RelayPeer pa(a);
  pa.login(relay);
  pa.expect<ServerMsg::Roster>();
  pa.expect<AccountStatusV1>();
  RelayPeer joiner(b);
  register_by_pairing(relay, pa, joiner);
  pa.expect<ServerMsg::Registered>();
  pa.expect<ServerMsg::Roster>();
  joiner.hang_up();

  const Bytes mib(1 << 20, 0x4D);
  std::vector<std::string> answers;
  for (uint64_t n = 1; n <= 3; ++n) {
    pa.send({ClientMsg::Send{n, kB, Lane::Mail, mib}});
    for (std::string answer; answer.empty();) {  // its receipt (the joiner's leaving may come first)
      const ServerMsg receipt = pa.next();
      if (std::holds_alternative<ServerMsg::Ack>(receipt.kind)) answer = "Ack";
      else if (const auto* nack = std::get_if<ServerMsg::Nack>(&receipt.kind)) answer = "Nack " + nack->code;
      if (!answer.empty()) answers.push_back(answer);
    }
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"Ack", "Ack", "Nack busy"}));
  RelayPeer pb(b);
  pb.login(relay);
  for (int got = 0; got < 2;)
    if (std::holds_alternative<ServerMsg::Deliver>(pb.next().kind)) ++got;
  pa.send({ClientMsg::Send{4, kB, Lane::Mail, mib}});
  EXPECT_EQ(pa.expect<ServerMsg::Peer>(), (ServerMsg::Peer{kB, true}));
  EXPECT_EQ(pa.expect<ServerMsg::Ack>().n, 4u);
  EXPECT_NE(log_text().find("accounts: 0 accounts, registration open for 2 more (--max-accounts 2)"), std::string::npos)
      << log_text();
}

// The README's command for a self-signed certificate: a device that holds it (in the system store,
// here as the process's anchor) logs in over wss by the names it gives; one that does not is refused.
TEST_F(RelayServing, TheReadmesSelfSignedCertificateIsTrustedOnceADeviceHoldsIt) {
  const std::string cert = dir.file("relay.pem").string(), key = dir.file("relay.key").string();
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 "
                              "-subj /CN=quorvel-relay -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                              key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  RelayProcess relay({.tls = TlsFiles{cert, cert, key}, .state_file = file, .serving = true, .log_file = log});
  AsyncRunner runner;
  set_extra_trust_anchor_file("");
  std::string refused;
  try {
    runner.run(connect_server(relay.url()));
  } catch (const Error& e) {
    refused = e.what();
  }
  EXPECT_TRUE(refused.starts_with("连不上服务器:")) << refused;
  set_extra_trust_anchor_file(cert);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    RelayConn conn = runner.run(connect_server(relay.url(host)));
    EXPECT_FALSE(runner.run(await_challenge(conn)).empty()) << host;
  }
  set_extra_trust_anchor_file("");
}

}  // namespace
}  // namespace qv::relay
