/*
 * Settles each sent envelope when the server acknowledges or refuses it. The ledger maps the
 * envelope number to its record; on_ack and on_nack take the entry out first, then settle the
 * supply in flight in the relay window, and an acknowledged chunk or batch starts the next serving
 * pass. As elsewhere in the session, a returned text ends it and nullopt lets it go on.
 */
#include "sync/session/receipts.h"

#include <fmt/format.h>

#include "base/error.h"
#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"
#include "sync/session/ctx_impl.h"
#include "sync/transport/status_events.h"
#include "syncconf/config.h"

namespace qv::sync::transport::ctx_impl {

namespace {

using deck::EnvelopeKind;
using deck::LedgerEntry;

// Removes the entry as it reads it, so a number can be settled only once; a second receipt for it
// finds nothing.
std::optional<LedgerEntry> take_entry(SessionCtx& ctx, uint64_t n) {
  auto it = ctx.ledger.waiting.find(n);
  if (it == ctx.ledger.waiting.end()) return std::nullopt;
  LedgerEntry entry = std::move(it->second);
  ctx.ledger.waiting.erase(it);
  return entry;
}

// One relay serving pass (the window is free again), its outputs delivered.
std::optional<std::string> serve_next(SessionCtx& ctx) {
  deck::Deck view = ctx.deck_view();
  deck::Served served = ctx.deck.serve_peer(view);
  if (served.error) return served.error;
  return drive_deck(std::move(served.outputs), ctx);
}

std::optional<std::string> ack_chunk(SessionCtx& ctx, uint64_t ticket) {
  ImageSupply supply = ctx.shared().relay_window.take_inflight_blob(ticket);
  ++supply.next_chunk;
  // A supply with 3 chunks is requeued after the first and second ack, when next_chunk is 1 and 2.
  // The third ack makes it 3, and the supply is dropped as complete.
  if (supply.next_chunk < supply.chunk_count()) ctx.shared().relay_window.requeue_supply(std::move(supply));
  return serve_next(ctx);
}

std::optional<std::string> ack_ops(SessionCtx& ctx, const deck::EnvelopeRecord& record) {
  OpSupply supply = ctx.shared().relay_window.take_inflight_ops(*record.ticket);
  // The push mark is written before the credential is committed, so a failed write leaves the
  // credential uncommitted. The block also gives back the db lock before serve_next delivers
  // anything.
  if (record.advance && record.push_mark) {
    auto conn = ctx.inputs.db->lock();
    advance_last_pushed(*conn, *record.push_mark);  // a failure drops the supply (its credential released)
  }
  supply.credential.commit();
  return serve_next(ctx);
}

std::optional<std::string> released_pulls(SessionCtx& ctx, const std::optional<std::string>& peer) {
  if (!ctx.shared().engine || !peer) return std::nullopt;
  return drive_deck(engine::release_pulls_of_offline(ctx.shared().engine->engine, *peer), ctx);
}

std::string unhandled(const std::string& code) { return fmt::format(fmt::runtime(kUnhandledNackText), code); }

}  // namespace

std::optional<std::string> on_ack(SessionCtx& ctx, uint64_t n) {
  std::optional<LedgerEntry> entry = take_entry(ctx, n);
  // An ack without a record is ignored, whereas on_nack ends the session for a refusal without
  // one.
  if (!entry) return std::nullopt;
  clear_unknown_mark(ctx.shared().ops_works, entry->recipient);
  const deck::EnvelopeRecord& record = entry->record;
  try {
    switch (record.kind) {
      case EnvelopeKind::Control:
        // Only the debt this envelope was sent for is cleared; if another debt has been opened
        // since, it stays.
        if (record.resend_debt && ctx.shared().resend_debt == record.resend_debt) ctx.shared().resend_debt.reset();
        return std::nullopt;
      case EnvelopeKind::ImageChunk:
        return ack_chunk(ctx, record.ticket.value_or(0));
      case EnvelopeKind::OpsBatch:
        return ack_ops(ctx, record);
      default:
        return std::nullopt;
    }
  } catch (const Error& e) {
    return std::string(e.what());
  }
}

// Works in three stages: settle what the envelope had in flight, end the session on
// "unknown_device", then decide by kind and code. A case that breaks out of the switch ends the
// session with the unhandled text.
std::optional<std::string> on_nack(SessionCtx& ctx, uint64_t n, const std::string& code) {
  std::optional<LedgerEntry> entry = take_entry(ctx, n);
  if (entry && (code == "not_online" || code == "busy")) clear_unknown_mark(ctx.shared().ops_works, entry->recipient);
  if (!entry) return fmt::format(fmt::runtime(kNackWithoutRecordText), code);
  const deck::EnvelopeRecord& record = entry->record;
  // An envelope without a recipient gets the target "*", which the branches below treat as not
  // addressed to one device.
  const std::string target = entry->recipient.value_or("*");
  SyncShared& shared = ctx.shared();
  try {
    if (record.kind == EnvelopeKind::ImageChunk) {
      ImageSupply supply = shared.relay_window.take_inflight_blob(record.ticket.value_or(0));
      // next_chunk is not advanced, so the same chunk is sent again later. With any other code the
      // supply is dropped here.
      if (code == "busy") shared.relay_window.requeue_supply(std::move(supply));
    } else if (record.kind == EnvelopeKind::OpsBatch) {
      OpSupply supply = shared.relay_window.take_inflight_ops(record.ticket.value_or(0));
      // Whatever the code, a refused batch was not taken, so its credential is rolled back before
      // the code is looked at.
      supply.credential.rollback();
      if (target != "*") {
        {
          auto works = ops_serve::lock_works(*shared.ops_works);
          ops_serve::park_target(*works, target);
        }
        shared.link_set.wake(target);
      }
    }
  } catch (const Error& e) {
    return std::string(e.what());
  }
  if (code == "unknown_device") {
    if (record.kind == EnvelopeKind::OpsBatch && target != "*")
      drop_unknown_catchups(shared, ctx.inputs.status, ctx.inputs.events, target);
    // The session is about to end, so supplies still in the window are dropped as well.
    shared.relay_window.clear();
    return fmt::format(fmt::runtime(kUnknownDeviceNackText), code);
  }
  // "not_online" for one addressee says it cannot take mail now: a device removed from the account,
  // or a direct send to one that is away. That envelope is settled and the session goes on; ending
  // it would send the same envelope into the same refusal after every reconnect.
  const bool busy = code == "busy", offline = code == "not_online";
  switch (record.kind) {
    case EnvelopeKind::Control:
      // A busy server leaves the control message undelivered; the debt records that it must be
      // sent again, and the ack of that resend clears it in on_ack.
      if (busy) return open_resend_debt(shared);
      if (offline && target != "*") return std::nullopt;
      break;
    case EnvelopeKind::BootRequest:
      if (busy) return std::nullopt;
      if (offline) {
        // The refused candidate's request is given up first, so that send_boot_msg can ask the
        // next one.
        discard_boot_file(ctx);
        return send_boot_msg(ctx);
      }
      break;
    case EnvelopeKind::BootData:
      if (busy) return std::nullopt;
      if (offline) {
        discard_boot_sender(ctx);
        return std::nullopt;
      }
      break;
    case EnvelopeKind::ImageChunk:
      if (busy) return std::nullopt;
      if (offline) {
        // The window named the chunk's peer; the ledger keeps the recipient.
        return released_pulls(ctx, entry->recipient);
      }
      break;
    case EnvelopeKind::OpsBatch:
      // Only a batch without an addressee opens a debt; an addressed one was parked above.
      if (busy) return target == "*" ? open_resend_debt(shared) : std::nullopt;
      if (offline && target != "*") return std::nullopt;  // parked above
      break;
    case EnvelopeKind::PeerRecorded:
      if (busy) return std::nullopt;
      // The peer is away, so its pulls are released just as when the server reports it offline.
      if (offline) return released_pulls(ctx, entry->recipient);
      break;
    case EnvelopeKind::PeerOther:
      if (busy) return std::nullopt;
      if (offline && target != "*") return std::nullopt;
      break;
  }
  return unhandled(code);
}

}  // namespace qv::sync::transport::ctx_impl
