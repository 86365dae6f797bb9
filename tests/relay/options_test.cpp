// The relay's command line: what serving needs, the harness's switch, and the defaults an
// operator gets without saying anything.
#include "relay/src/options.h"

#include <gtest/gtest.h>

namespace qv::relay {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// Returns the options by value, since the pointers lead into the local result. A refusal is
// recorded as a non-fatal failure with its text, and the test goes on with default options.
// Another outcome, such as HelpRequested, also gives defaults and shows only through the caller's
// expectations.
ServerOptions parsed(const Args& args) {
  auto result = parse_options(args);
  if (auto* refusal = std::get_if<std::string>(&result)) ADD_FAILURE() << *refusal;
  auto* options = std::get_if<ServerOptions>(&result);
  return options ? *options : ServerOptions{};
}

TEST(RelayOptions, ServingIsTheDefaultWithLimitsForAnOpenNetwork) {
  // Only the two required options are given, so every other value checked on o is a default.
  const ServerOptions o = parsed({"--listen", "0.0.0.0:24700", "--state-file", "/var/lib/quorvel-relay/state.json"});
  EXPECT_EQ(o.listen, "0.0.0.0:24700");
  EXPECT_FALSE(o.test_control);
  EXPECT_FALSE(o.plain_ws);
  EXPECT_TRUE(o.tls_cert.empty() && o.tls_key.empty());
  EXPECT_EQ(o.connections.login_timeout, 10s);
  EXPECT_EQ(o.connections.per_address, 32u);
  EXPECT_EQ(o.connections.unauthenticated, 256u);
  EXPECT_EQ(o.limits.seats, 16u);
  EXPECT_EQ(o.limits.mailbox, 4096u);
  EXPECT_EQ(o.limits.mailbox_bytes, 64u * 1024 * 1024);
  EXPECT_EQ(o.limits.slots, 4u);
  EXPECT_EQ(o.limits.slot_lifetime, 600s);
  EXPECT_EQ(o.limits.registration.max_accounts, 1u) << "a relay as installed takes its family's account";
  EXPECT_FALSE(o.limits.registration.closed);
  EXPECT_EQ(o.memory_budget, 512u * 1024 * 1024);  // a small machine's share

  // Each number differs from its default and from the other numbers here, so an option that is
  // ignored or stored in another's field fails an expectation below.
  const ServerOptions tuned =
      parsed({"--listen", "[::]:443", "--state-file", "s", "--tls-cert", "c.pem", "--tls-key", "k.pem",
              "--login-timeout-ms", "1500", "--max-per-address", "2", "--max-unauthenticated", "9", "--seat-limit",
              "3", "--mailbox-limit", "5", "--mailbox-bytes", "1000", "--slot-limit", "1", "--slot-lifetime-ms", "70",
              "--memory-budget", "4096"});
  EXPECT_EQ(tuned.tls_cert, "c.pem");
  EXPECT_EQ(tuned.connections.login_timeout, 1500ms);
  EXPECT_EQ(tuned.connections.per_address, 2u);
  EXPECT_EQ(tuned.connections.unauthenticated, 9u);
  EXPECT_EQ(tuned.limits.seats, 3u);
  EXPECT_EQ(tuned.limits.mailbox, 5u);
  EXPECT_EQ(tuned.limits.mailbox_bytes, 1000u);
  EXPECT_EQ(tuned.limits.slots, 1u);
  EXPECT_EQ(tuned.limits.slot_lifetime, 70ms);
  // Needs a parse of its own because tuned does not set --max-accounts; 5 replaces the default of
  // 1.
  EXPECT_EQ(parsed({"--listen", "[::]:443", "--state-file", "s", "--max-accounts", "5"}).limits.registration.max_accounts,
            5u);
  EXPECT_EQ(tuned.memory_budget, 4096u);
}

TEST(RelayOptions, TheHarnessSwitchNeedsNothingElse) {
  // The switch alone lifts the need for --listen and --state-file. The address then defaults to
  // loopback with port 0, which lets the system choose a free port.
  const ServerOptions o = parsed({"--test-control"});
  EXPECT_TRUE(o.test_control);
  EXPECT_EQ(o.listen, "127.0.0.1:0");
  EXPECT_TRUE(o.state_file.empty());
  // A service passes its unset certificate variables as empty values: no TLS.
  EXPECT_TRUE(parsed({"--listen", "127.0.0.1:1", "--state-file", "s", "--tls-cert", "", "--tls-key", ""}).tls_cert.empty());
  // Help wins over other complaints: here --state-file is missing and x is no ADDR:PORT.
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_options({"--listen", "x", "--help"})));
  for (const char* word : {"--plain-ws", "devices then send metadata in the clear", "AccountStatusV1", "SIGTERM"})
    EXPECT_NE(help_text().find(word), std::string::npos) << word;
}

