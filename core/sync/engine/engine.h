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
// Errors: a failing call throws qv::Error with its text (a SQLite failure as the user is shown
// it, db::shown_storage_text, where it ends an apply). Nothing done before the failure is undone: outputs already appended stay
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
namespace clock {
class Clock;
}
namespace sync {
struct RosterEntry;
}
}  // namespace qv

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

// --- receiving peer frames (engine_receive.cpp) ------------------------------------------------

inline constexpr size_t kMaxFrameOps = 500;
inline constexpr size_t kMaxFrozen = 16;
inline constexpr size_t kMaxHelloCursors = 64;
inline constexpr size_t kMaxPeerCaps = 64;
inline constexpr size_t kHelloWants = 16;
inline constexpr size_t kHelloExamined = 64;
inline constexpr uint64_t kHelloCursorAge = 256;
// Origins reported as refused while the breaker is set, per engine session. Past this the frames are
// dropped without a notice, so a peer inventing origins cannot grow the set without bound.
inline constexpr size_t kMaxBreakerRefused = 256;
inline constexpr uint64_t kSkewNoticeMs = 86400000;

// One opened frame from sender (a device id the deck verified) that arrived on lane. The outputs
// appended are the deck's to deliver whatever the result; the replies to a LAN frame go back on the
// LAN, a relayed frame pins only the image-transfer replies (sticky) to the relay.
// REQUIRES: "db" then "clock" held. Throws qv::Error with the failing step's text; nothing done
// before it is undone.
void on_peer_msg(SyncEngine& engine, const Conn& conn, clock::Clock& clock, std::string_view sender, PeerLane lane,
                 Msg msg, EngineOutputs& outputs);
// The dispatcher behind on_peer_msg, without lane stamping or the BlobWant top-up.
void handle_msg(SyncEngine& engine, const Conn& conn, clock::Clock& clock, std::string_view sender, PeerLane lane,
                Msg msg, EngineOutputs& outputs);
// Stores one received op under its origin_seq in the origin's slot; a full table first evicts the
// slot used longest ago and asks for its ops again (Want to "*" from its watermark + 1).
// Throws qv::Error with the database's text; the op is then not stored.
void origin_slot(SyncEngine& engine, const Conn& conn, const std::string& origin, PendingOp op,
                 EngineOutputs& outputs);
// Whether the device announced "board_columns_v1" in its last Hello; false when never heard from.
bool peer_caps(const supervisor::PeerCapsCell& caps, const std::string& device_id);
// Forgets every peer's capabilities (the engine was dropped or reassembled).
void clear_peer_caps(const supervisor::PeerCapsCell& caps);
// The roster's device ids, ascending, each once.
std::set<std::string> sorted_device_ids(const std::vector<RosterEntry>& roster);

// --- applying received operations (engine_apply.cpp) -------------------------------------------

// Drains every origin's pending ops that continue its log, one replay transaction each, in passes
// until a pass applies nothing; a waiting origin is retried after progress anywhere. Poison goes to
// quarantine. REQUIRES: "db" then "clock" held. Throws qv::Error (a database failure: the op stays
// at the head; a failed quarantine write: the op has left the buffer).
void apply_pending(SyncEngine& engine, const Conn& conn, clock::Clock& clock, EngineOutputs& outputs);

// --- quarantine, frozen origins, the poison breaker (engine_defence.cpp) -----------------------

inline constexpr int64_t kValidatorVersion = 8;
inline constexpr int64_t kRevalidateBatch = 16;
inline constexpr size_t kQuarantineBlobMax = 262144;
inline constexpr size_t kQuarantineReasonMax = 512;
inline constexpr int64_t kQuarantineRows = 63;          // a 64th row trips the breaker
inline constexpr int64_t kQuarantineBytes = 16777215;  // reaching 16 MiB trips the breaker

// Stores a poisoned op in sync_quarantine (one row per origin; a rewrite keeps relay_from_first),
// drops the origin's slot and reports it. Past the quota the breaker trips and the row is still
// written. Throws qv::Error; the slot and the origin's state are then unchanged.
void quarantine_op(SyncEngine& engine, const Conn& conn, const std::string& origin, const PendingOp& pending,
                   const std::string& reason, EngineOutputs& outputs);
// Drops the origin's slot and freezes it for the life of the engine; a 17th origin trips the
// breaker instead and stays unfrozen. Writes nothing but the breaker. Throws qv::Error.
void freeze_origin(SyncEngine& engine, const Conn& conn, const std::string& origin, const std::string& reason,
                   EngineOutputs& outputs);
// Closes the breaker with its first reason (kept in sync_meta across restarts); a closed breaker
// stays as it is. Throws qv::Error; the breaker then stays open.
void trip_poison_breaker(SyncEngine& engine, const Conn& conn, const std::string& reason, EngineOutputs& outputs);
// Examines up to 16 rows written by an older validator: one that now passes goes back into its
// origin's slot (the row is deleted and the origin asked for from its watermark + 1), one that still
// fails is marked current. Leaves revalidate_pending set after a full batch.
// REQUIRES: "db" then "clock" held. Throws qv::Error.
void revalidate_quarantine(SyncEngine& engine, const Conn& conn, clock::Clock& clock, EngineOutputs& outputs);
// The op record's JSON form; only white space may follow. Throws qv::Error.
RemoteOp remote_op_from_json(std::string_view text);

// --- BlobWant batches ----------------------------------------------------------------------------

inline constexpr size_t kBlobWantBatch = 32;

