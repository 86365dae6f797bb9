// Op serving: the registry of what each peer still lacks (OpsWorks), the batches read for it from
// the op log, and the Hello that tells peers what this device holds.
//
// A serving target is "*" (every peer at once; it carries this device's own new operations) or a
// canonical device id. Work comes from a peer's Hello (a plan that walks every origin), its Want (a
// single-origin catch-up) and this device's new operations (a catch-up for "*"). The deck picks a
// ready target, takes its next batch under the row bound of its plan, sends it, and the transport
// settles the batch's credential on the relay's Ack (commit: the position moves on) or Nack
// (release: the same ops are read again).
//
// The registry holds positions and small queues only, never operations. Memory is bounded: 64 works,
// 16 queued catch-ups per work, and the fine-grained watermark maps at 65536 estimated bytes per
// work and 1048576 over all works; past that a work falls back to a full rescan.
//
// Locks: the registry is reached only through its mutex "ops works". Who holds both takes "db" first.
// Every function taking an `OpsWorks&` or a `ServeWork&` REQUIRES "ops works" held (the reference
// comes from the guard); none of them blocks. The functions taking the engine take "ops works"
// themselves and REQUIRE "db" held, never with "peer caps". Settling a credential takes "ops works"
// alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/engine/engine.h"

namespace qv::sync::ops_serve {

using engine::EngineOutput;
using engine::EngineOutputs;
using engine::PeerLane;
using engine::SyncEngine;

inline constexpr std::string_view kAllPeers = "*";
inline constexpr size_t kMaxWorks = 64;
inline constexpr size_t kMaxQueued = 16;
inline constexpr uint64_t kWorkBudget = 65536;      // estimated watermark bytes of one work's plans
inline constexpr uint64_t kLedgerBudget = 1048576;  // over all works
inline constexpr uint64_t kHoldTicks = 2;           // two promotions for one target are this far apart
inline constexpr int64_t kBatchOps = 500;
inline constexpr uint64_t kBatchBytes = 262144;
inline constexpr int kOriginsPerCall = 64;
inline constexpr uint64_t kHelloBytes = 65536;
inline constexpr int64_t kNoRowBound = INT64_MAX;
inline constexpr std::string_view kBoardColumnsCap = "board_columns_v1";

// --- the registry ------------------------------------------------------------------------------

// Where a plan's walk stands, and where a batch leaves it.
namespace pos {
struct Start {  // the walk has not begun
  friend bool operator==(const Start&, const Start&) = default;
};
struct InOrigin {  // reading continues in origin at seq
  std::string origin;
  int64_t seq = 0;
  friend bool operator==(const InOrigin&, const InOrigin&) = default;
};
struct After {  // origin is finished: continue with the next larger one
  std::string origin;
  friend bool operator==(const After&, const After&) = default;
};
struct QueueMore {  // the front catch-up continues at seq
  int64_t seq = 0;
  friend bool operator==(const QueueMore&, const QueueMore&) = default;
};
struct QueueDone {  // the front catch-up's origin had nothing more
  friend bool operator==(const QueueDone&, const QueueDone&) = default;
};
struct PlanEnd {  // the walk found no further origin
  friend bool operator==(const PlanEnd&, const PlanEnd&) = default;
};
}  // namespace pos

using PlanCursor = std::variant<pos::Start, pos::InOrigin, pos::After>;
using NextPosition = std::variant<pos::QueueMore, pos::QueueDone, pos::InOrigin, pos::After, pos::PlanEnd>;

// A peer's watermarks: origin -> the highest origin_seq it holds, with the map's byte estimate. An
// origin absent from the map is served from 1, one at w from w+1, one at 2^63-1 not at all.
struct Fine {
  std::map<std::string, int64_t> watermarks;
  uint64_t estimate = 3;
  friend bool operator==(const Fine&, const Fine&) = default;
};
// Every origin from 1.
struct Full {
  friend bool operator==(const Full&, const Full&) = default;
};
using PlanScope = std::variant<Fine, Full>;

struct ServePlan {
  PlanScope scope;
  PlanCursor position;
  int64_t row_bound = 0;  // the largest oplog row id served; taken when the plan became active
};

struct CatchupEntry {
  std::string origin;
  int64_t from_seq = 1;
  friend bool operator==(const CatchupEntry&, const CatchupEntry&) = default;
};

enum class BatchSource {
  Queue,       // the front catch-up
  PlanSeek,    // the plan walking from Start or After
  PlanOrigin,  // the plan continuing InOrigin
};

struct InflightBatch {
  BatchSource source = BatchSource::Queue;
  PlanCursor start;  // Queue and PlanOrigin: InOrigin(origin, seq read from); PlanSeek: the position
  NextPosition next;
  uint64_t seq = 0;
};

struct ServeWork {
  std::optional<uint64_t> session_floor;  // relay session in which the relay last refused the target
  std::optional<ServePlan> active;
  std::optional<PlanScope> next;  // waits to become active
  std::optional<InflightBatch> inflight;
  std::vector<CatchupEntry> catchup;  // FIFO, admitted for serving
  std::vector<CatchupEntry> waiting;  // FIFO, arrived after this tick's admission
  uint64_t work_id = 0;               // changes only when the work is reset
  uint64_t credential_seq = 0;        // the seq the next handed-out batch carries
  bool plan_turn = false;             // with a plan and queued catch-ups: the plan serves next
  std::optional<std::string> hello_resume;  // last origin of the previous Hello page to this target
  uint64_t admit_tick = 0;
  uint64_t hold_until = 0;
  bool boost = false;
  uint64_t touched_tick = 0;
  bool parked = false;  // the relay op supply skips it until serving resumes