// The owner's commands: a name first, then the state and the one id in any order.
TEST(RelayOptions, TheOwnersCommandsNameTheStateAndTheirId) {
  // std::get throws if the arguments parse to anything but an OwnerCommand, and GoogleTest then
  // reports the test as failed.
  const auto command = [](const Args& args) { return std::get<OwnerCommand>(parse_options(args)); };
  const OwnerCommand listed = command({"accounts", "--state-file", "s"});
  EXPECT_EQ(std::tie(listed.name, listed.state_file, listed.operand), std::tie("accounts", "s", ""));
  // The id stands before --state-file here; the parser must not take the option's value, s, for
  // the operand.
  const OwnerCommand revoked = command({"revoke-device", "D", "--state-file", "s"});
  EXPECT_EQ(std::tie(revoked.name, revoked.state_file, revoked.operand), std::tie("revoke-device", "s", "D"));
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_options({"drop-account", "--help"})));
}

TEST(RelayOptions, RefusalsNameWhatIsWrong) {
  // Cases about a bad value or a certificate start with --test-control, so that no missing
  // required option is reported instead. --verbose alone shows that an unknown option is named
  // before a missing --listen. Numbers must be whole and positive: 0, -1 and 4x are refused. An
  // empty --tls-cert counts as not given, so a key beside it is refused, while two empty values
  // mean no TLS.
  const struct {
    Args args;
    std::string refusal;
  } cases[] = {
      {{"--state-file", "s"}, "--listen ADDR:PORT is required (see --help)"},
      {{"--listen", "0.0.0.0:1"}, "--state-file PATH is required (see --help)"},
      {{"--listen"}, "--listen needs a value"},
      {{"--verbose"}, "unknown option --verbose (see --help)"},
      {{"--test-control", "--login-timeout-ms", "0"}, "bad value for --login-timeout-ms: 0"},
      {{"--test-control", "--max-per-address", "-1"}, "bad value for --max-per-address: -1"},
      {{"--test-control", "--seat-limit", "4x"}, "bad value for --seat-limit: 4x"},
      {{"--test-control", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--test-control", "--tls-key", "k.pem", "--tls-cert", ""}, "--tls-cert and --tls-key go together"},
      {{"accounts"}, "accounts needs --state-file PATH (see --help)"},
      {{"accounts", "--state-file", "s", "x"}, "accounts takes no operand (see --help)"},
      {{"revoke-device", "--state-file", "s"}, "revoke-device takes one id (see --help)"},
      {{"drop-account", "a", "b", "--state-file", "s"}, "drop-account takes one id (see --help)"},
      {{"drop-account", "a", "--listen", "x"}, "unknown option --listen for drop-account (see --help)"},
      {{"list"}, "unknown command list (see --help)"},
  };
  for (const auto& c : cases) {
    auto result = parse_options(c.args);
    auto* refusal = std::get_if<std::string>(&result);
    // Ends the test at the first case that is not refused, as the next line dereferences the
    // pointer. A wrong text is only recorded, so the remaining cases still run.
    ASSERT_TRUE(refusal) << c.refusal;
    EXPECT_EQ(*refusal, c.refusal);
  }
}

}  // namespace
}  // namespace qv::relay