// Up to n texts of the sorted list from position start (modulo its length), wrapping.
std::vector<std::string> collect_range(const std::vector<std::string>& sorted, uint64_t start, size_t n);
// One Send to "*" of BlobWant{id} per id, in order.
EngineOutputs collect_refs(const std::vector<std::string>& image_ids);
inline EngineOutputs wrap_as_star_outputs(const std::vector<std::string>& image_ids) { return collect_refs(image_ids); }
// The outputs without the BlobWant sends for ids already asked for.
EngineOutputs retain_unlisted(EngineOutputs batch, const std::set<std::string>& asked);
// The next 32 missing pictures, rotating; nothing while a pull is in flight.
EngineOutputs blob_want_round(SyncEngine& engine);
// Appends a batch that repeats no BlobWant already in outputs.
void queue_blob_wants(SyncEngine& engine, EngineOutputs& outputs);


// --- picture pulls (engine_pulls.cpp) ------------------------------------------------------------

inline constexpr uint64_t kPullCooldownTicks = 10;
inline constexpr int64_t kLargestImage = 33554432;

// The picture arms of handle_msg: BlobWant and BlobPull are served (also with images_off), BlobHave
// starts a pull, BlobChunk feeds it, BlobDeny puts the picture back. False for any other message.
// REQUIRES: "db" then "clock" held. Throws qv::Error with the database's text.
bool handle_blob_msg(SyncEngine& engine, const Conn& conn, const std::string& sender, PeerLane lane, Msg& msg,
                     EngineOutputs& outputs);
// Gives up the picture's pull from (peer, lane): the pair is skipped for that picture and rests
// for kPullCooldownTicks, the picture goes back to the missing list and is asked for from "*".
void abandon_pull(SyncEngine& engine, const std::string& image_id, const std::string& peer, PeerLane lane,
                  EngineOutputs& outputs);
// The tick's picture steps: ended cool-downs are cleared, every pull ages one tick and a pull idle
// since the previous tick is abandoned. Memory only.
void pull_tick(SyncEngine& engine, EngineOutputs& outputs);

// The link of the (peer, lane) slot, when the peer can be pulled from there.
std::optional<uint64_t> pull_slot(const SyncEngine& engine, const std::string& peer, PeerLane lane);
// The peer is linked on the LAN and not on the relay.
bool pull_slot_of_peer(const SyncEngine& engine, const std::string& peer);
// The peers for which pull_slot_of_peer holds, ascending.
std::vector<std::string> pull_slot_keys(const SyncEngine& engine);

// Binds the (peer, lane) slot to link; pulls from the pair bound to another link are released
// (back to missing, no penalty). Returns the released picture ids.
std::vector<std::string> release_pulls_where(SyncEngine& engine, const std::string& peer, PeerLane lane,
                                             uint64_t link);
// A LAN link to peer came up: this device's Hello for the peer on the LAN, then the slot is rebound
// and each released picture asked for from "*". REQUIRES: "db" held. Throws qv::Error when the
// Hello cannot be built.
EngineOutputs hello_and_release(SyncEngine& engine, const Conn& conn, const std::string& peer, uint64_t link);
// The server reported peer online: rebinds its relay slot to the current session (nothing without
// one) and asks again for what was released.
EngineOutputs release_pulls_of_session(SyncEngine& engine, const std::string& peer);
// The LAN link `link` to peer is gone: its pulls are released and the slot unlinked if it still
// carries that link.
EngineOutputs release_pulls_on_link_loss(SyncEngine& engine, const std::string& peer, uint64_t link);
// No LAN link to peer any more, whatever its number.
EngineOutputs release_pulls_of_peer(SyncEngine& engine, const std::string& peer);
// The peer is offline on the relay.
EngineOutputs release_pulls_of_offline(SyncEngine& engine, const std::string& peer);

// --- ticks and sessions (engine_session.cpp) -----------------------------------------------------

// The engine tick: tick + 1, the picture steps, then a BlobWant batch. Never touches the database.
EngineOutputs tick(SyncEngine& engine);
// Starts the next engine session on a freshly imported database: own tombstones scanned, session
// state reset, every pull released, the relay lane forgotten; returns the Hello frames for "*", the
// local ops registered for serving, then one BlobWant batch. last_pushed is the sync_meta value.
// REQUIRES: "db" held. Throws qv::Error with the failing step's text; earlier steps stay done.
EngineOutputs restart_after_bootstrap(SyncEngine& engine, const Conn& conn, int64_t last_pushed);
// A relay session ended: no session, every pull released, relay slots unlinked; one BlobWant to
// "*" per released picture.
EngineOutputs release_all_pulls(SyncEngine& engine);
// Drops from the picture bookkeeping what this device's own deletions (which never pass through
// replay) have killed since the last scan. Nothing is read past the own watermark when it has not
// moved. REQUIRES: "db" held. Throws qv::Error; the scan mark then stays and the range is scanned
// again next time.
void scan_local_tombstones(SyncEngine& engine, const Conn& conn);

// Row readers. Throw SqlError.
std::optional<std::string> select_max_hlc_of_origin(const Conn& conn, std::string_view origin);
std::optional<std::string> select_op_id_by_hlc(const Conn& conn, std::string_view hlc);
std::optional<std::string> select_quarantine_relay_from_last(const Conn& conn, std::string_view origin);  // no row: failure
struct QuarantineUsage {
  int64_t rows = 0;
  int64_t bytes = 0;
};
QuarantineUsage select_quarantine_usage(const Conn& conn);
struct QuarantineCandidate {
  std::string origin;
  std::vector<uint8_t> op_blob;  // read as bytes: a TEXT value fails the batch
};
std::vector<QuarantineCandidate> select_revalidation_batch(const Conn& conn, int64_t below_version, int64_t limit);

}  // namespace qv::sync::engine