  bool idle() const { return !active && !next && catchup.empty() && waiting.empty() && !inflight; }
  bool busy() const { return !catchup.empty() || active.has_value(); }
  bool ready() const { return busy() && !inflight && !parked; }
  bool expired(uint64_t now) const {
    return idle() && !hello_resume && now >= admit_tick && now >= hold_until && !boost;
  }
};

// The registry of one space: works by target, "*" first, device ids in byte order.
struct OpsWorks {
  std::map<std::string, ServeWork, std::less<>> works;
  ServeWork* find(std::string_view target);
};

// Locks "ops works". A poisoned mutex panics with "ops works mutex poisoned".
Mutex<OpsWorks>::Guard lock_works(Mutex<OpsWorks>& works);

enum class RegisterOutcome {
  Ok,         // registered, or nothing needed registering
  Collapsed,  // registered, but the target's plans became Full (its fine watermarks were dropped)
  Overload,   // refused: 64 works and none could be evicted
  Malformed,  // refused: the target, origin or sequence number is not acceptable
};
const char* to_string(RegisterOutcome outcome);

struct Registered {
  bool became_busy = false;  // the target was not busy before and is now: ask the deck to serve it
  RegisterOutcome outcome = RegisterOutcome::Ok;
  friend bool operator==(const Registered&, const Registered&) = default;
};

// "*" or a canonical device id.
bool is_serving_target(std::string_view target);

// Finds or creates the target's work; a full registry first drops its expired works, then the idle
// work touched longest ago (the smaller target on a tie). Ok or Overload.
RegisterOutcome ensure_work(OpsWorks& works, std::string_view target, uint64_t now);
// One origin from from_seq: merged into an active plan that has not reached the origin yet, else
// queued (17 distinct origins collapse the queues into a full rescan).
Registered register_catchup(OpsWorks& works, std::string_view target, std::string_view origin, int64_t from_seq,
                            uint64_t now);
// A peer's validated watermark map: builds or refines the next plan and promotes it when the work is
// free and outside its hold window (or boosted).
Registered register_hello(OpsWorks& works, std::string_view target, Fine map, int64_t row_bound, uint64_t now);
// Collapsed when the target's Fine scopes exceed 65536 estimated bytes, or all works' 1048576; the
// target's Fine scopes are then Full (an active plan keeps its position).
RegisterOutcome enforce_ledger_budget(OpsWorks& works, std::string_view target);
// Empties both queues; next becomes Full.
void collapse_queues(ServeWork& work);
// Per work: admissions of waiting catch-ups, promotion of next under the new bound; then the sweep
// of expired works.
void replan_under_bound(OpsWorks& works, uint64_t now, int64_t row_bound);

enum class FloorResult { Unchanged = 0, Reset = 1, NoWork = 2 };
// The relay refused the target as unknown in this session. A larger session than the recorded floor
// resets the work: a new work id (every credential issued before is refused), no plans, nothing in
// flight, empty queues.
FloorResult raise_work_floor(OpsWorks& works, std::string_view target, uint64_t session);

// The work's hello_resume slot (the work is created if need be, and touched); nullptr when the
// target is not acceptable or the registry is full.
std::optional<std::string>* touch_for_hello(OpsWorks& works, std::string_view target, uint64_t now);
// The relay reports the target online: inside the hold window the next promotion may happen at once.
RegisterOutcome boost_work(OpsWorks& works, std::string_view target, uint64_t now);
// Takes "ops works" and boosts device_id at the engine's tick; Overload appends the refusal notice.
// Throws qv::Error "服务端报的上线设备 id 形态不合规范:{}" or "内部错:发加速券回了 Collapsed".
void grant_online_boost(SyncEngine& engine, std::string_view device_id, EngineOutputs& outputs);

void park_target(OpsWorks& works, std::string_view target);
void unpark_all(OpsWorks& works);
// The first ready target after `after` in map order, wrapping to the start: round robin when each
// call passes the previous answer.
std::optional<std::string> next_ready_target(const OpsWorks& works, std::optional<std::string_view> after);
// In map order, every target that is busy with nothing in flight (parked ones included).
std::vector<std::string> pending_works(const OpsWorks& works);

// Settling the in-flight batch of a work. Both throw qv::Error "内部错:没有在飞的那一笔" or
// "内部错:凭据对不上(凭据 work {}/seq {},在飞 work {}/seq {})" and then change nothing. Commit
// moves the position on; release drops the batch, so the next batch reads the same ops again.
void commit_inflight(ServeWork& work, uint64_t work_id, uint64_t seq);
void release_inflight(ServeWork& work, uint64_t work_id, uint64_t seq);

// The ops notice for a target ("*": this device's new content): refused for an Overload, else the
// degradation to a full rescan.
EngineOutput serving_notice(std::string_view target, bool refused);

// The process-wide work id counter: every created or reset work takes its value and advances it by
// compare-and-swap, so no two works of any space share an id. Panics with
// "work 身份发号器耗尽(2^64 次取号)" when it holds 2^64-1.
uint64_t take_work_id();
void set_work_id_counter_for_tests(uint64_t value);

// The proof that travels with one handed-out batch until it is settled exactly once. Move-only; one
// dropped unsettled is released. A settle whose work no longer exists succeeds without effect.
// REQUIRES for commit/release: "ops works" not held by the caller (they take it alone).
class OpsCredential {
 public:
  OpsCredential(SharedWorks works, std::string target, uint64_t work_id, uint64_t seq);
  OpsCredential(OpsCredential&& other) noexcept;
  OpsCredential& operator=(OpsCredential&&) = delete;
  OpsCredential(const OpsCredential&) = delete;
  ~OpsCredential();

