#include "sync/session/ctx_boot.h"

#include <fmt/format.h>

#include <any>
#include <filesystem>
#include <mutex>

#include "base/error.h"
#include "base/sql.h"
#include "sync/boot/boot_snapshot.h"
#include "sync/codec/crypto.h"
#include "sync/deck/relay_ledger.h"
#include "sync/session/boot_candidates.h"
#include "sync/session/ctx_impl.h"
#include "sync/transport/frame_hooks.h"
#include "sync/transport/status_events.h"

namespace qv::sync::transport::ctx_impl {

namespace {

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The snapshot being served: the receiving peer and the sender over its file. The file goes with
// it: a snapshot is made per request and never reused.
struct BootServing {
  BootServing(std::string to, boot::BootSender s) : peer(std::move(to)), sender(std::move(s)) {}
  ~BootServing() { remove_quietly(sender.path()); }
  std::string peer;
  boot::BootSender sender;
};

// The snapshot being received. A receiver that has not completed deletes its partial file itself;
// a completed file is deleted here once the import is over, whatever its outcome.
struct BootReceiving {
  explicit BootReceiving(boot::BootReceiver r) : receiver(std::move(r)) {}
  ~BootReceiving() { remove_quietly(receiver.path()); }
  boot::BootReceiver receiver;
};

BootServing* serving(SessionCtx& ctx) { return static_cast<BootServing*>(ctx.boot_sender.get()); }
BootReceiving* receiving(SessionCtx& ctx) { return static_cast<BootReceiving*>(ctx.boot_receiver.get()); }

std::mutex g_hook_mutex;
ImportStepHook g_import_hook;  // guarded by g_hook_mutex

ImportStepHook import_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_import_hook;
}

void set_error(SessionCtx& ctx, std::string text) {
  update_status(ctx.inputs.status, ctx.inputs.events, [&](SyncStatus& s) { s.error = std::move(text); });
}

void send_event(SessionCtx& ctx, SyncEvent::Kind kind) { ctx.inputs.events.send(SyncEvent{std::move(kind)}); }

void progress(SessionCtx& ctx, const boot::BootReceiver& r) {
  send_event(ctx, SyncEvent::Boot{static_cast<int64_t>(r.received_bytes()), static_cast<int64_t>(r.declared_bytes())});
}

bool disk_full(const Error& e) {
  const auto* transfer = dynamic_cast<const boot::BootTransferError*>(&e);
  return transfer && transfer->disk_full();
}

// A refused offer or a broken transfer: the request is given up and the next candidate asked at
// once, unless the disk is full (the session then ends DiskPaused after this message).
std::optional<std::string> give_up_and_ask_next(SessionCtx& ctx, std::string_view text, const Error& e) {
  set_error(ctx, fmt::format(fmt::runtime(text), e.what()));
  discard_boot_file(ctx);
  if (disk_full(e)) {
    ctx.disk_paused = true;
    return std::nullopt;
  }
  return send_boot_msg(ctx);
}

Bytes seal_for(SessionCtx& ctx, const std::string& to, const boot::BootMsg& msg) {
  const SyncIdentity& id = ctx.identity;
  return crypto::seal(id.k_acc, crypto::SealHeader{id.account_id, id.device_id, to, KeyKind::Boot}, msg);
}

// --- serving ------------------------------------------------------------------------------------

void serve_request(SessionCtx& ctx, const std::string& from) {
  // Only a live space serves (a join's staging task does not), only with the space at hand, and
  // only one transfer at a time; any other request is dropped and its sender times out.
  if (ctx.inputs.staging_task || !ctx.shared().engine || ctx.boot_sender) return;
  std::optional<boot::BootSnapshot> snapshot;
  try {
    auto conn = ctx.inputs.db->lock();
    snapshot = prepare_boot_snapshot(*conn, ctx.inputs.boot_dir);
  } catch (const Error& e) {
    return set_error(ctx, fmt::format(fmt::runtime(kServeFailedText), e.what()));
  } catch (const SqlError& e) {
    return set_error(ctx, fmt::format(fmt::runtime(kServeFailedText), e.what()));
  }
  if (!snapshot) return;  // a picture lacks its bytes: no offer now
  try {
    ctx.boot_sender = std::make_shared<BootServing>(from, boot::open_sender(*snapshot));
  } catch (const Error& e) {
    remove_quietly(snapshot->path);
    set_error(ctx, fmt::format(fmt::runtime(kServeFailedText), e.what()));
  }
}

// --- receiving ----------------------------------------------------------------------------------

std::optional<std::string> take_offer(SessionCtx& ctx, const std::string& from, const boot::BootMsg::Offer& offer) {
  if (!offer_wanted(ctx.shared().engine.has_value(), ctx.boot_target, from)) return std::nullopt;
  try {
    ctx.boot_receiver = std::make_shared<BootReceiving>(
        boot::start_receive(ctx.inputs.boot_dir, from, offer.transfer, offer.bytes, offer.sha256));
  } catch (const Error& e) {
    return give_up_and_ask_next(ctx, kOfferRefusedText, e);
  }
  ctx.boot_deadline = ctx.now() + ctx.timings.boot_wait;
  send_event(ctx, SyncEvent::Boot{0, offer.bytes});
  return std::nullopt;
}

void answer_waiter(SessionCtx& ctx, BootCommitReport report) {
  if (!ctx.inputs.cell) return;
  if (auto waiter = take_boot_report(ctx.inputs.cell)) (void)std::move(*waiter).send(std::move(report));  // a gone waiter is no error
}

// The refusal told to the waiter, if one listens; sent outside the slot's lock.
void tell_refusal(SessionCtx& ctx, BootRefusal refusal) {
  if (!ctx.inputs.cell) return;
  std::optional<rt::UnboundedSender<BootRefusal>> refusals;
  {
    auto slot = ctx.inputs.cell->lock();
    if (auto* held = std::any_cast<std::shared_ptr<BootWaiter>>(&*slot); held && *held) refusals = (*held)->refusals;
  }
  if (refusals) refusals->send(std::move(refusal));
}

std::optional<std::string> import_received(SessionCtx& ctx) {
  BootReceiving* r = receiving(ctx);
  if (!r) panic("Complete 必有收流器");  // before any lock: a panic must not poison "db"
  const std::string from = r->receiver.sender();
  boot::BootImportOptions options;
  if (ImportStepHook hook = import_hook()) {
    options.before_step = [hook, me = ctx.identity.device_id, from](int step) { hook(me, from, step); };
  }
  boot::BootImportOutcome out;
  {
    auto conn = ctx.inputs.db->lock();
    auto clock = ctx.inputs.clock->lock();
    out = boot::import_snapshot(*conn, *clock, r->receiver.path(), options);
    if (out.kind == boot::BootImportOutcome::Kind::ImportedDetachFailed) *ctx.inputs.restart->lock() = out.text;
  }
  ctx.boot_receiver.reset();  // deletes the received file
  ctx.boot_target.reset();
  ctx.boot_deadline.reset();

  using Kind = boot::BootImportOutcome::Kind;
  if (out.kind == Kind::Refused) {
    send_toast(ctx.inputs.events, fmt::format(fmt::runtime(kImportFailedToast), out.text));
    set_error(ctx, out.text);
    tell_refusal(ctx, BootRefusal{from, out.text, ctx.boot_candidates.size()});
    // The give-up is on the peer whose snapshot failed, so the next request asks the next peer;
    // the deadline that follows finds no target and rotates nothing more.
    rotate_given_up(ctx.boot_candidates, from);
    ctx.boot_deadline = ctx.now() + ctx.timings.boot_wait;
    return std::nullopt;
  }
  if (out.kind == Kind::ImportedDetachFailed) {
    update_status(ctx.inputs.status, ctx.inputs.events, [&](SyncStatus& s) {
      s.state = "off";
      s.error = fmt::format(fmt::runtime(kRestartAfterImportText), out.text);
    });
    answer_waiter(ctx, BootCommitReport{out.text, out.stats, true});
    send_event(ctx, SyncEvent::Changed{});
    send_event(ctx, SyncEvent::SpaceNameChanged{});
    ctx.restart_text = out.text;
    return std::nullopt;
  }
  answer_waiter(ctx, BootCommitReport{std::nullopt, out.stats, false});
  send_toast(ctx.inputs.events, fmt::format(fmt::runtime(kImportDoneToast), out.stats.items, out.stats.images));
  send_event(ctx, SyncEvent::Changed{});
  send_event(ctx, SyncEvent::SpaceNameChanged{});
  return commit_bootstrap(ctx);
}

std::optional<std::string> take_chunk(SessionCtx& ctx, const std::string& from, const boot::BootMsg::Chunk& chunk) {
  BootReceiving* r = receiving(ctx);
  if (!r) return std::nullopt;
  boot::ChunkOutcome outcome;
  try {
    outcome = boot::accept_chunk(r->receiver, from, chunk.transfer, chunk.idx, chunk.last, chunk.data);
  } catch (const Error& e) {
    return give_up_and_ask_next(ctx, kTransferBrokenText, e);
  }
  if (!chunk_rearms(outcome)) return std::nullopt;  // another transfer's or another sender's
  progress(ctx, r->receiver);
  if (outcome == boot::ChunkOutcome::Complete) return import_received(ctx);
  ctx.boot_deadline = ctx.now() + ctx.timings.boot_wait;
  return std::nullopt;
}

}  // namespace

