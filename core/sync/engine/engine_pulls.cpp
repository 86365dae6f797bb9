// Picture pulls between devices: serving BlobWant and BlobPull, and the pulling side, which asks
// every peer, pulls from one peer over one lane in checked chunks and puts the picture back on the
// missing list after a refusal, a broken stream, silence or a lost link. At most one pull is in
// flight per space, so every chunk is compared with that one pull.
#include <fmt/format.h>

#include "base/sql.h"
#include "base/util/ulid.h"
#include "notebook/missing_images.h"
#include "replay/replay_images.h"
#include "sync/engine/engine.h"
#include "sync/engine/engine_int.h"
#include "sync/engine/ops_serve.h"

namespace qv::sync::engine {
namespace {

constexpr std::string_view kHasImage = "SELECT 1 FROM item_image WHERE id = ?1";
constexpr std::string_view kImageRow = "SELECT rowid, length(data) FROM item_image WHERE id = ?1";
// The size a pull is checked against comes from the image_add op in this device's own log, not
// from the peer that offers the picture.
constexpr std::string_view kDeclaredBytes =
    "SELECT CAST(json_extract(payload, '$.bytes') AS INTEGER) FROM oplog "
    "WHERE entity = 'image' AND entity_id = ?1 AND kind = 'image_add'";

EngineOutput send_to(const std::string& to, Msg msg, bool sticky, PeerLane lane = PeerLane::Unset) {
  return EngineOutput{EngineOutput::Send{to, std::move(msg), sticky, lane}};
}

EngineOutput want_from_all(const std::string& image_id) { return send_to("*", Msg{Msg::BlobWant{image_id}}, false); }

void append_wants(const std::vector<std::string>& image_ids, EngineOutputs& outputs) {
  for (EngineOutput& out : collect_refs(image_ids)) outputs.push_back(std::move(out));
}

// Takes the pull out of flight and puts its picture back on the missing list.
void put_back(SyncEngine& engine, const std::string& image_id) {
  // A picture is either in flight or on the missing list, so both change together. image_id must
  // not be the key inside pulls, because it is used again after the erase.
  engine.pulls.erase(image_id);
  engine.missing_images.insert(image_id);
}

// Clears the slot's link; a slot left with nothing set goes.
void unlink_slot(SyncEngine& engine, const PeerAndLane& key) {
  auto slot = engine.pull_slots.find(key);
  if (slot == engine.pull_slots.end()) return;
  slot->second.link.reset();
  // A slot still cooling down stays, so losing and regaining the link does not cut the rest short.
  if (!slot->second.cooldown_until) engine.pull_slots.erase(slot);
}

// Releases every pull from (peer, lane) that `which` picks, in image id order.
template <class Pick>
std::vector<std::string> release_matching(SyncEngine& engine, const std::string& peer, PeerLane lane, Pick which) {
  // Ids are collected first because put_back erases from the map being walked. Unlike
  // abandon_pull, a release records no failed source and starts no cooldown: the link went away,
  // the peer did nothing wrong.
  std::vector<std::string> released;
  for (const auto& [image_id, pull] : engine.pulls)
    if (pull.peer == peer && pull.lane == lane && which(pull)) released.push_back(image_id);
  for (const std::string& image_id : released) put_back(engine, image_id);
  return released;
}

// A picture that is not here gets no answer at all; the asker learns who has it from the BlobHave
// replies.
void serve_want(const Conn& conn, const std::string& sender, const Msg::BlobWant& want, EngineOutputs& outputs) {
  if (with_storage_text([&] { return query_exists(conn, kHasImage, {want.image_id}); }))
    outputs.push_back(send_to(sender, Msg{Msg::BlobHave{want.image_id}}, false));
}

void serve_pull(const Conn& conn, const std::string& sender, PeerLane lane, const Msg::BlobPull& pull,
                EngineOutputs& outputs) {
  // Both ids must be well-formed before they reach the query or the stream. The refusal becomes a
  // local notice, and the sender gets no reply.
  if (!ulid::is_strict(pull.image_id) || !ulid::is_strict(pull.transfer)) {
    outputs.push_back(
        EngineOutput{EngineOutput::Notice{EngineNotice{EngineNotice::Refused{sender, "BlobPull 的 image_id / transfer 不是合法 ULID"}}}});
    return;
  }
  auto row = with_storage_text([&] {
    return query_row_opt(conn, kImageRow, {pull.image_id},
                         [](const Row& r) { return std::pair{r.integer(0), r.integer(1)}; });
  });
  if (!row) {
    // Echoes the transfer id, which the puller's take_deny needs to match the refusal to its pull.
    outputs.push_back(send_to(sender, Msg{Msg::BlobDeny{pull.image_id, pull.transfer}}, true));
    return;
  }
  // Just the row's position and length are handed on; the picture's bytes are not read here.
  outputs.push_back(
      EngineOutput{EngineOutput::ServeImage{sender, pull.image_id, pull.transfer, row->first, row->second, lane}});
}

bool cooling(const SyncEngine& engine, const PeerAndLane& key) {
  auto slot = engine.pull_slots.find(key);
  // The rest ends on the tick it names: with cooldown_until 10 the slot is cooling at tick 9 and
  // free at 10, the same boundary pull_tick uses.
  return slot != engine.pull_slots.end() && slot->second.cooldown_until && *slot->second.cooldown_until > engine.tick;
}

bool failed_before(const SyncEngine& engine, const std::string& image_id, const PeerAndLane& key) {
  auto failed = engine.failed_sources.find(image_id);
  return failed != engine.failed_sources.end() && failed->second.contains(key);
}

// LAN first, then the relay: the first lane on which the sender is linked, rested and not yet
// failed for this picture.
std::optional<std::pair<PeerLane, uint64_t>> choose_lane(const SyncEngine& engine, const std::string& sender,
                                                         const std::string& image_id) {
  for (PeerLane lane : {PeerLane::Lan, PeerLane::Relay}) {
    const PeerAndLane key{sender, lane};
    std::optional<uint64_t> link = pull_slot(engine, sender, lane);
    // The test is whether a link is present, so a link numbered 0 counts as linked.
    if (link && !cooling(engine, key) && !failed_before(engine, image_id, key)) return std::pair{lane, *link};
  }
  return std::nullopt;
}

void start_pull(SyncEngine& engine, const Conn& conn, const std::string& sender, const Msg::BlobHave& have,
                EngineOutputs& outputs) {
  const std::string& image_id = have.image_id;
  // With one pull at a time, the first usable offer wins and later ones are dropped. The picture
  // must still be on the missing list, which also rules out offers for pictures this device did
  // not want.
  if (engine.images_off || !engine.pulls.empty() || !engine.missing_images.contains(image_id)) return;
  auto lane = choose_lane(engine, sender, image_id);
  if (!lane) return;
  auto declared = with_storage_text([&] {
    return query_row_opt(conn, kDeclaredBytes, {image_id}, [](const Row& r) { return r.integer(0); });
  });
  // Without an image_add op, or with a size outside 1 to kLargestImage, no pull starts. The
  // picture is still on the missing list at this point, so later rounds can ask for it again.
  if (!declared || *declared < 1 || *declared > kLargestImage) return;
  engine.missing_images.erase(image_id);
  InFlightPull pull;
  pull.peer = sender;
  // A fresh id per attempt lets matches tell this pull's chunks from late ones of an earlier pull
  // of the same picture.
  pull.transfer = ulid::mint();
  pull.link = lane->second;
  pull.declared_bytes = *declared;
  pull.lane = lane->first;
  // Copies the transfer id out before pull is moved into the map below.
  outputs.push_back(send_to(sender, Msg{Msg::BlobPull{image_id, pull.transfer}}, true, lane->first));
  engine.pulls.emplace(image_id, std::move(pull));
}

bool matches(const InFlightPull& pull, const std::string& sender, PeerLane lane, const std::string& transfer) {
  return pull.peer == sender && pull.lane == lane && pull.transfer == transfer;
}

// Whether the chunk is the next one the declared size calls for: the right index, `last` exactly
// on the final chunk and full chunks before it.
bool chunk_fits(const InFlightPull& pull, const Msg::BlobChunk& chunk) {
  const int64_t size = std::max<int64_t>(pull.declared_bytes, 1);
  // Rounds up. If chunks held 100 bytes, a picture of 250 would need 3, with index 2 final and 50
  // bytes long; one of 200 would need 2, the final one full.
  const uint32_t count = static_cast<uint32_t>((size + kImageChunkBytes - 1) / kImageChunkBytes);
  const bool final = chunk.idx + 1 == count;
  // Chunks are taken strictly in order: a repeated, skipped or surplus index does not fit, nor
  // does a last flag that disagrees with the declared size.
  if (chunk.idx != pull.next_idx || chunk.idx >= count || chunk.last != final) return false;
  const int64_t expected =
      final ? pull.declared_bytes - static_cast<int64_t>(chunk.idx) * kImageChunkBytes : kImageChunkBytes;
  return static_cast<int64_t>(chunk.data.size()) == expected;
}

void take_chunk(SyncEngine& engine, const Conn& conn, const std::string& sender, PeerLane lane,
                Msg::BlobChunk& chunk, EngineOutputs& outputs) {
  if (engine.images_off) return;
  auto found = engine.pulls.find(chunk.image_id);
  // Strays from another peer, lane or transfer are ignored without touching the current pull.
  if (found == engine.pulls.end() || !matches(found->second, sender, lane, chunk.transfer)) return;
  InFlightPull& pull = found->second;
  // One bad chunk ends the whole pull, since the buffer has no way to be repaired in the middle.
  // The call erases the entry, so pull must not be used afterwards.
  if (!chunk_fits(pull, chunk)) return abandon_pull(engine, chunk.image_id, sender, lane, outputs);
  pull.buffer.insert(pull.buffer.end(), chunk.data.begin(), chunk.data.end());
  ++pull.next_idx;
  // Each good chunk restarts the silence count that pull_tick keeps.
  pull.idle_ticks = 0;
  if (!chunk.last) return;
  // The bytes are moved out before the erase, which destroys the buffer and leaves pull dangling.
  std::vector<uint8_t> bytes = std::move(pull.buffer);
  const std::string image_id = chunk.image_id;
  engine.pulls.erase(found);
  try {
    replay::apply_image_bytes(conn, image_id, bytes);
  } catch (const Error& e) {
    // The pull has already left the map; this puts the picture back on the missing list, rests the
    // source and asks every peer again.
    abandon_pull(engine, image_id, sender, lane, outputs);
    outputs.push_back(EngineOutput{EngineOutput::Notice{EngineNotice{EngineNotice::Refused{sender, e.what()}}}});
  }
}

void take_deny(SyncEngine& engine, const std::string& sender, PeerLane lane, const Msg::BlobDeny& deny,
               EngineOutputs& outputs) {
  auto found = engine.pulls.find(deny.image_id);
  if (found == engine.pulls.end() || !matches(found->second, sender, lane, deny.transfer)) return;
  // A refusal is no failure of the source: it may be able to serve the next time it is asked.
  put_back(engine, deny.image_id);
  // The question goes to everyone, the refusing peer included, as it was given no cooldown.
  outputs.push_back(want_from_all(deny.image_id));
}

}  // namespace

// Returns false when msg is not a picture message, so the caller can handle it elsewhere; true
// says nothing about whether it had an effect. A BlobHave is passed on without its lane because
// start_pull picks the lane itself.
bool handle_blob_msg(SyncEngine& engine, const Conn& conn, const std::string& sender, PeerLane lane, Msg& msg,
                     EngineOutputs& outputs) {
  if (auto* want = std::get_if<Msg::BlobWant>(&msg.kind)) serve_want(conn, sender, *want, outputs);
  else if (auto* pull = std::get_if<Msg::BlobPull>(&msg.kind)) serve_pull(conn, sender, lane, *pull, outputs);
  else if (auto* have = std::get_if<Msg::BlobHave>(&msg.kind)) start_pull(engine, conn, sender, *have, outputs);
  else if (auto* chunk = std::get_if<Msg::BlobChunk>(&msg.kind)) take_chunk(engine, conn, sender, lane, *chunk, outputs);
  else if (auto* deny = std::get_if<Msg::BlobDeny>(&msg.kind)) take_deny(engine, sender, lane, *deny, outputs);
  else return false;
  return true;
}

// For a pull that failed at its source: the source is barred for this picture and its lane rests
// for all pictures. image_id and peer must not refer into the entry in pulls, which is erased
// first.
void abandon_pull(SyncEngine& engine, const std::string& image_id, const std::string& peer, PeerLane lane,
                  EngineOutputs& outputs) {
  engine.pulls.erase(image_id);
  engine.failed_sources[image_id].insert(PeerAndLane{peer, lane});
  engine.pull_slots[PeerAndLane{peer, lane}].cooldown_until = engine.tick + kPullCooldownTicks;
  engine.missing_images.insert(image_id);
  outputs.push_back(want_from_all(image_id));
}

// Reads engine.tick but does not advance it. Cooldowns are settled before silent pulls are
// abandoned, so a cooldown started in this call is not examined until a later one.
void pull_tick(SyncEngine& engine, EngineOutputs& outputs) {
  std::vector<PeerAndLane> rested;
  for (auto slot = engine.pull_slots.begin(); slot != engine.pull_slots.end();) {
    auto& until = slot->second.cooldown_until;
    if (until && *until <= engine.tick) {
      rested.push_back(slot->first);
      until.reset();
    }
    // A slot matters for its link or its cooldown; with neither it would just pile up in the map.
    const bool empty = !slot->second.link && !slot->second.cooldown_until;
    slot = empty ? engine.pull_slots.erase(slot) : std::next(slot);
  }
  for (auto failed = engine.failed_sources.begin(); failed != engine.failed_sources.end();) {
    // The end of a rest also forgives the source for every picture it had failed, so choose_lane
    // may pick it again.
    for (const PeerAndLane& key : rested) failed->second.erase(key);
    failed = failed->second.empty() ? engine.failed_sources.erase(failed) : std::next(failed);
  }
  std::vector<std::string> silent;
  // The old value is tested: the first tick after a chunk sees 0 and raises it to 1, the second
  // sees 1 and lists the pull as silent. A pull thus gets at least one full tick interval to
  // deliver.
  for (auto& [image_id, pull] : engine.pulls)
    if (pull.idle_ticks++ >= 1) silent.push_back(image_id);
  for (const std::string& image_id : silent) {
    const InFlightPull& pull = engine.pulls.at(image_id);
    // Copied because abandon_pull erases the entry that pull refers to before it uses the name.
    // The lane is passed by value and needs no copy.
    const std::string peer = pull.peer;
    abandon_pull(engine, image_id, peer, pull.lane, outputs);
  }
}

// A slot that exists solely for its cooldown gives nullopt, just like an absent one.
std::optional<uint64_t> pull_slot(const SyncEngine& engine, const std::string& peer, PeerLane lane) {
  auto slot = engine.pull_slots.find(PeerAndLane{peer, lane});
  if (slot == engine.pull_slots.end()) return std::nullopt;
  return slot->second.link;
}

// True for a peer linked over the LAN and not over the relay.
bool pull_slot_of_peer(const SyncEngine& engine, const std::string& peer) {
  return pull_slot(engine, peer, PeerLane::Lan) && !pull_slot(engine, peer, PeerLane::Relay);
}

std::vector<std::string> pull_slot_keys(const SyncEngine& engine) {
  std::vector<std::string> peers;  // the map is ordered by peer, so the list comes out ascending
  for (const auto& [key, slot] : engine.pull_slots)
    if (key.second == PeerLane::Lan && slot.link && pull_slot_of_peer(engine, key.first)) peers.push_back(key.first);
  return peers;
}

std::vector<std::string> release_pulls_where(SyncEngine& engine, const std::string& peer, PeerLane lane,
                                             uint64_t link) {
  // Pulls begun on another link cannot finish, while those on the same one go on. A pull begun on
  // link 3 is released when link 4 arrives, but announcing 4 again releases nothing.
  std::vector<std::string> released =
      release_matching(engine, peer, lane, [&](const InFlightPull& pull) { return pull.link != link; });
  // Creates the slot if needed and leaves a running cooldown in place.
  engine.pull_slots[PeerAndLane{peer, lane}].link = link;
  return released;
}

EngineOutputs hello_and_release(SyncEngine& engine, const Conn& conn, const std::string& peer, uint64_t link) {
  EngineOutputs outputs;
  ops_serve::hello_frames(engine, conn, peer, PeerLane::Lan, outputs);
  append_wants(release_pulls_where(engine, peer, PeerLane::Lan, link), outputs);
  return outputs;
}

// On the relay lane the session number serves as the link, so pulls begun in an earlier session
// are released. Without a session nothing happens.
EngineOutputs release_pulls_of_session(SyncEngine& engine, const std::string& peer) {
  EngineOutputs outputs;
  if (engine.relay_session)
    append_wants(release_pulls_where(engine, peer, PeerLane::Relay, *engine.relay_session), outputs);
  return outputs;
}

EngineOutputs release_pulls_on_link_loss(SyncEngine& engine, const std::string& peer, uint64_t link) {
  EngineOutputs outputs;
  std::vector<std::string> released =
      release_matching(engine, peer, PeerLane::Lan, [&](const InFlightPull& pull) { return pull.link == link; });
  // The report may come late: if link 4 has already replaced link 3, the loss of 3 releases the
  // pulls of 3 and leaves the slot with 4.
  if (pull_slot(engine, peer, PeerLane::Lan) == link) unlink_slot(engine, PeerAndLane{peer, PeerLane::Lan});
  append_wants(released, outputs);
  return outputs;
}

// Releases the peer's LAN pulls whatever their link, then clears the link; pulls over the relay
// are untouched.
EngineOutputs release_pulls_of_peer(SyncEngine& engine, const std::string& peer) {
  EngineOutputs outputs;
  append_wants(release_matching(engine, peer, PeerLane::Lan, [](const InFlightPull&) { return true; }), outputs);
  unlink_slot(engine, PeerAndLane{peer, PeerLane::Lan});
  return outputs;
}

// The relay counterpart of release_pulls_of_peer: a peer gone from the relay may still be serving
// over the LAN, and that pull goes on.
EngineOutputs release_pulls_of_offline(SyncEngine& engine, const std::string& peer) {
  EngineOutputs outputs;
  append_wants(release_matching(engine, peer, PeerLane::Relay, [](const InFlightPull&) { return true; }), outputs);
  unlink_slot(engine, PeerAndLane{peer, PeerLane::Relay});
  return outputs;
}

}  // namespace qv::sync::engine
