// The sync engine of one space: the in-memory state of the peer protocol, assembled from the space
// database once the space has finished its initial sync, and rebuilt on every assembly. Only the op
// log, the sync_quarantine rows and the sync_meta values survive an assembly; everything else here
// lives and dies with the record.
//
// Threads and locks: the engine has no thread and no lock of its own. Every call runs on the task
// that runs the frame deck (the relay session loop or the session-less loop), which holds the
// space's "db" mutex and then its "clock" mutex. The two shared handles are the only parts other
// threads reach: `works` (mutex "ops works") and `peer_caps` (mutex "peer caps"). Inside the engine
// they are taken after "db", for short stretches, and never both at once.
//
// Errors: a failing call throws qv::Error with its text (a SQLite failure as
// replay::sql_error_text). Nothing done before the failure is undone: outputs already appended stay
// in the caller's list for the deck to deliver.
//
// This header is the one face of the engine: assembly and serving here, receiving and applying in
// the files that join them in this folder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/locks.h"
#include "oplog/remote_op.h"
#include "spaces/space_runtime.h"
#include "sync/engine/engine_output.h"

namespace qv {
class Conn;
}

namespace qv::sync::ops_serve {
struct OpsWorks;
// The space's op serving registry behind the mutex "ops works"; shared by the engine, the deck, the
// relay transport and every credential handed out (ops_serve.h).
using SharedWorks = std::shared_ptr<Mutex<OpsWorks>>;
SharedWorks make_works();

// The length of the op's CBOR encoding as the peer-message encoder writes it.
uint64_t op_cbor_size(const RemoteOp& op);
}  // namespace qv::sync::ops_serve

namespace qv::sync::engine {

// One received operation waiting to be applied. Its CBOR size is taken once, when it is stored, so
// the pending-bytes limit is summed without encoding anything again.
struct PendingOp {
  RemoteOp op;
  std::string relayed_by;  // the device that delivered the frame carrying it
  uint64_t cbor_size = 0;  // ops_serve::op_cbor_size(op)
};

// The receive state of one origin.
struct OriginSlot {
  std::optional<int64_t> want_from;        // from_seq of the last gap Want broadcast for the origin
  std::optional<std::string> wait_reason;  // set while the origin waits: the text of that failure
  std::optional<std::string> last_notice;  // the last waiting text reported for the origin
  std::map<int64_t, PendingOp> pending;    // by origin_seq, ascending: the apply order
  uint64_t last_use = 0;                   // slot_clock when the slot last stored an op
};

// One picture pull in flight.
struct InFlightPull {
  std::string peer;      // where the BlobPull went
  std::string transfer;  // the pull's ULID
  std::vector<uint8_t> buffer;
  uint64_t link = 0;  // the peer's PullSlot link on `lane` when the pull started
  int64_t declared_bytes = 0;
  uint32_t next_idx = 0;
  uint32_t idle_ticks = 0;
  PeerLane lane = PeerLane::Relay;
};

// Which peers can be pulled from on which lane; kept while either field is set.
struct PullSlot {
  std::optional<uint64_t> link;
  std::optional<uint64_t> cooldown_until;  // tick
};

using PeerAndLane = std::pair<std::string, PeerLane>;

struct SyncEngine {
  std::string device_id;
  std::optional<uint64_t> relay_session;  // the current engine session; none at assembly
  uint64_t session_generation = 0;
  std::optional<std::string> poison_breaker;
  std::map<std::string, OriginSlot> slots;  // at most max_slots
  std::map<std::string, std::string> frozen;  // origin -> reason; at most 16
  std::set<std::string> quarantined;
  std::set<std::string> breaker_refused;
  std::set<std::string> missing_images;  // never shares an id with pulls
  std::map<std::string, InFlightPull> pulls;
  std::map<std::string, std::set<PeerAndLane>> failed_sources;
  std::map<std::pair<std::string, uint64_t>, std::pair<std::string, uint64_t>> hello_cursors;  // at most 64
  std::map<PeerAndLane, PullSlot> pull_slots;
  ops_serve::SharedWorks works;
  supervisor::PeerCapsCell peer_caps;
  // Limits; members so tests can lower them.
  uint64_t max_pending_ops = 10000;
  uint64_t max_pending_bytes = 67108864;
  uint64_t max_slots = 64;
  uint64_t slot_clock = 0;
  uint64_t want_offset = 0;
  uint64_t tick = 0;
  int64_t local_registered_upto = 0;  // own origin_seq registered for serving to all peers
  int64_t tombstone_scan_upto = 0;    // own origin_seq the local tombstone scan has looked at
  bool images_off = false;
  bool images_derived = false;
  bool skew_noticed = false;
  bool revalidate_pending = true;
  bool reapply_needed = false;
};

// Builds the engine from the database: device id, own watermark, quarantined origins, the poison
// breaker. Both scan marks start at the own watermark, so operations written before assembly are
// neither registered nor scanned again (peers reach them through Hello and Want).
// REQUIRES: "db" held. Throws qv::Error "引擎装配失败:sync_meta 缺 device_id({})",
// "引擎装配失败:读 sync_quarantine({})" or the database's text.
SyncEngine assemble(const Conn& conn, bool images_off, ops_serve::SharedWorks works,
                    supervisor::PeerCapsCell peer_caps);

// Derives missing_images once per engine (empty when images_off). A second call would put pictures
// back on the list while pulls for them are in flight, so it fails and changes nothing. A failed
// derivation leaves the list empty; the caller then discards the engine.
// REQUIRES: "db" held. Throws qv::Error.
void init_missing_images(SyncEngine& engine, const Conn& conn);

struct QuarantineSummary {
  std::vector<std::string> quarantined;  // ascending by bytes
  std::optional<std::string> poison_breaker;
};
QuarantineSummary quarantine_summary(const SyncEngine& engine);
// The origin slots whose wait_reason is set.
uint64_t count_waiting_origins(const SyncEngine& engine);

// The highest origin_seq of the origin in the local log, 0 when it has none. Throws qv::Error with
// the database's text.
int64_t origin_watermark(const Conn& conn, std::string_view origin);

// Replay's comparison of two operations: coordinates byte for byte, payloads as JSON values in which
// 1 and 1.0 differ and member order does not matter.
bool same_op(const RemoteOp& a, const RemoteOp& b);

// The FNV-1a 64 fingerprint of a Hello's origins (ascending, each followed by one 0xFF byte): it keys
// where the scan of the peer's next Hello with the same origins resumes.
uint64_t origin_fingerprint(const std::map<std::string, int64_t>& watermarks);

// Row readers. Throw SqlError.
std::string select_device_id(const Conn& conn);                        // no row: failure
std::optional<std::string> select_poison_breaker(const Conn& conn);    // no row: absent
int64_t select_max_origin_seq(const Conn& conn, std::string_view origin);  // 0 when none

}  // namespace qv::sync::engine