  // The relay acknowledged the frame (a LAN link wrote it). Throws the settle's qv::Error.
  void commit();
  // A negative acknowledgement or a failed send.
  void release();

  const std::string& target() const { return target_; }
  uint64_t work_id() const { return work_id_; }
  uint64_t seq() const { return seq_; }

 private:
  void settle(bool commit);
  SharedWorks works_;  // empty once settled
  std::string target_;
  uint64_t work_id_, seq_;
};

// --- batches -----------------------------------------------------------------------------------

// Operations of one origin read for a target: 1 to 500 in ascending origin_seq and at most 262144
// CBOR bytes (a single larger op alone), or none when only the position moved.
struct OpsBatch {
  std::string origin;
  std::vector<RemoteOp> ops;
  uint64_t bytes = 0;
  int64_t next_seq = 0;   // the last origin_seq + 1; the start seq when empty
  bool complete = false;  // the read reached the end of the origin
  uint64_t work_id = 0;   // the credential
  uint64_t seq = 0;
};
struct BatchInFlight {};
struct BatchIdle {};
using BatchAnswer = std::variant<OpsBatch, BatchInFlight, BatchIdle>;

// The largest oplog row id, 0 for an empty log. Throws "取 oplog 快照边界失败:{}".
int64_t oplog_rowid_bound(const Conn& conn);
// The smallest origin greater than after (from the smallest when absent) among rows with row id at
// most bound.
std::optional<std::string> next_origin(const Conn& conn, std::optional<std::string_view> after, int64_t row_bound);
// The origin's ops from from_seq under the batch limits, without credential. Throws
// "内部错:{} 的 origin_seq 到了 i64::MAX,无法续号" or the database's text.
OpsBatch read_ops(const Conn& conn, std::string_view origin, int64_t from_seq, int64_t row_bound);
// The work's next batch (a queue catch-up or its plan, alternating), recorded as in flight with the
// next credential seq; an empty batch takes a credential too (commit it at once to move on).
// REQUIRES: "db" then "ops works" held. Throws qv::Error; the work is then unchanged.
BatchAnswer next_batch(ServeWork& work, const Conn& conn);

// --- Hello -------------------------------------------------------------------------------------

// CBOR head sizes: 1 byte below 24, 2 below 256, 3 below 65536, 5 below 2^32, else 9.
uint64_t cbor_head_size(uint64_t argument);
// A watermark entry's estimated bytes: the origin as a text string plus the watermark as an integer
// (a negative n measured by -1-n).
uint64_t watermark_entry_size(std::string_view origin, int64_t watermark);
// 3 plus every entry's size.
uint64_t watermark_estimate(const std::map<std::string, int64_t>& watermarks);

// One Hello page: the origins after the slot's origin, with their watermarks, while the estimate
// stays within limit (one entry at least); wraps past the largest origin to the smallest and ends a
// cycle at the origin it started after. The slot becomes the page's last origin, or none when the
// cycle is complete. Throws qv::Error; the slot is then unchanged.
std::map<std::string, int64_t> watermark_page(const Conn& conn, std::optional<std::string>& resume_slot,
                                              uint64_t limit);
// Appends the next Hello page for target on lane (preceded by the refusal notice and carrying an
// empty map when the registry cannot hold the target). REQUIRES "db" held; takes "ops works".
void hello_frames(SyncEngine& engine, const Conn& conn, std::string_view target, PeerLane lane,
                  EngineOutputs& outputs);
// Checks a received Hello's map. Throws qv::Error "Hello 水位图里的 origin 不是规范设备 id:{}" or
// "Hello 水位图里 {} 的水位为负:{}" for the first failing entry.
Fine parse_hello_watermarks(const std::map<std::string, int64_t>& watermarks);

// Registers this device's operations above local_registered_upto for every peer ("*"). An Overload
// appends the refusal notice and keeps the mark, so the next call registers the range again.
// REQUIRES "db" held; takes "ops works". Throws qv::Error.
void register_local_outbound(SyncEngine& engine, const Conn& conn, EngineOutputs& outputs);
// register_local_outbound, then replan_under_bound at the engine's tick and the current row bound.
void refresh_works(SyncEngine& engine, const Conn& conn, EngineOutputs& outputs);

}  // namespace qv::sync::ops_serve
