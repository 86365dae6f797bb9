// The relay on an open network: registration is the owner's to close, ids and keys are checked
// before anything is stored or logged, a connection that fails ends alone, and a connection that
// does not read is held to bounds and closed.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "sync/transport/relay_conn.h"
#include "sync/transport/signing.h"
#include "relay_ids.h"
#include "relay_steps.h"
#include "util/relay_fixture.h"
#include "util/relay_peer.h"
#include "util/temp_dir.h"

namespace qv::relay::open_network {
namespace {

using namespace qv::test;
using namespace sync::transport;
using namespace test_ids;
using namespace test_steps;
using json = nlohmann::json;

// RegisterFirst with these ids and key bytes (signed with the device's key over them) on a
// connection of its own; the answer.
ServerMsg register_first(RelayProcess& relay, const TestDevice& device, const std::string& account,
                         const std::string& device_id, Bytes pubkey) {
  RelayPeer peer(device);
  peer.dial(relay);
  send_register_first(peer, device, account, device_id, pubkey);
  return peer.next();
}

ServerMsg register_first(RelayProcess& relay, const TestDevice& device) {
  return register_first(relay, device, device.account, device.device, bytes_of(device.pubkey));
}

std::string answer_text(const ServerMsg& msg) {
  if (std::holds_alternative<ServerMsg::Authed>(msg.kind)) return "Authed";
  if (const auto* err = std::get_if<ServerMsg::Err>(&msg.kind)) return "Err " + err->code + " " + err->msg;
  return "variant " + std::to_string(msg.kind.index());
}

// The n-th account id of a test, a strict ULID.
std::string account_id(int n) { return "01HZX3J4K5M6N7P8Q9R0STV" + fmt::format("{:03}", n); }
std::string device_id(int n) { return "01HZX3J4K5M6N7P8Q9R0STD" + fmt::format("{:03}", n); }

TEST(RelayRegistration, TheOwnerClosesItAndOneAddressMakesAFewAnHour) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> answers;  // of successive creations from one address
  };
  const std::string closed = "Err auth_failed registration closed";
  const std::string busy = "Err busy too many new accounts from this address";
  const std::vector<Case> cases = {
      {"open", {}, {"Authed", "Authed", "Authed"}},
      {"a family's one account", {"--max-accounts", "1"}, {"Authed", closed, closed}},
      {"closed outright", {"--close-registration"}, {closed, closed}},
      {"two per address an hour", {"--accounts-per-address", "2"}, {"Authed", "Authed", busy, busy}},
  };
  for (const Case& c : cases) {
    RelayProcess relay({.args = c.args});
    for (size_t i = 0; i < c.answers.size(); ++i) {
      const TestDevice d = make_device(account_id(static_cast<int>(i)), device_id(static_cast<int>(i)));
      EXPECT_EQ(answer_text(register_first(relay, d)), c.answers[i]) << c.name << " #" << i;
    }
  }
}

TEST(RelayRegistration, AClosedRelayStillPairsADeviceIntoItsAccount) {
  RelayProcess relay({.args = {"--max-accounts", "1"}});
  const TestDevice first = make_device(kAccount, kA);
  create_account(relay, first);
  RelayPeer a(first);
  log_in(a, relay);
  RelayPeer joiner(make_device(kAccount, kNew));
  register_by_pairing(relay, a, joiner);
  EXPECT_EQ(a.expect<ServerMsg::Registered>().device, kNew);
  EXPECT_EQ(login_refusal(relay, joiner.device()), "");
}