// --- the session's snapshot steps ---------------------------------------------------------------

std::optional<std::string> send_boot_msg(SessionCtx& ctx) {
  if (ctx.shared().engine || ctx.boot_target || ctx.boot_candidates.empty()) return std::nullopt;
  const std::string candidate = ctx.boot_candidates.front();  // stays at the head until given up
  deck::Deck view = ctx.deck_view();
  deck::EnvelopeRecord record{.kind = deck::EnvelopeKind::BootRequest};
  if (auto refused = deck::send_relay_envelope(record, view, candidate,
                                               seal_for(ctx, candidate, boot::BootMsg{boot::BootMsg::Req{}}), true))
    return refused;
  ctx.boot_target = candidate;
  ctx.boot_deadline = ctx.now() + ctx.timings.boot_wait;
  return std::nullopt;
}

void discard_boot_file(SessionCtx& ctx) {
  const std::optional<std::string> target = std::move(ctx.boot_target);
  ctx.boot_target.reset();
  ctx.boot_receiver.reset();  // closes and deletes a partial file
  ctx.boot_deadline.reset();
  rotate_given_up(ctx.boot_candidates, target);
}

void discard_boot_sender(SessionCtx& ctx) noexcept { ctx.boot_sender.reset(); }

std::optional<std::string> on_boot_msg(SessionCtx& ctx, const std::string& from, boot::BootMsg msg) {
  if (std::holds_alternative<boot::BootMsg::Req>(msg.kind)) {
    serve_request(ctx, from);
    return std::nullopt;
  }
  if (auto* offer = std::get_if<boot::BootMsg::Offer>(&msg.kind)) return take_offer(ctx, from, *offer);
  return take_chunk(ctx, from, std::get<boot::BootMsg::Chunk>(msg.kind));
}

