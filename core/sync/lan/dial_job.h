// What one LAN dial task owns: copies of the space's identity, shared handles of its database and
// roster gate, a sender into its link-up channel, and the peer with the key and addresses from the
// peer's stored advert. The planner may change (or forget the peer) while the task runs; the task
// never looks back at it.
//
// The keys are wiped when a job is destroyed, so a finished or aborted dial leaves no copy behind.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/rt/task.h"
#include "spaces/space_runtime.h"
#include "sync/transport/lan_addr.h"
#include "sync/transport/shared.h"

namespace qv::sync::lan_net {

// One address to try: the advertised IPv4 address with the advert's port.
struct DialTarget {
  lan::Ipv4 addr{};
  uint16_t port = 0;
  friend bool operator==(const DialTarget&, const DialTarget&) = default;
};

struct DialJob {
  std::string account_id;
  transport::Key32 account_key{};  // keys the Intro MAC and the handshake's sealing
  transport::Key32 device_key{};   // this device's Ed25519 seed in the space
  std::string device_id;
  supervisor::SharedDb db;  // for the identity check between handshake steps
  transport::RosterGate roster_gate;
  transport::LinkUpSender link_up;
  std::string peer;
  transport::Key32 peer_key{};      // the pubkey of the peer's stored advert
  std::vector<DialTarget> targets;  // 1 to 8, in the advert's order

  DialJob(supervisor::SharedDb db_, transport::RosterGate gate, transport::LinkUpSender up)
      : db(std::move(db_)), roster_gate(std::move(gate)), link_up(std::move(up)) {}
  DialJob(const DialJob&) = default;
  DialJob(DialJob&&) = default;
  DialJob& operator=(const DialJob&) = default;
  DialJob& operator=(DialJob&&) = default;
  ~DialJob() {
    sodium_memzero(account_key.data(), account_key.size());
    sodium_memzero(device_key.data(), device_key.size());
  }
};

// Starts one dial task for the job and returns its handle (an empty handle counts as finished).
// The LAN links start run_outbound; tests record the jobs.
using DialLauncher = std::function<rt::TaskHandle(DialJob)>;

}  // namespace qv::sync::lan_net