// A device registering a new one in the last moment of its slot: the registration is refused, and
// the relay goes on serving every device.
TEST(RelayPairing, ARegistrationOnAnExpiredSlotIsRefusedAndTheRelayGoesOn) {
  using namespace std::chrono_literals;
  RelayProcess relay({.args = {"--slot-lifetime-ms", "1500"}});
  const TestDevice first = make_device(kAccount, kA);
  create_account(relay, first);
  RelayPeer a(first);
  log_in(a, relay);
  a.send({ClientMsg::PairOpen{}});
  const uint64_t slot = a.expect<ServerMsg::PairSlot>().slot;
  const auto opened = std::chrono::steady_clock::now();  // the slot ends before opened + 1500 ms
  RelayPeer joiner(make_device(kAccount, kNew));
  joiner.dial(relay);
  joiner.send({ClientMsg::PairJoin{slot}});
  EXPECT_EQ(a.expect<ServerMsg::PairPeer>().event, PairEvent::Joined);
  std::this_thread::sleep_until(opened + 1600ms);
  send_register_device(a, joiner.device());
  EXPECT_EQ(a.expect<ServerMsg::Err>().msg, "no pairing in progress");
  EXPECT_EQ(login_refusal(relay, first), "");
  EXPECT_EQ(login_refusal(relay, joiner.device()), kRefusedText);
}

TEST(RelayRegistration, MalformedIdsAndKeysAreRefusedBeforeAnythingIsStoredOrLogged) {
  TempDir dir;
  const auto log = dir.file("relay.log");
  RelayProcess relay({.log_file = log});
  const TestDevice d = make_device(kAccount, kA);
  struct Case {
    std::string name, account, device;
    size_t key_size;
  };
  const std::string forged = "01HZX3J4K5M6N7P8Q9R0STVWXY\nINFO conn 9: account forged";
  const std::vector<Case> cases = {
      {"lower-case account", "01hzx3j4k5m6n7p8q9r0stvwxy", kA, 32},
      {"account past 128 bits", "81HZX3J4K5M6N7P8Q9R0STVWXY", kA, 32},
      {"account with a newline", forged, kA, 32},
      {"4 KiB account", std::string(4 << 10, '0'), kA, 32},  // a larger frame is refused before login
      {"short account", "01HZX3J4K5M6N7P8Q9R0STVWX", kA, 32},
      {"device with I", kAccount, "01HZX3J4K5M6N7P8Q9R0STVWXI", 32},
      {"device with a newline", kAccount, "01HZX3J4K5M6N7P8Q9R0STVW\nX", 32},
      {"empty device", kAccount, "", 32},
      {"31-byte key", kAccount, kA, 31},
      {"33-byte key", kAccount, kA, 33},
  };
  for (const Case& c : cases) {
    Bytes key = bytes_of(d.pubkey);
    key.resize(c.key_size, 0x01);
    const ServerMsg answer = register_first(relay, d, c.account, c.device, key);
    const auto* err = std::get_if<ServerMsg::Err>(&answer.kind);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->code, "bad_request") << c.name;
  }
  EXPECT_EQ(relay.state()["accounts"], json::object());
  const std::string text = read_file(log);
  EXPECT_EQ(text.find("forged"), std::string::npos) << text;
  EXPECT_EQ(text.find("0000000000000000000000000000000"), std::string::npos);
  EXPECT_EQ(answer_text(register_first(relay, d)), "Authed");  // the well-formed one is taken
}