std::optional<std::string> boot_send_step(SessionCtx& ctx) {
  BootServing* s = serving(ctx);
  if (!s) panic("select 守卫已判");
  std::optional<boot::BootMsg> msg;
  try {
    msg = boot::next_boot_msg(s->sender);
  } catch (const Error& e) {
    set_error(ctx, fmt::format(fmt::runtime(kSourceBrokenText), e.what()));
    discard_boot_sender(ctx);
    return std::nullopt;
  }
  if (!msg) {
    discard_boot_sender(ctx);
    return std::nullopt;
  }
  const std::string peer = s->peer;
  deck::Deck view = ctx.deck_view();
  return deck::send_relay_envelope(deck::EnvelopeRecord{.kind = deck::EnvelopeKind::BootData}, view, peer,
                                   seal_for(ctx, peer, *msg), true);
}

void place_boot_waiter(const supervisor::SyncTaskCell& slot, BootWaiter waiter) {
  *slot->lock() = std::make_shared<BootWaiter>(std::move(waiter));
}

std::optional<BootCommitSender> take_boot_report(const supervisor::SyncTaskCell& slot) {
  std::optional<BootCommitSender> report;
  {
    auto held = slot->lock();
    auto* w = std::any_cast<std::shared_ptr<BootWaiter>>(&*held);
    if (w && *w) std::swap(report, (*w)->report);
  }
  return report;
}

void set_import_step_hook(ImportStepHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_import_hook = std::move(hook);
}

}  // namespace qv::sync::transport::ctx_impl
