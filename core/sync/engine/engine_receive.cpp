// The receiving half of the peer protocol: Hello, Want and Ops frames from other devices, checked
// against the engine and the space database, their ops buffered per origin in sequence order.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "base/sql.h"
#include "base/util/ulid.h"
#include "oplog/clock.h"
#include "replay/replay.h"
#include "spaces/sync_status.h"
#include "sync/engine/engine.h"
#include "sync/engine/engine_int.h"
#include "sync/engine/ops_serve.h"

namespace qv::sync::engine {

using detail::notice;

namespace {

// Copies the sender, since the view may not outlive the caller's buffer while the notice waits in
// the outputs.
EngineOutput refused(std::string_view sender, std::string text) {
  return notice(EngineNotice::Refused{std::string(sender), std::move(text)});
}

// Addressed to "*" with no lane, and on_peer_msg leaves such broadcasts unstamped, so the answer
// is not tied to the peer whose frame caused the Want.
EngineOutput want_to_all(const std::string& origin, int64_t from_seq) {
  return EngineOutput{EngineOutput::Send{"*", Msg{Msg::Want{origin, from_seq}}, false, PeerLane::Unset}};
}

// The outcome of a registration, as Hello and Want report it.
void report_registration(const std::string& sender, PeerLane lane, ops_serve::Registered registered,
                         std::string malformed_text, EngineOutputs& outputs) {
  using ops_serve::RegisterOutcome;
  // Collapsed and Overload add a notice but still reach the ServePeer check below. Malformed
  // returns early, because nothing was registered that could be served.
  switch (registered.outcome) {
    case RegisterOutcome::Ok: break;
    case RegisterOutcome::Collapsed:
    case RegisterOutcome::Overload:
      outputs.push_back(ops_serve::serving_notice(sender, registered.outcome == RegisterOutcome::Overload));
      break;
    case RegisterOutcome::Malformed:
      outputs.push_back(refused(sender, std::move(malformed_text)));
      return;
  }
  // became_busy comes from the registration itself, so a peer whose registration did not make it
  // busy gets no further ServePeer here.
  if (registered.became_busy) outputs.push_back(EngineOutput{EngineOutput::ServePeer{sender, lane}});
}

// Of the strings a peer announces, just the one capability known here is kept, so a peer cannot
// fill the cell with text of its own. When it is absent, or the Hello has no caps at all, an empty
// list is recorded rather than nothing.
void record_caps(SyncEngine& engine, const std::string& sender, const std::optional<std::vector<std::string>>& caps) {
  bool flag = caps && std::find(caps->begin(), caps->end(), ops_serve::kBoardColumnsCap) != caps->end();
  std::vector<std::string> kept;
  if (flag) kept.emplace_back(ops_serve::kBoardColumnsCap);
  if (engine.peer_caps) engine.peer_caps->record_within(sender, std::move(kept), kMaxPeerCaps);
}

// Wants for the origins of a peer's Hello on which this device lags, at most 16 per Hello and 64
// origins examined; the next Hello with the same origins resumes after the last one examined.
std::vector<EngineOutput> hello_wants(SyncEngine& engine, const Conn& conn, const std::string& sender,
                                      const std::map<std::string, int64_t>& watermarks) {
  // The fingerprint of the watermarks is part of the key, so a cursor is resumed when the same
  // sender repeats the same Hello, not when its watermarks have changed.
  const std::pair<std::string, uint64_t> key{sender, origin_fingerprint(watermarks)};
  std::vector<std::map<std::string, int64_t>::const_iterator> order;
  auto cursor = engine.hello_cursors.find(key);
  auto split = watermarks.begin();
  // The examination order starts just after the last origin examined and then wraps. With origins
  // A, B, C, D and a cursor at B, order becomes C, D, A, B and unwrapped is 2. With no cursor,
  // split is the beginning and unwrapped equals the full size.
  if (cursor != engine.hello_cursors.end()) split = watermarks.upper_bound(cursor->second.first);
  for (auto it = split; it != watermarks.end(); ++it) order.push_back(it);
  const size_t unwrapped = order.size();
  for (auto it = watermarks.begin(); it != split; ++it) order.push_back(it);

  std::vector<EngineOutput> wants;
  size_t examined = 0;
  bool wrapped = false;
  std::string last;
  for (size_t i = 0; i < order.size(); ++i) {
    // Both limits are tested before an origin is taken, so last names an origin that was really
    // examined and the resume point skips none.
    if (wants.size() >= kHelloWants || examined >= kHelloExamined) break;
    const auto& [origin, theirs] = *order[i];
    last = origin;
    // Frozen and quarantined origins count as examined too. The cursor moves past them, and a long
    // run of them cannot make one Hello cost more than the limit.
    ++examined;
    if (i >= unwrapped) wrapped = true;
    if (engine.frozen.contains(origin) || engine.quarantined.contains(origin)) continue;
    int64_t ours = origin_watermark(conn, origin);
    // The Want starts at the first op missing here: with ours at 5 and theirs at 9 it asks from 6.
    // Equal or higher local watermarks need nothing.
    if (ours < theirs)
      wants.push_back(EngineOutput{EngineOutput::Send{sender, Msg{Msg::Want{origin, ours + 1}}, false, PeerLane::Unset}});
  }
  // A wrap ends the round, so the cursor goes and the next such Hello starts from the beginning.
  // With 100 origins and none lagging, the first Hello examines 64, the second takes the other 36,
  // wraps for 28 more and erases the cursor.
  if (wrapped) {
    engine.hello_cursors.erase(key);
  } else if (examined > 0) {
    // Only a new key needs room; a known one is overwritten. Old cursors are swept just when the
    // map is full. If it stays full, the Wants already built are still returned, but the position
    // is not saved and the same Hello would start over.
    if (!engine.hello_cursors.contains(key) && engine.hello_cursors.size() >= kMaxHelloCursors) {
      std::erase_if(engine.hello_cursors,
                    [&](const auto& entry) { return engine.tick - entry.second.second >= kHelloCursorAge; });
      if (engine.hello_cursors.size() >= kMaxHelloCursors) return wants;
    }
    // Writing the current tick also renews the cursor's age, so a peer that keeps sending this
    // Hello keeps its place.
    engine.hello_cursors[key] = {last, engine.tick};
  }
  return wants;
}

void on_hello(SyncEngine& engine, const Conn& conn, const std::string& sender, PeerLane lane, Msg::Hello& hello,
              EngineOutputs& outputs) {
  int64_t bound = ops_serve::oplog_rowid_bound(conn);
  std::optional<ops_serve::Fine> fine;
  try {
    // An Error leaves fine empty: the peer gets a refusal, no capabilities or registration follow,
    // and the blob round at the end still runs.
    fine = ops_serve::parse_hello_watermarks(hello.watermarks);
  } catch (const Error& e) {
    outputs.push_back(refused(sender, e.what()));
  }
  if (fine) {
    // A sender with a non-canonical id leaves no trace in the capability cell or the hello
    // cursors. It still goes to register_hello, whose Malformed outcome is reported with the text
    // about the id.
    const bool canonical = clock::is_canonical_device_id(sender);
    if (canonical) record_caps(engine, sender, hello.caps);
    std::vector<EngineOutput> wants;
    // The watermark queries run before the works lock is taken, so the lock covers the
    // registration alone.
    if (canonical && !hello.watermarks.empty()) wants = hello_wants(engine, conn, sender, hello.watermarks);
    ops_serve::Registered registered;
    {
      auto guard = ops_serve::lock_works(*engine.works);
      registered = ops_serve::register_hello(*guard, sender, std::move(*fine), bound, engine.tick);
    }
    // The registration's outputs are queued ahead of the Wants built earlier.
    report_registration(sender, lane, registered, "hello 的发送方 id 形态不合规范设备 id", outputs);
    for (EngineOutput& want : wants) outputs.push_back(std::move(want));
  }
  for (EngineOutput& out : blob_want_round(engine)) outputs.push_back(std::move(out));
}

void on_want(SyncEngine& engine, const std::string& sender, PeerLane lane, const Msg::Want& want,
             EngineOutputs& outputs) {
  ops_serve::Registered registered;
  {
    // The guard's scope ends before the outcome is reported. A Want only registers catch-up work
    // here; no ops are read or sent in this handler.
    auto guard = ops_serve::lock_works(*engine.works);
    registered = ops_serve::register_catchup(*guard, sender, want.origin, want.from_seq, engine.tick);
  }
  report_registration(sender, lane, registered,
                      fmt::format("want 的形态不合:target/origin 须是规范设备 id、from_seq 须 ≥1(收到 origin={}, "
                                  "from_seq={})",
                                  want.origin, want.from_seq),
                      outputs);
}

// The first shape rule the frame breaks, or nothing.
std::optional<std::string> ops_shape_fault(const Msg::Ops& frame) {
  if (frame.origin.empty()) return "ops 帧的 origin 为空";
  if (frame.ops.empty()) return "ops 帧不含任何 op";
  if (frame.ops.size() > kMaxFrameOps) return fmt::format("ops 帧超长:{} 条 > 上限 {}", frame.ops.size(), kMaxFrameOps);
  // Starting from 0 and an empty string lets the loop treat the first op like the rest: its
  // origin_seq must be at least 1, and its HLC must be non-empty.
  int64_t prev_seq = 0;
  std::string prev_hlc;
  // The set holds views into frame.ops, which stays unchanged for as long as the set lives.
  std::set<std::string_view> ids;
  for (const RemoteOp& op : frame.ops) {
    clock::Hlc hlc;
    try {
      // An HLC that does not parse is a fault of the frame, so the error becomes the returned text
      // instead of leaving the handler.
      hlc = clock::Hlc::parse(op.hlc);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    // Each op must carry the device id of the frame's origin in its HLC, so one device's ops
    // cannot be filed under another's sequence.
    if (hlc.device_id != frame.origin)
      return fmt::format("op {} 的 hlc 设备后缀 {} != 帧 origin {}(op 与 origin 的绑定不可破)", op.op_id, hlc.device_id,
                         frame.origin);
    if (!ulid::has_shape_any_case(op.op_id)) return fmt::format("op_id 不是合法 ULID:{}", op.op_id);
    if (!ids.insert(op.op_id).second) return fmt::format("op_id 帧内重复:{}", op.op_id);
    // Gaps are allowed, repeats and steps back are not: 4, 5, 9 passes, while 4, 4 or 5, 4 fails.
    if (op.origin_seq <= prev_seq) return fmt::format("帧内 origin_seq 未严格升序:{} 之后是 {}", prev_seq, op.origin_seq);
    // The HLCs are compared as text, and must rise along with origin_seq.
    if (!(op.hlc > prev_hlc)) return fmt::format("帧内 HLC 未严格升序:{} 之后是 {}", prev_hlc, op.hlc);
    prev_seq = op.origin_seq;
    prev_hlc = op.hlc;
  }
  return std::nullopt;
}

// Ops of this device's own origin are never taken from the network: they must match the log.
void check_own_ops(SyncEngine& engine, const Conn& conn, const Msg::Ops& frame, EngineOutputs& outputs) {
  // No branch stores anything. With the own watermark at 40, op 41 is a fork, because this device
  // never logged it; op 40 or lower must be identical to the logged one. The first mismatch
  // freezes the origin and ends the check.
  int64_t own = origin_watermark(conn, engine.device_id);
  for (const RemoteOp& op : frame.ops) {
    std::optional<std::string> fork;
    if (op.origin_seq > own) {
      fork = fmt::format("收到本机 origin 的未知 op(seq {} > 水位 {}):本机身份曾被回滚或克隆", op.origin_seq, own);
    } else if (with_storage_text([&] { return replay::lookup_op_by_id(conn, op); }) != replay::OpPresence::Identical) {
      fork = fmt::format("本机 origin 分叉:对端持有的 op {}(seq {})与本机日志不符(本机身份曾被回滚或克隆)", op.op_id,
                         op.origin_seq);
    }
    if (fork) return freeze_origin(engine, conn, frame.origin, *fork, outputs);
  }
}

void notice_skew(SyncEngine& engine, const Msg::Ops& frame, EngineOutputs& outputs) {
  // One notice per engine session; restart_after_bootstrap clears the flag.
  if (engine.skew_noticed) return;
  uint64_t largest = 0;
  // Parsing again cannot meet a malformed HLC, because on_ops calls this after ops_shape_fault has
  // parsed every op.
  for (const RemoteOp& op : frame.ops) largest = std::max(largest, clock::Hlc::parse(op.hlc).wall_ms);
  uint64_t now = clock::now_ms();
  // The sum is capped at UINT64_MAX instead of wrapping to a small limit.
  uint64_t limit = now > UINT64_MAX - kSkewNoticeMs ? UINT64_MAX : now + kSkewNoticeMs;
  if (largest <= limit) return;
  engine.skew_noticed = true;
  // Here largest is above now, so the unsigned subtraction cannot wrap. The division gives whole
  // hours, rounded down: a lead of 9,000,000 ms counts as 2.
  outputs.push_back(notice(EngineNotice::ClockSkew{(largest - now) / 3600000}));
}

// Classifies the frame's ops against the log and the pending buffer; stores the new ones. Returns
// the fork text that ended the frame, if any.
std::optional<std::string> store_frame_ops(SyncEngine& engine, const Conn& conn, const std::string& sender,
                                           Msg::Ops& frame, EngineOutputs& outputs) {
  const std::string& origin = frame.origin;
  // The watermark and the highest logged HLC are read once for the whole frame. That holds because
  // ops are just buffered in this loop; on_ops applies them afterwards.
  int64_t watermark = origin_watermark(conn, origin);
  std::optional<std::string> latest = with_storage_text([&] { return select_max_hlc_of_origin(conn, origin); });
  for (RemoteOp& op : frame.ops) {
    // At or below the watermark the log already covers this position. The identical op is a
    // harmless repeat and is skipped; a different or absent one means two histories for the same
    // origin.
    if (op.origin_seq <= watermark) {
      if (with_storage_text([&] { return replay::lookup_op_by_id(conn, op); }) == replay::OpPresence::Identical)
        continue;
      return fmt::format("origin 分叉:seq {} ≤ 水位 {},但 op {} 与日志已应用者不符(旧备份回滚复活了该设备身份?)",
                         op.origin_seq, watermark, op.op_id);
    }
    // Above the watermark neither the op id nor, in the next check, the HLC may already be logged,
    // since either would place one op at two positions.
    if (with_storage_text([&] { return replay::lookup_op_by_id(conn, op); }) != replay::OpPresence::Absent)
      return fmt::format("origin 分叉:op {} 已在日志(坐标必 ≤ 水位),又以 seq {} 到达", op.op_id, op.origin_seq);
    if (auto logged = with_storage_text([&] { return select_op_id_by_hlc(conn, op.hlc); }))
      return fmt::format("origin 分叉:hlc {} 已记 op {},又收到 {}", op.hlc, *logged, op.op_id);
    // Looked up again for each op, because origin_slot may have created the slot while storing the
    // previous one.
    auto slot = engine.slots.find(origin);
    if (slot != engine.slots.end()) {
      auto& pending = slot->second.pending;
      // A repeat of a buffered op, perhaps from another peer, is skipped, and the stored copy
      // keeps its first sender.
      if (auto same = pending.find(op.origin_seq); same != pending.end()) {
        if (same_op(same->second.op, op)) continue;
        return fmt::format("origin 分叉:pending 里 seq {} 已有 op {},又收到不同的 {}", op.origin_seq,
                           same->second.op.op_id, op.op_id);
      }
      // The new op's HLC must fit strictly between its neighbours by sequence. With 5 and 9
      // pending, op 7 is checked against both. Op 3 has no pending predecessor, so the newest
      // logged HLC stands in for it.
      auto after = pending.upper_bound(op.origin_seq);
      std::optional<std::string> before_hlc = latest;
      if (after != pending.begin()) before_hlc = std::prev(after)->second.op.hlc;
      if (before_hlc && !(op.hlc > *before_hlc))
        return fmt::format("origin 双序矛盾:seq {} 的 hlc {} 不大于其前驱的 {}", op.origin_seq, op.hlc, *before_hlc);
      if (after != pending.end() && !(op.hlc < after->second.op.hlc))
        return fmt::format("origin 双序矛盾:seq {} 的 hlc {} 不小于其后继的 {}", op.origin_seq, op.hlc,
                           after->second.op.hlc);
    } else if (latest && !(op.hlc > *latest)) {
      return fmt::format("origin 双序矛盾:seq {} 的 hlc {} 不大于其前驱的 {}", op.origin_seq, op.hlc, *latest);
    }
    // Measured before the op is moved away. Ops stored before a later fork in the same frame stay
    // buffered until on_ops freezes the origin.
    uint64_t size = ops_serve::op_cbor_size(op);
    origin_slot(engine, conn, origin, PendingOp{std::move(op), sender, size}, outputs);
  }
  return std::nullopt;
}

// A slot past its count or byte bound is dropped whole and asked for again.
void enforce_pending_bounds(SyncEngine& engine, const Conn& conn, const std::string& origin, EngineOutputs& outputs) {
  auto slot = engine.slots.find(origin);
  if (slot == engine.slots.end()) return;
  const auto& pending = slot->second.pending;
  bool over = pending.size() > engine.max_pending_ops;
  // The byte sum walks the whole buffer, so it is skipped when the count alone is over.
  if (!over) {
    uint64_t bytes = 0;
    for (const auto& [seq, op] : pending) bytes += op.cbor_size;
    over = bytes > engine.max_pending_bytes;
  }
  if (!over) return;
  // Everything buffered is lost, so the Want must start right after the log: with the watermark at
  // 10 it asks from 11. As the slot is gone, gap_wants does not ask a second time.
  int64_t watermark = origin_watermark(conn, origin);
  engine.slots.erase(slot);
  outputs.push_back(want_to_all(origin, watermark + 1));
}

// One Want per gap position: the slot's first pending op lies beyond watermark + 1.
void gap_wants(SyncEngine& engine, const Conn& conn, EngineOutputs& outputs) {
  std::vector<std::pair<std::string, int64_t>> gaps;
  for (const auto& [origin, slot] : engine.slots) {
    if (slot.pending.empty()) continue;
    int64_t from = origin_watermark(conn, origin) + 1;
    // With the watermark at 10 and 14 as the first pending op, from is 11. Remembering it in
    // want_from keeps later frames from repeating the Want until the watermark moves or the slot
    // is reset. All slots are checked, not just that of the current frame.
    if (slot.pending.begin()->first > from && slot.want_from != from) gaps.emplace_back(origin, from);
  }
  for (auto& [origin, from] : gaps) {
    engine.slots[origin].want_from = from;
    outputs.push_back(want_to_all(origin, from));
  }
}

bool breaker_refuses(SyncEngine& engine, const Conn& conn, const std::string& sender, const std::string& origin,
                     EngineOutputs& outputs) {
  if (!engine.poison_breaker) return false;
  // With the breaker set, origins that already have logged ops are still accepted while the frozen
  // set is below its bound; new origins are refused.
  if (origin_watermark(conn, origin) > 0 && engine.frozen.size() < kMaxFrozen) return false;
  // Only canonical ids are kept and reported, and only so many per session: any other origin fails
  // the shape check anyway, and a peer must not grow this set at will.
  if (clock::is_canonical_device_id(origin) && !engine.breaker_refused.contains(origin) &&
      engine.breaker_refused.size() < kMaxBreakerRefused) {
    // Each origin is reported once. Later frames are still refused, silently, because the return
    // value does not depend on the notice.
    engine.breaker_refused.insert(origin);
    outputs.push_back(
        refused(sender, fmt::format("poison-breaker 已置位({}):拒收 origin {} 的帧", *engine.poison_breaker, origin)));
  }
  return true;
}

void on_ops(SyncEngine& engine, const Conn& conn, clock::Clock& clock, const std::string& sender, Msg::Ops& frame,
            EngineOutputs& outputs) {
  const std::string origin = frame.origin;
  // Frozen and quarantined origins are turned away before any shape or log check, and the sender
  // gets no refusal.
  if (engine.frozen.contains(origin)) return;
  if (engine.quarantined.contains(origin)) {
    // The ops are dropped; only the last peer to relay this origin is recorded in its quarantine
    // row.
    with_storage_text([&] {
      exec(conn, "UPDATE sync_quarantine SET relay_from_last = ?2 WHERE origin = ?1", {origin, sender});
    });
    return;
  }
  if (breaker_refuses(engine, conn, sender, origin, outputs)) return;
  // This must precede the steps below: notice_skew parses HLCs without a catch, and
  // store_frame_ops relies on the ops being in ascending order.
  if (auto fault = ops_shape_fault(frame)) {
    outputs.push_back(refused(sender, std::move(*fault)));
    return;
  }
  if (origin == engine.device_id) return check_own_ops(engine, conn, frame, outputs);
  notice_skew(engine, frame, outputs);
  // A fork ends the frame here, so nothing of it reaches apply_pending.
  if (auto fork = store_frame_ops(engine, conn, sender, frame, outputs))
    return freeze_origin(engine, conn, origin, *fork, outputs);
  // Applying comes first, so the bounds and gaps below are judged on what is still waiting and
  // against the new watermark.
  apply_pending(engine, conn, clock, outputs);
  enforce_pending_bounds(engine, conn, origin, outputs);
  gap_wants(engine, conn, outputs);
  ops_serve::register_local_outbound(engine, conn, outputs);
}

}  // namespace

void handle_msg(SyncEngine& engine, const Conn& conn, clock::Clock& clock, std::string_view sender_view, PeerLane lane,
                Msg msg, EngineOutputs& outputs) {
  const std::string sender(sender_view);
  // The frame is passed as mutable so that store_frame_ops can move ops into the buffer without
  // copying them.
  if (auto* ops = std::get_if<Msg::Ops>(&msg.kind)) return on_ops(engine, conn, clock, sender, *ops, outputs);
  if (auto* hello = std::get_if<Msg::Hello>(&msg.kind)) return on_hello(engine, conn, sender, lane, *hello, outputs);
  if (auto* want = std::get_if<Msg::Want>(&msg.kind)) return on_want(engine, sender, lane, *want, outputs);
  handle_blob_msg(engine, conn, sender, lane, msg, outputs);
}

void on_peer_msg(SyncEngine& engine, const Conn& conn, clock::Clock& clock, std::string_view sender, PeerLane lane,
                 Msg msg, EngineOutputs& outputs) {
  // Taken before dispatch so that the stamping loop touches just the outputs this message adds.
  const size_t first = outputs.size();
  const size_t missing_before = engine.missing_images.size();
  const bool pulling = !engine.pulls.empty();
  // The lane stamping and the top-up run whatever the dispatcher's result; its error is then passed on.
  std::exception_ptr failure;
  try {
    handle_msg(engine, conn, clock, sender, lane, std::move(msg), outputs);
  } catch (...) {
    failure = std::current_exception();
  }
  for (size_t i = first; i < outputs.size(); ++i) {
    auto* send = std::get_if<EngineOutput::Send>(&outputs[i].kind);
    // Broadcasts and sends that already have a lane are left alone.
    if (!send || send->to == "*" || send->lane != PeerLane::Unset) continue;
    // Replies to a LAN message stay on the LAN. For a relay message only sticky sends are bound to
    // the relay; others remain Unset.
    if (lane == PeerLane::Lan) send->lane = PeerLane::Lan;
    else if (lane == PeerLane::Relay && send->sticky) send->lane = PeerLane::Relay;
  }
  // Blob wants are topped up if pulls were running before the message, which may have finished
  // one, or if it added missing images.
  if (pulling || engine.missing_images.size() > missing_before) queue_blob_wants(engine, outputs);
  if (failure) std::rethrow_exception(failure);
}

void origin_slot(SyncEngine& engine, const Conn& conn, const std::string& origin, PendingOp op,
                 EngineOutputs& outputs) {
  auto slot = engine.slots.find(origin);
  if (slot == engine.slots.end()) {
    if (engine.slots.size() >= engine.max_slots) {
      // When the slots are full, the one least recently written gives way to the new origin. Its
      // buffered ops are lost, so they are asked for again from its watermark.
      auto oldest = std::min_element(engine.slots.begin(), engine.slots.end(), [](const auto& a, const auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      int64_t watermark = origin_watermark(conn, oldest->first);
      // Name and watermark are read before the erase, which invalidates the iterator.
      std::string evicted = oldest->first;
      engine.slots.erase(oldest);
      outputs.push_back(want_to_all(evicted, watermark + 1));
    }
    slot = engine.slots.emplace(origin, OriginSlot{}).first;
  }
  ++engine.slot_clock;
  // Read before the op is moved, because the order in which call arguments are evaluated is not
  // fixed.
  int64_t seq = op.op.origin_seq;
  slot->second.pending.insert_or_assign(seq, std::move(op));
  // slot_clock grows with each stored op, so last_use ranks slots by their latest write and no two
  // writes tie.
  slot->second.last_use = engine.slot_clock;
}

// Without a cell the answer is false, the same as for a peer that never announced the capability.
bool peer_caps(const supervisor::PeerCapsCell& caps, const std::string& device_id) {
  return caps && caps->has(device_id, ops_serve::kBoardColumnsCap);
}

void clear_peer_caps(const supervisor::PeerCapsCell& caps) {
  if (caps) caps->clear();
}

std::set<std::string> sorted_device_ids(const std::vector<RosterEntry>& roster) {
  std::set<std::string> ids;
  // The set both sorts and removes duplicates: B, A, B gives A, B.
  for (const RosterEntry& entry : roster) ids.insert(entry.device);
  return ids;
}

}  // namespace qv::sync::engine
