// Draining the pending buffers into the space database: per origin, the ops that continue its log,
// one replay transaction each. A refused op makes its origin wait (a dependency or a vocabulary this
// version lacks) or goes to quarantine (poison); a database failure stops the drain.
#include "base/db.h"
#include "base/sql.h"
#include "notebook/missing_images.h"
#include "replay/replay.h"
#include "sync/engine/engine.h"
#include "sync/engine/engine_int.h"

namespace qv::sync::engine {

using detail::forget_image;

namespace {

// What the picture bookkeeping needs to know about an op before it is applied.
struct PictureFacts {
  std::vector<std::string> item_images;  // an item tombstone: every picture ever added to the item
  bool bytes_stored = false;             // an image_add: its bytes are here already
  bool image_deleted = false;            // an image_add: its picture is tombstoned already
};

PictureFacts gather_picture_facts(const SyncEngine& engine, const Conn& conn, const RemoteOp& op) {
  PictureFacts facts;
  with_storage_text([&] {
    if (op.entity == "item" && op.kind == "tombstone") {
      facts.item_images = image_ids_of_item(conn, op.entity_id);
    } else if (op.entity == "image" && op.kind == "image_add" && !engine.images_off) {
      facts.bytes_stored = query_exists(conn, "SELECT 1 FROM item_image WHERE id = ?1", {op.entity_id});
      facts.image_deleted = query_exists(conn,
                                         "SELECT 1 FROM oplog WHERE entity = 'image' AND entity_id = ?1 AND kind = "
                                         "'image_tombstone' LIMIT 1",
                                         {op.entity_id});
    }
  });
  return facts;
}

void after_applied(SyncEngine& engine, const RemoteOp& op, const replay::ApplyOutcome& outcome,
                   const PictureFacts& facts, EngineOutputs& outputs) {
  using Kind = replay::ApplyOutcome::Kind;
  if (op.entity == "space" && outcome.kind == Kind::Applied)
    outputs.push_back(EngineOutput{EngineOutput::Notice{EngineNotice{EngineNotice::SpaceRenamed{}}}});
  if (outcome.kind == Kind::Renumbered)
    outputs.push_back(EngineOutput{EngineOutput::Notice{
        EngineNotice{EngineNotice::PicturesRenumbered{outcome.renumbered, outcome.text_rewritten}}}});

  if (op.entity == "image" && op.kind == "image_tombstone") {
    forget_image(engine, op.entity_id);
  } else if (op.entity == "item" && op.kind == "tombstone") {
    for (const std::string& image : facts.item_images) forget_image(engine, image);
  } else if (op.entity == "image" && op.kind == "image_add" &&
             (outcome.kind == Kind::Applied || outcome.kind == Kind::Renumbered)) {
    if (!engine.images_off && !facts.bytes_stored && !facts.image_deleted && !engine.pulls.contains(op.entity_id))
      engine.missing_images.insert(op.entity_id);
  }
}

void start_waiting(const std::string& origin, OriginSlot& slot, const std::string& text, EngineOutputs& outputs) {
  slot.wait_reason = text;
  if (slot.last_notice == text) return;
  slot.last_notice = text;
  outputs.push_back(EngineOutput{EngineOutput::Notice{EngineNotice{EngineNotice::Suspended{origin, text}}}});
}

// Applies the origin's ops while its head continues the log. Returns whether any took effect.
bool drain_origin(SyncEngine& engine, const Conn& conn, clock::Clock& clock, const std::string& origin,
                  EngineOutputs& outputs) {
  bool progress = false;
  for (;;) {
    auto found = engine.slots.find(origin);
    if (found == engine.slots.end()) return progress;
    OriginSlot& slot = found->second;
    if (slot.pending.empty()) {
      engine.slots.erase(found);
      return progress;
    }
    auto head = slot.pending.begin();
    if (head->first != origin_watermark(conn, origin) + 1) return progress;  // a gap: the receive side asks
    PictureFacts facts = gather_picture_facts(engine, conn, head->second.op);

    auto node = slot.pending.extract(head);
    replay::ApplyOutcome outcome;
    try {
      outcome = replay::apply_remote_op(conn, clock, node.mapped().op);
    } catch (const replay::OpError& e) {
      switch (e.kind()) {
        case replay::OpErrorKind::DependencyMissing:
        case replay::OpErrorKind::UnsupportedVocab:
          slot.pending.insert(std::move(node));
          start_waiting(origin, slot, e.text(), outputs);
          return progress;
        case replay::OpErrorKind::InvalidOp:
          // The op has left the buffer: should the write fail, it comes back like any missing op.
          quarantine_op(engine, conn, origin, node.mapped(), e.text(), outputs);
          return progress;
        case replay::OpErrorKind::Storage:
          slot.pending.insert(std::move(node));
          throw Error(e.text());
      }
    } catch (const SqlError& e) {
      slot.pending.insert(std::move(node));
      throw_sql_as_error(e);
    }
    progress = true;
    slot.last_notice.reset();
    after_applied(engine, node.mapped().op, outcome, facts, outputs);
  }
}

}  // namespace

void apply_pending(SyncEngine& engine, const Conn& conn, clock::Clock& clock, EngineOutputs& outputs) {
  for (;;) {
    std::vector<std::string> origins;
    for (const auto& [origin, slot] : engine.slots) origins.push_back(origin);
    bool progress = false;
    for (const std::string& origin : origins) {
      auto slot = engine.slots.find(origin);
      if (slot == engine.slots.end() || slot->second.wait_reason) continue;
      progress |= drain_origin(engine, conn, clock, origin, outputs);
    }
    if (!progress) return;
    // Whatever was applied may be what a waiting origin needs: each gets another try.
    for (auto& [origin, slot] : engine.slots) slot.wait_reason.reset();
  }
}

}  // namespace qv::sync::engine
