// This device's Hello (a paged map of the highest origin_seq held per origin), the check of a
// received one, and the registration of this device's own new operations for every peer.
#include <fmt/format.h>

#include "base/sql.h"
#include "oplog/clock.h"
#include "sync/engine/engine_int.h"
#include "sync/engine/ops_serve.h"

namespace qv::sync::engine {

// This is 64-bit FNV-1a over the origins in map order, so equal sets of origins give equal hashes.
// The watermarks do not enter: {a: 1} and {a: 9} have the same fingerprint.
uint64_t origin_fingerprint(const std::map<std::string, int64_t>& watermarks) {
  uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](uint8_t byte) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  };
  for (const auto& [origin, wm] : watermarks) {
    for (char c : origin) mix(static_cast<uint8_t>(c));
    // The separator byte cannot occur in UTF-8 text, so neighbouring origins do not run together:
    // "ab", "c" and "a", "bc" feed different bytes.
    mix(0xFF);
  }
  return hash;
}

}  // namespace qv::sync::engine

namespace qv::sync::ops_serve {

uint64_t cbor_head_size(uint64_t argument) {
  if (argument < 24) return 1;
  if (argument < 256) return 2;
  if (argument < 65536) return 3;
  if (argument < (uint64_t{1} << 32)) return 5;
  return 9;
}

uint64_t watermark_entry_size(std::string_view origin, int64_t watermark) {
  // The form -1 - n fits for every negative int64_t, while -n would overflow on the smallest one.
  uint64_t magnitude = watermark >= 0 ? static_cast<uint64_t>(watermark) : static_cast<uint64_t>(-1 - watermark);
  // An origin of 36 bytes at watermark 300 counts 2 + 36 + 3 = 41.
  return cbor_head_size(origin.size()) + origin.size() + cbor_head_size(magnitude);
}

uint64_t watermark_estimate(const std::map<std::string, int64_t>& watermarks) {
  // watermark_page and the default of Fine::estimate start from the same 3, and merge_into_plan
  // adjusts the sum entry by entry, so the base has to change in all of them together.
  uint64_t estimate = 3;
  for (const auto& [origin, wm] : watermarks) estimate += watermark_entry_size(origin, wm);
  return estimate;
}

namespace {

int64_t hello_watermark(const Conn& conn, const std::string& origin) {
  std::optional<int64_t> wm = with_storage_text([&] {
    return query_row(conn, "SELECT MAX(origin_seq) FROM oplog WHERE origin = ?1", {origin},
                     [](const Row& r) { return r.integer_or_null(0); });
  });
  // MAX without GROUP BY returns one row even when nothing matches, with NULL in it, so an origin
  // without rows arrives here as an empty value.
  if (!wm) throw Error(fmt::format("内部错:刚枚举出的 origin {} 没有水位", origin));
  return *wm;
}

}  // namespace

// With origins a, b, c, the slot at b and room for all, the walk takes c, runs off the end, wraps,
// takes a and b, and stops on meeting c again with the slot cleared.
std::map<std::string, int64_t> watermark_page(const Conn& conn, std::optional<std::string>& resume_slot,
                                              uint64_t limit) {
  const std::optional<std::string> start = resume_slot;
  std::optional<std::string> cursor = start;
  bool wrapped = false;
  std::map<std::string, int64_t> page;
  uint64_t estimate = 3;
  std::string last_put;
  // The slot is written only on the way out, so a failure leaves it as it was.
  for (;;) {
    std::optional<std::string> x = next_origin(conn, cursor, kNoRowBound);
    if (!x) {
      // Without a start the walk began at the smallest origin, and after a wrap it has covered
      // everything up to start, so in both cases running out ends the cycle.
      if (!start || wrapped) {
        resume_slot.reset();
        return page;
      }
      wrapped = true;
      cursor.reset();
      continue;
    }
    if (wrapped && *x > *start) {  // the cycle is complete: start itself closed the page
      resume_slot.reset();
      return page;
    }
    int64_t wm = hello_watermark(conn, *x);
    estimate += watermark_entry_size(*x, wm);
    // The first entry goes in even above the limit. Otherwise the page would stay empty and the
    // slot could not move past that origin.
    if (!page.empty() && estimate > limit) {
      resume_slot = last_put;
      return page;
    }
    page.emplace(*x, wm);
    last_put = *x;
    cursor = std::move(x);
  }
}

void hello_frames(SyncEngine& engine, const Conn& conn, std::string_view target, PeerLane lane,
                  EngineOutputs& outputs) {
  std::map<std::string, int64_t> page;
  bool held;
  {
    auto guard = lock_works(*engine.works);
    std::optional<std::string>* slot = touch_for_hello(*guard, target, engine.tick);
    held = slot != nullptr;
    // The slot lives inside the registry, so it is read and written before the guard is released.
    // A throw here leaves outputs untouched.
    if (held) page = watermark_page(conn, *slot, kHelloBytes);
  }
  if (!held) outputs.push_back(serving_notice(target, true));
  engine::Msg::Hello hello;
  hello.watermarks = std::move(page);
  hello.caps = std::vector<std::string>{std::string(kBoardColumnsCap)};
  outputs.push_back(EngineOutput{EngineOutput::Send{std::string(target), engine::Msg{std::move(hello)}, false, lane}});
}

Fine parse_hello_watermarks(const std::map<std::string, int64_t>& watermarks) {
  for (const auto& [origin, wm] : watermarks) {
    if (!clock::is_canonical_device_id(origin))
      throw Error(fmt::format("Hello 水位图里的 origin 不是规范设备 id:{}", origin));
    // Zero is accepted and makes plan_start_seq begin at 1.
    if (wm < 0) throw Error(fmt::format("Hello 水位图里 {} 的水位为负:{}", origin, wm));
  }
  return Fine{watermarks, watermark_estimate(watermarks)};
}

void register_local_outbound(SyncEngine& engine, const Conn& conn, EngineOutputs& outputs) {
  int64_t own = engine::origin_watermark(conn, engine.device_id);
  // With the mark at 5 and the own watermark at 8, the catch-up starts at 6 and the mark then
  // becomes 8.
  if (own <= engine.local_registered_upto) return;
  Registered registered;
  {
    auto guard = lock_works(*engine.works);
    registered =
        register_catchup(*guard, kAllPeers, engine.device_id, engine.local_registered_upto + 1, engine.tick);
  }
  switch (registered.outcome) {
    case RegisterOutcome::Ok:
      engine.local_registered_upto = own;
      if (registered.became_busy)
        outputs.push_back(EngineOutput{EngineOutput::ServePeer{std::string(kAllPeers), PeerLane::Unset}});
      return;
    case RegisterOutcome::Overload:
      // The mark stays, so the next call registers the same range again.
      outputs.push_back(serving_notice(kAllPeers, true));
      return;
    case RegisterOutcome::Collapsed:
    case RegisterOutcome::Malformed:
      break;
  }
  throw Error(fmt::format("内部错:本机 outbound 的追赶登记回了 {}", to_string(registered.outcome)));
}

void refresh_works(SyncEngine& engine, const Conn& conn, EngineOutputs& outputs) {
  // This call takes and releases "ops works" itself, so it must finish before the guard below is
  // taken. Plans promoted in one refresh share the single bound read in between.
  register_local_outbound(engine, conn, outputs);
  int64_t bound = oplog_rowid_bound(conn);
  auto guard = lock_works(*engine.works);
  replan_under_bound(*guard, engine.tick, bound);
}

}  // namespace qv::sync::ops_serve
