// A throw or a panic in a handler of the relay's thread ends what that handler serves, with its text
// in the log; the relay accepts, serves and stores on.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "relay_ids.h"
#include "relay_steps.h"
#include "util/relay_fixture.h"
#include "util/relay_peer.h"
#include "util/temp_dir.h"

namespace qv::relay::handler_failure {
namespace {

using namespace qv::test;
using namespace sync::transport;
using namespace test_ids;
using namespace test_steps;
using json = nlohmann::json;

// Whether the relay ends the connection within a few reads.
bool ends(RelayPeer& peer) {
  for (int i = 0; i < 3; ++i)
    if (!peer.error_of_next().empty()) return true;
  return false;
}

TEST(RelayHandlerFailure, AThrowEndsWhatItServesAndTheRelayServesOn) {
  TempDir dir;
  const auto log = dir.file("relay.log");
  const std::string drain = std::to_string(scaled(std::chrono::milliseconds(300)).count());
  RelayProcess relay({.args = {"--drain-timeout-ms", drain}, .state_file = dir.file("state.db"), .log_file = log});
  const TestDevice a = make_device(kAccount, kA);
  seed_account(relay, {a});
  int creations = 0;

  struct Case {
    std::string name;
    json fault;
    // Sets the fault when it is due, makes the handler run, and checks that what it served ended.
    std::function<void(const json& fault)> provoke;
    std::string line;               // what the log says of it
  };
  const auto new_connection_dropped = [&](const json& fault) {
    relay.fault(fault);
    RelayPeer peer(a);
    EXPECT_THROW(peer.login(relay), Error);
  };
  const auto session_ended = [&](const json& fault) {
    RelayPeer peer(a);
    log_in(peer, relay);
    relay.fault(fault);
    peer.send({ClientMsg::Ping{}});
    EXPECT_TRUE(ends(peer));
  };
  // A new account's creation: the answer's handler throws once it is stored, and the asker is
  // closed rather than left waiting; the account holds.
  const auto creation_unanswered = [&](const json& fault) {
    relay.fault(fault);
    const TestDevice fresh = make_device(fmt::format("01HZX3J4K5M6N7P8Q9R0STW{:03}", creations),
                                         fmt::format("01HZX3J4K5M6N7P8Q9R0STD{:03}", creations));
    ++creations;
    RelayPeer peer(fresh);
    peer.dial(relay);
    const auto sig = sign_with_device_key(
        fresh.seed, signing_input_register_first(peer.nonce(), fresh.account, fresh.device, fresh.pubkey));
    peer.send({ClientMsg::RegisterFirst{fresh.account, fresh.device, bytes_of(fresh.pubkey), bytes_of(sig), {}}});
    EXPECT_TRUE(ends(peer));
    EXPECT_EQ(login_refusal(relay, fresh), "");
  };
  const std::vector<Case> cases = {
      {"a throw while a connection is taken", {{"throw_at", "accept"}}, new_connection_dropped,
       "WARN a new connection was dropped: std::bad_alloc"},
      {"a panic while a connection is taken", {{"panic_at", "accept"}}, new_connection_dropped,
       "WARN a new connection was dropped: panic: injected at accept"},
      {"a panic in a connection's reader", {{"panic_at", "read"}}, session_ended,
       "closed: failed: panic: injected at read"},
      {"a throw at the end of a drain period", {{"throw_at", "drain"}}, session_ended,
       "closed: failed: std::bad_alloc"},
      {"a throw answering a stored change", {{"throw_at", "stored"}}, creation_unanswered,
       ": answering a change failed: std::bad_alloc"},
      {"a panic answering a stored change", {{"panic_at", "stored"}}, creation_unanswered,
       ": answering a change failed: panic: injected at stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.provoke(c.fault);
    // (The line may follow the close its client saw.)
    EXPECT_TRUE(eventually([&] { return read_file(log).find(c.line) != std::string::npos; })) << read_file(log);
    // The relay serves on: a login, a Send answered and delivered.
    RelayPeer again(a);
    log_in(again, relay);
    again.send({ClientMsg::Send{1, kA, Lane::Direct, blob("after")}});
    EXPECT_EQ(again.expect<ServerMsg::Deliver>().blob, blob("after"));
    EXPECT_EQ(again.expect<ServerMsg::Ack>().n, 1u);
  }
}

}  // namespace
}  // namespace qv::relay::handler_failure