// An exception at any await of a connection ends that connection alone, with one line, and the
// device logs in again on a relay that serves on.
TEST(RelayConnectionFailure, AThrowAtEachAwaitEndsThatConnectionAlone) {
  TempDir dir;
  const auto log = dir.file("relay.log");
  const TlsFiles tls = make_test_tls(dir.path());
  set_extra_trust_anchor_file(tls.ca_cert.string());
  struct Untrust {
    ~Untrust() { set_extra_trust_anchor_file(""); }
  } untrust;
  RelayProcess relay({.tls = tls, .log_file = log});
  const TestDevice a = make_device(kAccount, kA), b = make_device(kAccount, kB);
  seed_account(relay, {a, b});
  RelayPeer pb(b);
  log_in(pb, relay);
  for (const char* point : {"tls", "upgrade", "read", "write"}) {
    RelayPeer pa(a);
    const bool at_handshake = std::string(point) == "tls" || std::string(point) == "upgrade";
    if (!at_handshake) {
      log_in(pa, relay);
      EXPECT_EQ(pb.expect<ServerMsg::Peer>(), (ServerMsg::Peer{kA, true})) << point;
    }
    relay.fault({{"throw_at", point}});
    if (at_handshake) {
      EXPECT_THROW(pa.login(relay), Error) << point;
    } else {
      pa.send({ClientMsg::Ping{}});  // its read, or (once the Pong is written) the writer, throws
      std::string ended;
      for (int i = 0; i < 3 && ended.empty(); ++i) ended = pa.error_of_next();
      EXPECT_NE(ended, "") << point;
      EXPECT_EQ(pb.expect<ServerMsg::Peer>(), (ServerMsg::Peer{kA, false})) << point;
    }
    EXPECT_EQ(relay.state()["online"], json::array({kB})) << point;
    EXPECT_TRUE(pb.quiet()) << point;
    // The same device logs in again, and the two hear of each other.
    RelayPeer again(a);
    log_in(again, relay);
    EXPECT_EQ(pb.expect<ServerMsg::Peer>(), (ServerMsg::Peer{kA, true})) << point;
    again.send({ClientMsg::Send{1, kB, Lane::Mail, blob(point)}});
    EXPECT_EQ(pb.expect<ServerMsg::Deliver>().blob, blob(point)) << point;
    EXPECT_EQ(again.expect<ServerMsg::Ack>().n, 1u) << point;
    again.hang_up();
    EXPECT_EQ(pb.expect<ServerMsg::Peer>(), (ServerMsg::Peer{kA, false})) << point;
  }
  const std::string text = read_file(log);
  size_t failures = 0;
  for (size_t at = text.find("failed: std::bad_alloc"); at != std::string::npos;
       at = text.find("failed: std::bad_alloc", at + 1))
    ++failures;
  EXPECT_EQ(failures, 4u) << text;
}

// A device that reads nothing while its peer sends: past the queue's bound the sender hears
// "busy", after the drain timeout the non-reader is closed, and the mail then waits in its mailbox
// for its next login.
// Two devices of one account on a relay with a 1 MiB queue per connection and a 1.5 s drain timeout.
class RelayQueueBound : public ::testing::Test {
 protected:
  RelayQueueBound() {
    seed_account(relay, {a, b});
    log_in(pb, relay);
    log_in(pa, relay);
  }

  TempDir dir;
  const std::filesystem::path log = dir.file("relay.log");
  RelayProcess relay{{.args = {"--queue-bytes", "1048576", "--drain-timeout-ms", "1500"}, .log_file = log}};
  const TestDevice a = make_device(kAccount, kA), b = make_device(kAccount, kB);
  RelayPeer pa{a}, pb{b};
};

TEST_F(RelayQueueBound, ANonReaderIsHeldToItsBoundAndClosed) {
  // B reads nothing from here on: its socket buffers fill, then the relay's queue for it.
  const Bytes big(512 * 1024, 0x5A);
  std::string first_nack;
  uint64_t n = 0, busy_at = 0;
  while (n < 200 && busy_at == 0) {
    pa.send({ClientMsg::Send{++n, kB, Lane::Mail, big}});
    for (;;) {  // its receipt (a Peer of B may come before it)
      ServerMsg msg = pa.next();
      if (const auto* nack = std::get_if<ServerMsg::Nack>(&msg.kind)) {
        first_nack = nack->code;
        busy_at = n;
      }
      if (std::holds_alternative<ServerMsg::Nack>(msg.kind) || std::holds_alternative<ServerMsg::Ack>(msg.kind)) break;
    }
  }
  EXPECT_EQ(first_nack, "busy");
  ASSERT_GT(busy_at, 0u);
  // The non-reader goes once the drain timeout passes; its peer hears of it. A first "busy" can be a
  // moment when B's socket buffers had not grown yet (a busy machine): A goes on sending now and
  // then, so that they fill and the queue stays past its bound.
  bool b_closed = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!b_closed && std::chrono::steady_clock::now() < give_up) {
    pa.send({ClientMsg::Send{++n, kB, Lane::Mail, big}});
    for (;;) {  // its receipt, and the close if it comes first
      ServerMsg msg = pa.next();
      if (const auto* peer = std::get_if<ServerMsg::Peer>(&msg.kind)) b_closed |= *peer == ServerMsg::Peer{kB, false};
      if (std::holds_alternative<ServerMsg::Nack>(msg.kind) || std::holds_alternative<ServerMsg::Ack>(msg.kind)) break;
    }
    // (A read that times out would leave A's connection unusable: the next receipt tells instead.)
    if (!b_closed) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(b_closed);
  pa.send({ClientMsg::Send{++n, kB, Lane::Mail, blob("after the close")}});
  EXPECT_EQ(pa.expect<ServerMsg::Ack>().n, n);
  EXPECT_GE(relay.state()["mailbox"][kB].get<size_t>(), 1u);
  // Its next login gets the mail, the newest last.
  RelayPeer again(b);
  log_in(again, relay);
  Bytes last;
  for (int i = 0; i < 400 && last != blob("after the close"); ++i) last = again.expect<ServerMsg::Deliver>().blob;
  EXPECT_EQ(last, blob("after the close"));
  EXPECT_NE(read_file(log).find("nothing of its queue was written within 1500 ms"), std::string::npos);
}

