/*
 * Turns the argument list into one of the alternatives of ParsedOptions and holds the help text.
 * The first argument picks the path: a word without a leading dash goes to the parser of the
 * owner's commands, while an option or an empty list is read as server options. Options that take
 * a value are looked up in a table of setters, which write a field of ServerOptions and report
 * whether they accepted the text; the switches are compared by hand. Checks that involve several
 * options follow the loop, so they see the final values in whatever order they came. A refusal is
 * returned as a string, which main prints before it exits with 2.
 */
#include "relay/src/options.h"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

namespace qv::relay {

namespace {

// Reads the whole text as an unsigned decimal number. from_chars skips no blanks and takes no sign
// for an unsigned type, so " 5", "+5" and "-1" all give nullopt.
std::optional<uint64_t> number(const std::string& text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // ec reports text without leading digits and numbers past 64 bits, such as 18446744073709551616.
  // The comparison of `end` catches what follows the digits: "10s" parses as 10 but stops at the
  // s.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

using Setter = std::function<bool(ServerOptions&, const std::string&)>;

// Makes a setter that stores the value as given, through a pointer to the member. It accepts an
// empty string too; the checks at the end of parse_options then treat the option as not given.
Setter text(std::string ServerOptions::*field) {
  return [field](ServerOptions& o, const std::string& v) {
    o.*field = v;
    return true;
  };
}

// Wraps `set` in a setter that calls it with a whole number above zero and refuses the rest, so
// the lambdas in the table need no checks of their own.
template <class F>
Setter count(F&& set) {
  // `set` is captured by copy because the setter outlives this call: it stays in the static table.
  return [set](ServerOptions& o, const std::string& v) {
    const auto n = number(v);
    // For "4096" n is 4096 and goes on to `set`; "0" and "4096x" return false before `set` runs,
    // so the options keep what they had.
    if (!n || *n == 0) return false;
    set(o, *n);
    return true;
  };
}

// Every option that takes a value.
const std::map<std::string, Setter>& valued_options() {
  // Built at the first call and kept until the program ends. An option added here is parsed
  // without any change to parse_options, but its line in help_text has to be written by hand.
  static const std::map<std::string, Setter> options = {
      {"--listen", text(&ServerOptions::listen)},
      {"--state-file", text(&ServerOptions::state_file)},
      {"--tls-cert", text(&ServerOptions::tls_cert)},
      {"--tls-key", text(&ServerOptions::tls_key)},
      {"--login-timeout-ms",
       count([](ServerOptions& o, uint64_t n) { o.connections.login_timeout = std::chrono::milliseconds(n); })},
      {"--max-per-address", count([](ServerOptions& o, uint64_t n) { o.connections.per_address = n; })},
      {"--max-unauthenticated", count([](ServerOptions& o, uint64_t n) { o.connections.unauthenticated = n; })},
      {"--seat-limit", count([](ServerOptions& o, uint64_t n) { o.limits.seats = n; })},
      {"--mailbox-limit", count([](ServerOptions& o, uint64_t n) { o.limits.mailbox = n; })},
      {"--mailbox-bytes", count([](ServerOptions& o, uint64_t n) { o.limits.mailbox_bytes = n; })},
      {"--slot-limit", count([](ServerOptions& o, uint64_t n) { o.limits.slots = n; })},
      {"--max-accounts", count([](ServerOptions& o, uint64_t n) { o.limits.registration.max_accounts = n; })},
      {"--accounts-per-address", count([](ServerOptions& o, uint64_t n) { o.limits.registration.per_address = n; })},
      {"--queue-items", count([](ServerOptions& o, uint64_t n) { o.connections.queue_items = n; })},
      {"--queue-bytes", count([](ServerOptions& o, uint64_t n) { o.connections.queue_bytes = n; })},
      {"--memory-budget", count([](ServerOptions& o, uint64_t n) { o.memory_budget = n; })},
      {"--drain-timeout-ms",
       count([](ServerOptions& o, uint64_t n) { o.connections.drain_timeout = std::chrono::milliseconds(n); })},
      {"--slot-lifetime-ms",
       count([](ServerOptions& o, uint64_t n) { o.limits.slot_lifetime = std::chrono::milliseconds(n); })},
  };
  // The same map at each call: parse_options compares an iterator from one call with end() from
  // another, which would be invalid with a map built anew.
  return options;
}

// `quorvel-relay NAME --state-file PATH [OPERAND]`, in any order after the name.
ParsedOptions parse_owner_command(const std::vector<std::string>& args) {
  // args[0] exists and has no leading dash: parse_options checks both before it comes here.
  OwnerCommand command{args[0], "", ""};
  const bool takes_operand = command.name != "accounts";
  if (command.name != "accounts" && command.name != "revoke-device" && command.name != "drop-account")
    return "unknown command " + command.name + " (see --help)";
  // Operands are gathered first and counted after the loop, so they may stand before or after
  // --state-file.
  std::vector<std::string> operands;
  for (size_t i = 1; i < args.size(); ++i) {
    // Help is given even when --state-file or the operand is missing, but an unknown option
    // further left is refused first.
    if (args[i] == "--help" || args[i] == "-h") return HelpRequested{};
    if (args[i] == "--state-file") {
      // The literal becomes the std::string alternative of ParsedOptions, that is, a refusal.
      if (i + 1 >= args.size()) return "--state-file needs a value";
      // Stepping i over the value keeps the path from being read again as an operand. The path is
      // taken whatever it looks like, even with a leading dash, and the last of several
      // --state-file options counts.
      command.state_file = args[++i];
    } else if (args[i].starts_with("-")) {
      // Any other argument with a leading dash ends here, so it never becomes an operand.
      return "unknown option " + args[i] + " for " + command.name + " (see --help)";
    } else {
      operands.push_back(args[i]);
    }
  }
  // Catches both a missing --state-file and one given an empty value.
  if (command.state_file.empty()) return command.name + " needs --state-file PATH (see --help)";
  // The count must match exactly: "revoke-device A B" has 2 operands where 1 is due, and "accounts
  // A" has 1 where 0 is due; both are refused.
  if (operands.size() != (takes_operand ? 1u : 0u))
    return command.name + (takes_operand ? " takes one id" : " takes no operand") + " (see --help)";
  // front() needs an element; the count check above has made sure there is exactly one.
  if (takes_operand) command.operand = operands.front();
  return command;
}

}  // namespace

// The test for an empty list must come before args[0] is read. Without arguments the loop has
// nothing to do and the result is the refusal that asks for --listen.
ParsedOptions parse_options(const std::vector<std::string>& args) {
  if (!args.empty() && !args[0].starts_with("-")) return parse_owner_command(args);
  // Starts from the defaults of ServerOptions, so an option that isn't named keeps its default.
  ServerOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returned at once, before the checks for required options, so --help works alone. A bad
    // argument to the left of it is still reported instead.
    if (arg == "--help" || arg == "-h") return HelpRequested{};
    // The switches take no value and aren't in the table, so each must `continue` before the
    // lookup below refuses it as unknown.
    if (arg == "--plain-ws") {
      options.plain_ws = true;
      continue;
    }
    if (arg == "--close-registration") {
      options.limits.registration.closed = true;
      continue;
    }
    if (arg == "--test-control") {
      options.test_control = true;
      continue;
    }
    const auto it = valued_options().find(arg);
    if (it == valued_options().end()) return "unknown option " + arg + " (see --help)";
    // Checked before ++i below, which would otherwise step past the end of args.
    if (i + 1 >= args.size()) return arg + " needs a value";
    // `arg` refers to the element, not to the index, so it still names the option after ++i while
    // args[i] is now the value: "--queue-items 0" gives "bad value for --queue-items: 0".
    if (!it->second(options, args[++i])) return "bad value for " + arg + ": " + args[i];
  }
  // An empty certificate or key path is no path: a service passes its unset variables so.
  if (options.tls_cert.empty() != options.tls_key.empty()) return "--tls-cert and --tls-key go together";
  // Returns ahead of the checks below: under test control neither --listen nor --state-file is
  // required, and the limit of one account isn't set.
  if (options.test_control) {
    // Loopback with a free port, so that several relays under test can run at once on a machine. A
    // --listen that was given is kept.
    if (options.listen.empty()) options.listen = "127.0.0.1:0";
    return options;
  }
  // After the return for test control, these two checks apply to a relay that serves: an empty
  // value is refused just like a missing option.
  if (options.listen.empty()) return "--listen ADDR:PORT is required (see --help)";
  if (options.state_file.empty()) return "--state-file PATH is required (see --help)";
  // A relay as installed takes one account, its family's: more is the owner's choice, made before
  // a stranger who found the address makes it.
  if (!options.limits.registration.max_accounts) options.limits.registration.max_accounts = 1;
  return options;
}

// The defaults in brackets are plain text and follow no constant, so a changed default has to be
// changed here too: 536870912 is the 512 * 1024 * 1024 of memory_budget, and the 1 of
// --max-accounts is set in parse_options.
std::string help_text() {
  // In a raw string the line breaks and the indentation are printed as they stand here.
  return R"(quorvel-relay: the relay server that carries the end-to-end encrypted sync between the
devices of a quorvel account. It sees account and device ids and sealed frames, never a note.

Usage:
  quorvel-relay --listen ADDR:PORT --state-file PATH [--tls-cert FILE --tls-key FILE] [options]
  quorvel-relay accounts --state-file PATH
  quorvel-relay revoke-device --state-file PATH DEVICE
  quorvel-relay drop-account --state-file PATH ACCOUNT

  --listen ADDR:PORT        the address and port to listen on: 0.0.0.0:24700 for every IPv4
                            address, [::]:24700 for every address, 127.0.0.1:24700 for this
                            machine only
  --state-file PATH         the accounts, device keys and admin flags, kept across restarts
                            (an SQLite database; a JSON state of an earlier relay is carried
                            over at the first start and kept as PATH.json-carried-over); the
                            relay refuses to start on a file it cannot read or write
  --tls-cert FILE           the certificate chain (PEM) devices see at wss://host:port; give
                            it with --tls-key (empty values of both mean no TLS)
  --tls-key FILE            the certificate's private key (PEM)
  --plain-ws                allow listening outside the loopback without TLS (ws://host:port),
                            for a home network you trust. Without TLS
                            devices then send metadata in the clear: account and device ids,
                            who sends to whom, when and how much. The frames themselves stay
                            sealed end to end.

Limits on an open network (defaults in brackets):
  --login-timeout-ms N      close a connection not logged in within N ms [10000]; a new device
                            waiting in a pairing slot may stay while the slot lives
  --max-per-address N       connections from one remote address [32]
  --max-unauthenticated N   connections not logged in, from all addresses together [256]
  --seat-limit N            devices per account [16]
  --mailbox-limit N         envelopes kept for one offline device [4096]
  --mailbox-bytes N         bytes of envelopes kept for the offline devices of one account
                            [67108864]
  --slot-limit N            pairing slots open at once per account [4]
  --slot-lifetime-ms N      how long a pairing code stays valid [600000]
  --queue-items N           items one connection may hold unwritten [4096]
  --queue-bytes N           bytes one connection may hold unwritten [8388608]; past either
                            bound the relay stops reading from it and its envelopes wait
  --drain-timeout-ms N      close a connection of which nothing queued was written for this
                            long; what it held waits in its device's mailbox [30000]
  --memory-budget N         bytes all connections' queues and read buffers and all mailboxes
                            may hold together [536870912]; past it new envelopes are answered
                            busy and connections not logged in wait
  A quarter of the connections not logged in are kept for addresses from which a device logged
  in within 30 days; an IPv6 address counts by its /64. Refused connections are logged as one
  line per address per minute.

Registration (creating an account; pairing a device into one is never closed):
  --max-accounts N          refuse new accounts once N exist ("registration closed") [1: a
                            family's relay]
  --close-registration      refuse every new account
  --accounts-per-address N  new accounts one address (IPv6: its /64) may create per hour while
                            registration is open [10]
  A client frame over 8 MiB (8 KiB before a login) is refused before it is read, and its
  connection closed; a pairing message over 16 KiB is not relayed.

  --test-control            for the project's test harness only: print the port on stdout,
                            take JSON control commands (faults, injected frames) on stdin and
                            end when stdin closes. Never use it on a real network.
  --help                    this text

The owner's commands work on the state of a relay that is stopped (while one runs, they are
refused with a line naming it):
  accounts                  lists every account: its devices (admin or member, whether it ever
                            logged in) and the devices removed from it
  revoke-device DEVICE      removes the device from its account, so it can no longer log in and
                            its id is free for a new registration; an account left without
                            devices is dropped
  drop-account ACCOUNT      drops the account with all its devices; its id may be created anew

An account change (creation, pairing registration, removal, admin grant or revoke) is answered
only once it is on disk; while the state cannot be written, it is refused with Err "busy" and
the reason is logged.

Account status: after each login the relay sends one fixed account status record
(AccountStatusV1), which devices show as an unrestricted account: status_revision 1,
server_now the time of sending, configured_tier none, effective_tier "self-hosted",
expires_at none, seat_count the account's devices, seat_quota the --seat-limit,
fastlane_used 0, fastlane_quota and effective_rate_bps 18446744073709551615 (no limit),
restriction_reasons empty, period_start "1970-01-01T00:00:00.000Z", period_end
"9999-12-31T23:59:59.999Z", data_plane Open.

It logs one line per login, connection close and account change on stderr (never a key, a
frame or a pairing code); connections that never log in, one line per address per minute. SIGTERM or SIGINT closes every connection and ends it; every account change it answered is on disk already.
SIGHUP reads the certificate and key again (a renewed certificate) for new connections.
)";
}

}  // namespace qv::relay
