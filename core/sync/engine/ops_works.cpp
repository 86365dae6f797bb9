// The op serving registry. Every function here runs with "ops works" held (the caller's guard) and
// does no I/O.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "oplog/clock.h"
#include "sync/engine/ops_serve.h"

namespace qv::sync::ops_serve {

namespace {

std::atomic<uint64_t> g_work_ids{0};

// The origin a plan cursor or next position names, when it names one.
template <class V>
const std::string* named_origin(const V& at) {
  if (auto* in = std::get_if<pos::InOrigin>(&at)) return &in->origin;
  if (auto* after = std::get_if<pos::After>(&at)) return &after->origin;
  // Start, the queue positions and PlanEnd name no origin.
  return nullptr;
}

// Tells whether the active plan will still come to origin, so that a catch-up can be folded into
// it. Both the committed position and the position the batch in flight will commit must lie
// strictly before origin. With the plan at After(b) and a batch out that leads to After(d), c is
// refused because the commit would jump over it, while e is accepted.
bool counts_as_not_reached(const ServeWork& work, std::string_view origin) {
  if (!work.active) return false;
  const std::string* at = named_origin(work.active->position);
  // An equal origin counts as reached, since reading may already be past the requested seq. A plan
  // at Start names nothing and passes.
  if (at && !(*at < origin)) return false;
  if (work.inflight) {
    const NextPosition& next = work.inflight->next;
    if (std::holds_alternative<pos::PlanEnd>(next)) return false;
    // A queue batch in flight says nothing about the plan.
    if (const std::string* ahead = named_origin(next); ahead && !(*ahead < origin)) return false;
  }
  return true;
}

// The pointer goes stale as soon as the queue grows or loses an entry.
CatchupEntry* find_entry(std::vector<CatchupEntry>& queue, std::string_view origin) {
  for (auto& entry : queue)
    if (entry.origin == origin) return &entry;
  return nullptr;
}

// Full and absent scopes cost nothing, which is why turning a scope into Full brings a target back
// under its budget.
uint64_t fine_bytes(const std::optional<PlanScope>& scope) {
  if (!scope) return 0;
  const Fine* fine = std::get_if<Fine>(&*scope);
  return fine ? fine->estimate : 0;
}

// An active plan and a waiting next can each hold a map, and both count against the target.
uint64_t work_fine_bytes(const ServeWork& work) {
  return fine_bytes(work.active ? std::optional<PlanScope>(work.active->scope) : std::nullopt) + fine_bytes(work.next);
}

void merge_into_plan(ServePlan& plan, const std::string& origin, int64_t from_seq) {
  Fine* fine = std::get_if<Fine>(&plan.scope);
  if (!fine) return;  // a Full scope serves every origin from 1 already
  // A watermark is the last seq held, so a request from 7 is stored as 6 and plan_start_seq turns
  // it back into 7.
  int64_t wanted = from_seq - 1;
  auto [it, inserted] = fine->watermarks.try_emplace(origin, wanted);
  if (!inserted) {
    // An entry's size depends on its watermark (300 takes 3 bytes, 20 takes 1), so the old size is
    // subtracted before the value may change and the new one added after.
    fine->estimate -= watermark_entry_size(origin, it->second);
    it->second = std::min(it->second, wanted);
  }
  fine->estimate += watermark_entry_size(origin, it->second);
}

// The scope of a second Hello while a Fine plan waits: origins named by both, the smaller watermark.
Fine intersect(const Fine& old_map, const Fine& new_map) {
  Fine out;
  for (const auto& [origin, wm] : old_map.watermarks) {
    // An origin missing from either map is left out and is therefore served from 1. Old {a: 5, b:
    // 9} and new {a: 8} give {a: 5}: a is read from 6, b from 1.
    auto it = new_map.watermarks.find(origin);
    if (it != new_map.watermarks.end()) out.watermarks.emplace(origin, std::min(wm, it->second));
  }
  out.estimate = watermark_estimate(out.watermarks);
  return out;
}

// Callers check that no plan is active and nothing is in flight. The promotion uses up the boost
// and opens a new hold window: at tick 10 hold_until becomes 12, so ticks 10 and 11 need a boost
// for another one.
void promote(ServeWork& work, PlanScope scope, int64_t row_bound, uint64_t now) {
  work.boost = false;
  work.hold_until = now + kHoldTicks;
  work.active = ServePlan{std::move(scope), pos::Start{}, row_bound};
}

void sweep_expired(OpsWorks& works, uint64_t now) {
  std::erase_if(works.works, [now](const auto& entry) { return entry.second.expired(now); });
}

// Both settling functions call this first, so a mismatch throws before anything moves. The seq
// rejects a credential whose batch was already released. The work id rejects one from before a
// reset, after which seqs start at 0 again and could otherwise match.
void check_credential(const ServeWork& work, uint64_t work_id, uint64_t seq) {
  if (!work.inflight) throw Error("内部错:没有在飞的那一笔");
  if (work_id != work.work_id || seq != work.inflight->seq)
    throw Error(fmt::format("内部错:凭据对不上(凭据 work {}/seq {},在飞 work {}/seq {})", work_id, seq,
                            work.work_id, work.inflight->seq));
}

bool busy_target(OpsWorks& works, std::string_view target) {
  ServeWork* work = works.find(target);
  return work && work->busy();
}

}  // namespace

ServeWork* OpsWorks::find(std::string_view target) {
  // The map's transparent comparator allows the lookup by string_view without building a string.
  auto it = works.find(target);
  return it == works.end() ? nullptr : &it->second;
}

Mutex<OpsWorks>::Guard lock_works(Mutex<OpsWorks>& works) { return works.lock(); }

const char* to_string(RegisterOutcome outcome) {
  switch (outcome) {
    case RegisterOutcome::Ok: return "Ok";
    case RegisterOutcome::Collapsed: return "Collapsed";
    case RegisterOutcome::Overload: return "Overload";
    case RegisterOutcome::Malformed: return "Malformed";
  }
  return "?";
}

bool is_serving_target(std::string_view target) {
  return target == kAllPeers || clock::is_canonical_device_id(target);
}

uint64_t take_work_id() {
  uint64_t current = g_work_ids.load();
  do {
    // A failed exchange reloads current, so the limit is tested again for each new value. A plain
    // atomic add would already have wrapped to 0 by the time it could be checked.
    if (current == UINT64_MAX) panic("work 身份发号器耗尽(2^64 次取号)");
  } while (!g_work_ids.compare_exchange_weak(current, current + 1));
  return current;
}

void set_work_id_counter_for_tests(uint64_t value) { g_work_ids.store(value); }

// Creating a work can erase others, so a ServeWork pointer or reference taken before this call may
// be stale after it.
RegisterOutcome ensure_work(OpsWorks& works, std::string_view target, uint64_t now) {
  if (works.find(target)) return RegisterOutcome::Ok;
  if (works.works.size() >= kMaxWorks) sweep_expired(works, now);
  if (works.works.size() >= kMaxWorks) {
    // Least recently touched idle work; map order makes the smaller target win a tie.
    auto victim = works.works.end();
    // Unlike the sweep, this needs only idle(), so the victim may still have a hello_resume or an
    // open hold window. Losing the slot makes the next Hello to that target start again at the
    // smallest origin.
    for (auto it = works.works.begin(); it != works.works.end(); ++it)
      if (it->second.idle() && (victim == works.works.end() || it->second.touched_tick < victim->second.touched_tick))
        victim = it;
    if (victim == works.works.end()) return RegisterOutcome::Overload;
    works.works.erase(victim);
  }
  ServeWork work;
  work.work_id = take_work_id();
  // With both gates at now, a new work can admit a catch-up and promote a plan in the tick that
  // created it.
  work.admit_tick = work.hold_until = work.touched_tick = now;
  works.works.emplace(std::string(target), std::move(work));
  return RegisterOutcome::Ok;
}

// The request goes to the first place that can carry it: a pending full rescan, the part of the
// active plan not yet walked, an entry already queued for the origin, or a new entry. When the
// queues are full, they collapse into a rescan.
Registered register_catchup(OpsWorks& works, std::string_view target, std::string_view origin, int64_t from_seq,
                            uint64_t now) {
  bool busy_before = busy_target(works, target);
  if (!is_serving_target(target) || !clock::is_canonical_device_id(origin) || from_seq < 1)
    return {false, RegisterOutcome::Malformed};
  if (ensure_work(works, target, now) == RegisterOutcome::Overload) return {false, RegisterOutcome::Overload};
  ServeWork& work = *works.find(target);
  work.touched_tick = now;

  RegisterOutcome outcome = RegisterOutcome::Ok;
  if (work.next && std::holds_alternative<Full>(*work.next)) {
    // A full rescan is already pending: it covers the request.
  } else if (counts_as_not_reached(work, origin)) {
    merge_into_plan(*work.active, std::string(origin), from_seq);
    // If the merge breaks the budget, the plan becomes Full but keeps its position. The origin
    // still lies ahead of it, so the request remains covered.
    outcome = enforce_ledger_budget(works, target);
  } else if (CatchupEntry* entry = find_entry(work.catchup, origin); entry || (entry = find_entry(work.waiting, origin))) {
    // The lower start covers both requests: an entry at 20 asked again from 12 becomes 12. The
    // entry may be the one being read by a batch in flight, and commit_inflight checks for that.
    entry->from_seq = std::min(entry->from_seq, from_seq);
  } else if (work.catchup.size() + work.waiting.size() < kMaxQueued) {
    CatchupEntry fresh{std::string(origin), from_seq};
    // Catch-ups for "*" skip the per-tick admission and can be served at once.
    if (target == kAllPeers) {
      work.catchup.push_back(std::move(fresh));
    } else if (now >= work.admit_tick) {
      work.admit_tick = now + 1;  // one direct admission per tick; later ones wait for a refresh
      work.catchup.push_back(std::move(fresh));
    } else {
      work.waiting.push_back(std::move(fresh));
    }
  } else {
    collapse_queues(work);  // the full rescan covers the request itself too
    outcome = RegisterOutcome::Collapsed;
  }
  // Entries in waiting and a pending next do not make a work busy, so such a request reports false
  // here. It becomes servable in replan_under_bound.
  return {!busy_before && work.busy(), outcome};
}

Registered register_hello(OpsWorks& works, std::string_view target, Fine map, int64_t row_bound, uint64_t now) {
  bool busy_before = busy_target(works, target);
  if (!is_serving_target(target)) return {false, RegisterOutcome::Malformed};
  if (ensure_work(works, target, now) == RegisterOutcome::Overload) return {false, RegisterOutcome::Overload};
  ServeWork& work = *works.find(target);
  work.touched_tick = now;

  // Taking next out first leaves one scope to place below, either as the active plan or as next
  // again.
  std::optional<PlanScope> previous = std::exchange(work.next, std::nullopt);
  PlanScope candidate = std::move(map);
  if (previous) {
    // A pending Full stays Full, because the queued requests it replaced are no longer recorded
    // anywhere else.
    if (std::holds_alternative<Full>(*previous))
      candidate = Full{};
    else
      candidate = intersect(std::get<Fine>(*previous), std::get<Fine>(candidate));
  }
  // Any batch in flight blocks the promotion, one from the queue too. A scope that has to wait
  // drops this row_bound and gets a fresh one from replan_under_bound.
  if (!work.active && !work.inflight && (now >= work.hold_until || work.boost))
    promote(work, std::move(candidate), row_bound, now);
  else
    work.next = std::move(candidate);
  // The check runs after the scope is placed, so it counts the new map wherever it landed.
  RegisterOutcome outcome = enforce_ledger_budget(works, target);
  return {!busy_before && work.busy(), outcome};
}

RegisterOutcome enforce_ledger_budget(OpsWorks& works, std::string_view target) {
  ServeWork* own_work = works.find(target);
  if (!own_work) return RegisterOutcome::Ok;
  uint64_t own = work_fine_bytes(*own_work);
  uint64_t others = 0;
  for (const auto& [name, work] : works.works)
    if (name != target) others += work_fine_bytes(work);
  // Only the calling target pays for an overrun of the total. With 1000 bytes of its own and
  // 1048000 elsewhere the sum is 1049000, above 1048576, so this target collapses although it is
  // far below its own limit.
  if (own <= kWorkBudget && own + others <= kLedgerBudget) return RegisterOutcome::Ok;
  if (own_work->active && std::holds_alternative<Fine>(own_work->active->scope)) own_work->active->scope = Full{};
  if (own_work->next && std::holds_alternative<Fine>(*own_work->next)) own_work->next = Full{};
  return RegisterOutcome::Collapsed;
}

// The active plan and a batch in flight stay as they are. While next is Full, register_catchup
// queues nothing more.
void collapse_queues(ServeWork& work) {
  work.catchup.clear();
  work.waiting.clear();
  work.next = Full{};
}

namespace {

void admit_waiting(ServeWork& work, uint64_t now) {
  // Closes the direct admission in register_catchup for the rest of this tick.
  work.admit_tick = now + 1;
  std::vector<CatchupEntry> waiting = std::exchange(work.waiting, {});
  for (size_t i = 0; i < waiting.size(); ++i) {
    CatchupEntry& entry = waiting[i];
    if (CatchupEntry* queued = find_entry(work.catchup, entry.origin)) {
      queued->from_seq = std::min(queued->from_seq, entry.from_seq);
      continue;
    }
    // A repeated origin is folded into its later occurrence and takes that place in the order: a
    // from 9, b from 3, a from 4 are admitted as b from 3, a from 4.
    auto later = std::find_if(waiting.begin() + static_cast<std::ptrdiff_t>(i) + 1, waiting.end(),
                              [&](const CatchupEntry& e) { return e.origin == entry.origin; });
    if (later != waiting.end())
      later->from_seq = std::min(later->from_seq, entry.from_seq);
    else
      work.catchup.push_back(std::move(entry));
  }
}

}  // namespace

void replan_under_bound(OpsWorks& works, uint64_t now, int64_t row_bound) {
  for (auto& [target, work] : works.works) {
    if (now >= work.admit_tick && !work.waiting.empty()) admit_waiting(work, now);
    if (now < work.hold_until && !work.boost) continue;
    // Once the window has passed, a boost has no use. It is cleared even without a next, since a
    // boosted work does not expire.
    if (now >= work.hold_until) work.boost = false;
    if (!work.active && !work.inflight && work.next) {
      promote(work, std::move(*work.next), row_bound, now);
      // Moving the scope out leaves the optional engaged, so without the reset the work would
      // still appear to have a plan waiting.
      work.next.reset();
    }
  }
  // Erasing has to wait until the loop is done, as it would invalidate the loop's iterator.
  sweep_expired(works, now);
}

FloorResult raise_work_floor(OpsWorks& works, std::string_view target, uint64_t session) {
  ServeWork* work = works.find(target);
  if (!work) return FloorResult::NoWork;
  // The first refusal only records its session. With 5 recorded, another refusal in 5 changes
  // nothing and one in 6 resets the work.
  if (!work->session_floor) {
    work->session_floor = session;
    return FloorResult::Unchanged;
  }
  if (*work->session_floor >= session) return FloorResult::Unchanged;
  work->session_floor = session;
  // The new id must come with the seq restart below: it is what makes check_credential turn down
  // credentials issued before the reset. The Hello slot, the hold window, the boost and parked
  // survive.
  work->work_id = take_work_id();
  work->active.reset();
  work->next.reset();
  work->inflight.reset();
  work->catchup.clear();
  work->waiting.clear();
  work->credential_seq = 0;
  work->plan_turn = false;
  return FloorResult::Reset;
}

std::optional<std::string>* touch_for_hello(OpsWorks& works, std::string_view target, uint64_t now) {
  if (!is_serving_target(target)) return nullptr;
  if (ensure_work(works, target, now) == RegisterOutcome::Overload) return nullptr;
  ServeWork& work = *works.find(target);
  work.touched_tick = now;
  // The pointer leads into the map and is valid only while the guard is held and the work exists.
  // A filled slot also keeps the work from expiring.
  return &work.hello_resume;
}

RegisterOutcome boost_work(OpsWorks& works, std::string_view target, uint64_t now) {
  if (!is_serving_target(target)) return RegisterOutcome::Malformed;
  if (ensure_work(works, target, now) == RegisterOutcome::Overload) return RegisterOutcome::Overload;
  ServeWork& work = *works.find(target);
  // Outside the window a promotion needs no boost, and a flag set there would only delay the
  // work's expiry.
  if (now < work.hold_until) work.boost = true;
  work.touched_tick = now;
  return RegisterOutcome::Ok;
}

void grant_online_boost(SyncEngine& engine, std::string_view device_id, EngineOutputs& outputs) {
  RegisterOutcome outcome;
  {
    auto guard = lock_works(*engine.works);
    outcome = boost_work(*guard, device_id, engine.tick);
  }
  switch (outcome) {
    case RegisterOutcome::Ok: return;
    case RegisterOutcome::Overload: outputs.push_back(serving_notice(device_id, true)); return;
    case RegisterOutcome::Malformed: throw Error(fmt::format("服务端报的上线设备 id 形态不合规范:{}", device_id));
    case RegisterOutcome::Collapsed: break;
  }
  throw Error("内部错:发加速券回了 Collapsed");
}

void park_target(OpsWorks& works, std::string_view target) {
  if (ServeWork* work = works.find(target)) work->parked = true;
}

void unpark_all(OpsWorks& works) {
  for (auto& [target, work] : works.works) work.parked = false;
}

// The previous target need not exist any more, since upper_bound only needs its place in the
// order. With "*", a, b and after = a, the order of checking is b, "*", a, so the previous target
// is picked again only when no other is ready.
std::optional<std::string> next_ready_target(const OpsWorks& works, std::optional<std::string_view> after) {
  auto first = after ? works.works.upper_bound(*after) : works.works.begin();
  for (auto it = first; it != works.works.end(); ++it)
    if (it->second.ready()) return it->first;
  for (auto it = works.works.begin(); it != first; ++it)
    if (it->second.ready()) return it->first;
  return std::nullopt;
}

std::vector<std::string> pending_works(const OpsWorks& works) {
  std::vector<std::string> out;
  for (const auto& [target, work] : works.works)
    if (work.busy() && !work.inflight) out.push_back(target);
  return out;
}

// The kind of next tells what the batch was read for. A plan batch moves or ends the plan and
// gives the queue the next turn. A queue batch advances or drops the front entry and gives the
// plan the next turn.
void commit_inflight(ServeWork& work, uint64_t work_id, uint64_t seq) {
  check_credential(work, work_id, seq);
  InflightBatch batch = std::move(*work.inflight);
  work.inflight.reset();
  std::visit(
      [&](auto& next) {
        using T = std::decay_t<decltype(next)>;
        if constexpr (std::is_same_v<T, pos::InOrigin> || std::is_same_v<T, pos::After>) {
          // Promotion requires that nothing is in flight, and a reset clears the plan and the
          // batch together, so a plan batch finds its plan still here.
          if (!work.active) panic("在飞期间活动计划不可能被换掉");
          work.active->position = std::move(next);
          work.plan_turn = false;
        } else if constexpr (std::is_same_v<T, pos::PlanEnd>) {
          work.active.reset();
          work.plan_turn = false;
        } else {
          work.plan_turn = true;
          // The queue is empty here when collapse_queues ran while the batch was out. Otherwise
          // the front is still the entry that was read, as new entries join at the back.
          if (work.catchup.empty()) return;
          CatchupEntry& front = work.catchup.front();
          // A request that lowered the entry while the batch was out keeps the lower range first.
          if (front.from_seq < std::get<pos::InOrigin>(batch.start).seq) return;
          // A batch from 10 that ended at 14 moves the entry to 15. The entry is dropped only
          // after a later read finds nothing, so operations appended in the meantime are still
          // picked up.
          if constexpr (std::is_same_v<T, pos::QueueMore>)
            front.from_seq = next.seq;
          else
            work.catchup.erase(work.catchup.begin());
        }
      },
      batch.next);
}

void release_inflight(ServeWork& work, uint64_t work_id, uint64_t seq) {
  check_credential(work, work_id, seq);
  // Neither the position nor plan_turn changes, so the next batch repeats the read, under a new
  // seq.
  work.inflight.reset();
}

EngineOutput serving_notice(std::string_view target, bool refused) {
  std::string subject = target == kAllPeers ? std::string("本机新增内容") : fmt::format("与 {} 的对账", target);
  std::string text = refused ? fmt::format("{}的补齐请求被拒(同时对账的对端已达上限)", subject)
                             : fmt::format("{}的补齐已降级为全量重扫(细粒度账超限)", subject);
  return EngineOutput{EngineOutput::Notice{engine::EngineNotice{engine::EngineNotice::OpsNotice{std::move(text)}}}};
}

// --- credentials -------------------------------------------------------------------------------

OpsCredential::OpsCredential(SharedWorks works, std::string target, uint64_t work_id, uint64_t seq)
    : works_(std::move(works)), target_(std::move(target)), work_id_(work_id), seq_(seq) {}

// The source must test empty after the move, so that its destructor returns early and only the new
// object settles the batch.
OpsCredential::OpsCredential(OpsCredential&& other) noexcept
    : works_(std::move(other.works_)), target_(std::move(other.target_)), work_id_(other.work_id_), seq_(other.seq_) {}

OpsCredential::~OpsCredential() {
  if (!works_) return;
  // Dropped unsettled: the batch goes back. A destructor cannot report; a stale credential has
  // nothing to give back anyway.
  try {
    // An exception leaving a destructor would end the program, so both kinds are caught here,
    // including the panic of a poisoned mutex.
    settle(false);
  } catch (const Panic&) {
    clear_panicking();
  } catch (const Error&) {
  }
}

void OpsCredential::commit() { settle(true); }
void OpsCredential::release() { settle(false); }

void OpsCredential::settle(bool commit) {
  if (!works_) throw Error("内部错:凭据已结算过");
  // Emptying works_ before the settle makes it count as done even if it throws, so the destructor
  // does not try again. The local copy is declared before the guard and so outlives it.
  SharedWorks works = std::move(works_);
  auto guard = lock_works(*works);
  // A work created anew for the same target has another id, so an old credential throws there
  // instead of moving its position.
  ServeWork* work = guard->find(target_);
  if (!work) return;  // the work was evicted or swept: nothing left to move
  if (commit)
    commit_inflight(*work, work_id_, seq_);
  else
    release_inflight(*work, work_id_, seq_);
}

}  // namespace qv::sync::ops_serve