// A device that sends to itself and reads nothing is held up: the relay stops reading from it.
TEST_F(RelayQueueBound, ASelfSenderThatDoesNotReadIsHeldUpAndClosed) {
  pb.expect<ServerMsg::Peer>();
  // A sends to itself without reading; the sends stop going out once the relay stops
  // reading (the writes then wait on TCP) or the connection ends.
  std::atomic<bool> stopped = false;
  std::thread flood([&] {
    const Bytes big(256 * 1024, 0x33);
    try {
      for (uint64_t n = 1; n <= 400; ++n) pa.send({ClientMsg::Send{n, kA, Lane::Mail, big}});
    } catch (const Error&) {
    }
    stopped = true;
  });
  // B goes on: its Pings are answered while A is held.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(pb.quiet());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(pb.expect<ServerMsg::Peer>(std::chrono::seconds(20)), (ServerMsg::Peer{kA, false}));
  flood.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(pb.quiet());
  EXPECT_NE(read_file(log).find("nothing of its queue was written within 1500 ms"), std::string::npos);
}

// SIGHUP (the unit's reload) reads a renewed certificate again: new connections get it, the relay
// serves on, and a pair that does not load leaves the old one serving.
TEST(RelayCertificate, SighupReloadsARenewedCertificate) {
  TempDir dir, renewed_dir;
  const TlsFiles first = make_test_tls(dir.path());
  const TlsFiles renewed = make_test_tls(renewed_dir.path());
  struct Untrust {
    ~Untrust() { set_extra_trust_anchor_file(""); }
  } untrust;
  const auto log = dir.file("relay.log");
  RelayProcess relay({.tls = first, .state_file = dir.file("state.json"), .serving = true, .log_file = log});
  const TestDevice a = make_device(kAccount, kA);
  set_extra_trust_anchor_file(first.ca_cert.string());
  create_account(relay, a);
  RelayPeer old_session(a);  // a connection made before the reload (not logged in: the logins below would replace it)
  old_session.dial(relay);
  const auto hup_and_wait = [&](const std::string& line) {
    ::kill(relay.pid(), SIGHUP);
    for (int i = 0; i < 200 && read_file(log).find(line) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(read_file(log).find(line), std::string::npos) << line;
  };
  // A key that does not belong to the certificate: the old pair serves on.
  std::filesystem::copy_file(renewed.leaf_cert, first.leaf_cert, std::filesystem::copy_options::overwrite_existing);
  hup_and_wait("SIGHUP: the certificate was not reloaded");
  EXPECT_EQ(login_refusal(relay, a), "");
  // The renewed pair: a device that trusts only the renewed certificate's CA now gets in.
  std::filesystem::copy_file(renewed.leaf_key, first.leaf_key, std::filesystem::copy_options::overwrite_existing);
  set_extra_trust_anchor_file(renewed.ca_cert.string());
  EXPECT_NE(login_refusal(relay, a), "");
  hup_and_wait("SIGHUP: TLS certificate reloaded");
  EXPECT_EQ(login_refusal(relay, a), "");
  EXPECT_TRUE(old_session.quiet());  // the connection made before it goes on
  EXPECT_EQ(relay.terminate(), 0);
}

}  // namespace
}  // namespace qv::relay::open_network
