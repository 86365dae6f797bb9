#include "sync/session/session_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <deque>

#include "base/db.h"
#include "base/error.h"
#include "base/rt/task.h"
#include "base/sql.h"
#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"
#include "sync/session/ctx_boot.h"
#include "sync/session/ctx_impl.h"
#include "sync/session/session_end.h"
#include "sync/session/session_requests.h"
#include "sync/transport/relay_stream.h"
#include "syncconf/epoch_gate.h"

namespace qv::sync::transport::session_loop {

namespace asio = boost::asio;

namespace {

Instant now() { return std::chrono::steady_clock::now(); }

// What the session's own tasks hand the loop through the hub.
struct WireItem {
  struct Dialed {
    std::shared_ptr<AuthenticatedConn> auth;
  };
  struct DialFailed {
    std::string text;
  };
  struct Message {
    bool binary = false;
    Bytes bytes;
  };
  struct ReadEnd {  // the stream ended, closed or failed: the session's text
    std::string text;
  };
  struct WriteFailed {
    std::string text;
  };
  struct BootStep {};  // the session's own: one message of the snapshot being served is due
  std::variant<Dialed, DialFailed, Message, ReadEnd, WriteFailed, BootStep> kind;
};

using WireSender = rt::UnboundedSender<WireItem>;

struct Outbox {
  std::deque<Bytes> frames;
  rt::WakeSignal wake;
  std::optional<std::string> broken;  // the writer's failure: later sends are refused with it
};

rt::Awaitable<void> dial_task(std::string url, SyncIdentity identity, WireSender tx) {
  try {
    AuthenticatedConn auth = co_await open_authenticated(std::move(url), std::move(identity));
    tx.send(WireItem{WireItem::Dialed{std::make_shared<AuthenticatedConn>(std::move(auth))}});
  } catch (const Error& e) {
    tx.send(WireItem{WireItem::DialFailed{e.what()}});
  }
}

// One message in flight: the next read starts once the loop took the last message.
rt::Awaitable<void> read_task(std::shared_ptr<RelayConn> conn, WireSender tx, std::shared_ptr<rt::WakeSignal> taken) {
  for (;;) {
    RelayRead read = co_await read_relay_message(*conn);
    if (read.kind == RelayRead::Kind::Aborted) co_return;
    if (read.kind == RelayRead::Kind::Ended) {
      tx.send(WireItem{WireItem::ReadEnd{std::move(read.end_text)}});
      co_return;
    }
    tx.send(WireItem{WireItem::Message{read.kind == RelayRead::Kind::Binary, std::move(read.bytes)}});
    co_await taken->wait();
  }
}

rt::Awaitable<void> write_task(std::shared_ptr<RelayConn> conn, std::shared_ptr<Outbox> box, WireSender tx) {
  for (;;) {
    while (box->frames.empty()) co_await box->wake.wait();
    Bytes frame = std::move(box->frames.front());
    box->frames.pop_front();
    try {
      co_await send_binary(*conn, frame);
    } catch (const Error& e) {
      box->broken = e.what();
      tx.send(WireItem{WireItem::WriteFailed{e.what()}});
      co_return;
    }
  }
}

std::atomic<uint32_t> g_generation{0};

// The session's connection side: dial, reader and writer tasks, and the relay sink the deck and
// the session send through.
class Wire final : public deck::RelaySink {
 public:
  explicit Wire(rt::Executor executor) : executor_(std::move(executor)), generation_(++g_generation) {
    auto [tx, rx] = rt::unbounded_channel<WireItem>();
    tx_.emplace(std::move(tx));
    rx_ = std::make_shared<rt::UnboundedReceiver<WireItem>>(std::move(rx));
  }
  ~Wire() override { shutdown(); }

  uint32_t generation() const { return generation_; }

  HubPull pull() const {
    return [rx = rx_, tag = generation_]() -> rt::Awaitable<std::optional<HubItem>> {
      std::optional<WireItem> item = co_await rx->recv();
      if (!item) co_return std::nullopt;
      co_return HubItem{HubOther{tag, std::make_shared<WireItem>(std::move(*item))}};
    };
  }

  void dial(std::string url, SyncIdentity identity) {
    dial_ = rt::spawn(executor_, dial_task(std::move(url), std::move(identity), *tx_));
  }

  void attach(RelayConn conn) {
    conn_ = std::make_shared<RelayConn>(std::move(conn));
    mark_seen(*conn_);
    reader_ = rt::spawn(executor_, read_task(conn_, *tx_, taken_));
    writer_ = rt::spawn(executor_, write_task(conn_, box_, *tx_));
  }

  deck::Outcome send_frame(ClientMsg msg) override {
    if (box_->broken) return box_->broken;
    box_->frames.push_back(encode_client_msg(msg));
    box_->wake.raise();
    return std::nullopt;
  }

  void took_message() { taken_->raise(); }
  // Queues a BootStep behind what the reader has already handed over, so that a transfer takes
  // one turn of the loop per message and server messages keep their place between them.
  void post_boot_step() {
    if (tx_) tx_->send(WireItem{WireItem::BootStep{}});
  }
  Instant last_seen() const { return conn_ ? transport::last_seen(*conn_) : Instant{}; }

  // A WebSocket Close (failures ignored) before an end the session chose itself.
  rt::Awaitable<void> close_politely() {
    reader_.abort();
    writer_.abort();
    if (conn_) {
      try {
        co_await send_close(*conn_, std::chrono::milliseconds(500));
      } catch (const std::exception&) {
      }
    }
  }

  void shutdown() noexcept {
    dial_.abort();
    reader_.abort();
    writer_.abort();
    tx_.reset();
    if (conn_) close_relay_socket(*conn_);
  }

 private:
  rt::Executor executor_;
  uint32_t generation_;
  std::optional<WireSender> tx_;
  std::shared_ptr<rt::UnboundedReceiver<WireItem>> rx_;
  std::shared_ptr<RelayConn> conn_;
  std::shared_ptr<Outbox> box_ = std::make_shared<Outbox>();
  std::shared_ptr<rt::WakeSignal> taken_ = std::make_shared<rt::WakeSignal>();
  rt::TaskHandle dial_, reader_, writer_;
};

const SyncTimings kDefaults{};

SessionResult reconnect() { return SessionEnd{SessionEnd::Reconnect{}}; }

// A failure that one step of the session let through, as the text that ends the session, the way a
// failing step's returned text does: a failure meant for the user (qv::Error) as it is, a storage
// failure (SqlError) as the user is shown one. Anything else (a panic) is thrown on.
// REQUIRES: called from a handler of failure.
SessionResult step_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return SessionResult{std::string(e.what())};
  } catch (const SqlError& e) {
    return SessionResult{db::shown_storage_text(e)};
  }
}

void earliest(std::optional<Instant>& until, std::optional<Instant> at) {
  if (at && (!until || *at < *until)) until = at;
}

std::optional<Instant> patrol_due(SyncShared& shared) {
  if (!shared.engine) return std::nullopt;
  std::optional<Instant> at = shared.dials->patrol_instant();
  if (at == Instant::max()) return std::nullopt;  // fired; the dial planner sets the next one
  return at;
}

WireItem* wire_item(HubItem& item, uint32_t generation) {
  auto* other = std::get_if<HubOther>(&item);
  if (!other || other->tag != generation) return nullptr;
  return static_cast<WireItem*>(other->value.get());
}

// The online session: the context, the loop state and the arms.
class Online {
 public:
  Online(SessionArgs& args, const SessionSeams& seams, Wire& wire, Bytes nonce)
      : args_(args), wire_(wire), ctx_(args, seams, wire, std::move(nonce)) {}

  rt::Awaitable<SessionResult> run() {
    try {
      if (args_.front.shared.engine) {
        if (auto e = ctx_impl::commit_bootstrap(ctx_)) co_return *e;
      } else {
        update_status(args_.inputs.status, args_.inputs.events, [](SyncStatus& s) { s.state = "booting"; });
      }
    } catch (const std::exception&) {
      co_return step_failure(std::current_exception());
    }
    last_frame_at_ = now();
    relay_hello_at_ = now() + ctx_.timings.hello_round;
    for (;;) {
      std::optional<HubItem> item = co_await args_.front.hub.next(next_deadline());
      std::optional<SessionResult> end;
      try {
        if (!item) end = on_deadlines();
        else end = co_await on_item(*item);
      } catch (const std::exception&) {
        end = step_failure(std::current_exception());
      }
      if (end) co_return std::move(*end);
      if (ctx_.boot_sender && !boot_step_queued_) {  // arm 9: enabled while a snapshot is served
        boot_step_queued_ = true;
        wire_.post_boot_step();
      }
    }
  }

 private:
  bool stale() const {
    const SyncIdentity& id = args_.identity;
    return !identity_unchanged_locked(*args_.inputs.db, id.account_id, id.device_id, id.k_acc, id.device_key);
  }

  std::optional<Instant> pair_deadline() const {
    if (auto* a = std::get_if<AwaitingSlot>(&ctx_.pending_pair)) return a->deadline;
    if (auto* h = std::get_if<SlotHeld>(&ctx_.pending_pair)) return h->deadline;
    return std::nullopt;
  }

  std::optional<Instant> next_deadline() const {
    std::optional<Instant> until;
    earliest(until, pair_deadline());
    if (ctx_.roster_waiter) earliest(until, ctx_.roster_waiter->deadline);
    if (ctx_.pending_admin) earliest(until, ctx_.pending_admin->deadline);
    earliest(until, ctx_.boot_deadline);
    earliest(until, patrol_due(args_.front.shared));
    return until;
  }

  std::optional<SessionResult> on_deadlines() {
    const Instant t = now();
    if (auto at = pair_deadline(); at && *at <= t) {
      if (stale()) return reconnect();
      const bool held = std::holds_alternative<SlotHeld>(ctx_.pending_pair);
      ctx_.late_errors_to_status = true;
      ctx_impl::fail_pairing(ctx_, std::string(held ? kPairTimeoutText : kPairSlotTimeoutText), held);
    }
    if (ctx_.roster_waiter && ctx_.roster_waiter->deadline <= t) fail_roster_request_timeout(ctx_);
    if (ctx_.pending_admin && ctx_.pending_admin->deadline <= t) {
      ctx_.late_errors_to_status = true;
      complete_pending_request(ctx_, DoneAnswer{RequestFailed{std::string(kAdminTimeoutText)}});
    }
    if (ctx_.boot_deadline && *ctx_.boot_deadline <= t) {
      if (stale()) return reconnect();
      ctx_impl::discard_boot_file(ctx_);
      if (auto e = ctx_impl::send_boot_msg(ctx_)) return SessionResult{*e};
    }
    if (auto at = patrol_due(args_.front.shared); at && *at <= t) {
      args_.front.shared.dials->set_patrol_instant(Instant::max());
      return on_link_event(LinkEvent{LinkEvent::DialPatrol{}});
    }
    return std::nullopt;
  }

  rt::Awaitable<std::optional<SessionResult>> on_item(HubItem& item) {
    if (auto* request = std::get_if<HubRequest>(&item)) {
      if (!request->request) co_return SessionEnd{SessionEnd::RuntimeGone{}};
      if (serve_request(ctx_, std::move(*request->request)) == RequestVerdict::Reconnect) co_return reconnect();
      co_return std::nullopt;
    }
    if (std::holds_alternative<HubOther>(item)) {
      WireItem* wire = wire_item(item, wire_.generation());
      if (!wire) co_return std::nullopt;  // an earlier session's
      co_return co_await on_wire(*wire);
    }
    if (std::holds_alternative<HubTick>(item)) co_return keepalive();
    if (std::holds_alternative<HubOplog>(item)) co_return local_ops();
    if (auto* up = std::get_if<HubLinkUp>(&item)) {
      if (!up->link) {
        args_.front.link_up_open = false;
        co_return std::nullopt;
      }
      co_return on_link_event(LinkEvent{LinkEvent::LinkUp{std::move(*up->link)}});
    }
    if (std::optional<LinkEvent> event = link_event_of(item)) co_return on_link_event(std::move(*event));
    co_return std::nullopt;  // HubStop: the front task's race ends the session
  }

  rt::Awaitable<std::optional<SessionResult>> on_wire(WireItem& item) {
    if (auto* failed = std::get_if<WireItem::WriteFailed>(&item.kind)) co_return SessionResult{failed->text};
    if (auto* end = std::get_if<WireItem::ReadEnd>(&item.kind)) co_return SessionResult{end->text};
    if (std::holds_alternative<WireItem::BootStep>(item.kind)) co_return boot_step();
    auto* message = std::get_if<WireItem::Message>(&item.kind);
    if (!message) co_return std::nullopt;
    last_frame_at_ = now();
    wire_.took_message();
    if (stale()) co_return reconnect();
    if (!message->binary) co_return std::nullopt;  // text messages only keep the session alive
    auto decoded = server_frame_undecodable(decode_server_msg(message->bytes));
    if (auto* text = std::get_if<std::string>(&decoded)) co_return SessionResult{*text};
    if (auto e = ctx_impl::on_server_msg(ctx_, std::move(std::get<ServerMsg>(decoded)))) co_return SessionResult{*e};
    if (ctx_.disk_paused) {
      co_await wire_.close_politely();
      co_return SessionEnd{SessionEnd::DiskPaused{}};
    }
    if (ctx_.restart_text) {
      std::string text = std::move(*ctx_.restart_text);
      ctx_.restart_text.reset();
      co_await wire_.close_politely();
      co_return SessionEnd{SessionEnd::RestartNeeded{std::move(text)}};
    }
    co_return std::nullopt;
  }

  std::optional<SessionResult> boot_step() {
    boot_step_queued_ = false;
    if (!ctx_.boot_sender) return std::nullopt;  // the transfer was abandoned meanwhile
    if (stale()) return reconnect();
    if (auto e = ctx_impl::boot_send_step(ctx_)) return SessionResult{*e};
    return std::nullopt;
  }

  std::optional<SessionResult> keepalive() {
    if (stale()) return reconnect();
    const Instant seen = std::max(last_frame_at_, wire_.last_seen());
    if (silent_too_long(now() - seen, ctx_.timings.silence)) return SessionResult{std::string(kSilentServerText)};
    if (auto e = wire_.send_frame(ClientMsg{ClientMsg::Ping{}})) return SessionResult{*e};
    SyncShared& shared = ctx_.shared();
    if (shared.engine) {
      if (auto e = ctx_impl::drive_deck(engine::tick(shared.engine->engine), ctx_)) return SessionResult{*e};
    }
    deck::Deck view = ctx_.deck_view();
    if (auto e = ctx_.deck.check_silence(view)) return SessionResult{*e};
    if (auto e = ctx_.deck.resume_serving(view)) return SessionResult{*e};
    deck::Served served = ctx_.deck.poll_ops_supply(view);
    if (served.error) return SessionResult{*served.error};
    if (auto e = ctx_impl::drive_deck(std::move(served.outputs), ctx_)) return SessionResult{*e};
    // The one re-send of the Hello to "*": it pays a resend debt a busy server left.
    if (auto e = ctx_.deck.broadcast_hellos(view)) return SessionResult{*e};
    if (auto e = relay_hello_round()) return SessionResult{*e};
    if (auto e = ctx_impl::drive_deck(ctx_.deck.revalidate_quarantine(view), ctx_)) return SessionResult{*e};
    poll_roster(ctx_);
    return std::nullopt;
  }

  // A Hello to "*" once per Hello round, checked on the keep-alive tick. The server acknowledges a
  // frame when it takes it, not when the peer has it: a frame lost on the way with nothing after it
  // of the same origin (the last of a burst) leaves no gap for the peer to see, and would leave it
  // behind until its next session. The Hello shows each peer how far this device has got; one
  // that lags asks for the rest with a Want, and one that is ahead serves it.
  std::optional<std::string> relay_hello_round() {
    if (now() < relay_hello_at_) return std::nullopt;
    relay_hello_at_ = now() + ctx_.timings.hello_round;
    SyncShared& shared = ctx_.shared();
    if (!shared.engine) return std::nullopt;
    engine::EngineOutputs outputs;
    try {
      auto conn = args_.inputs.db->lock();
      ops_serve::hello_frames(shared.engine->engine, *conn, "*", engine::PeerLane::Relay, outputs);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return ctx_impl::drive_deck(std::move(outputs), ctx_);
  }

  std::optional<SessionResult> local_ops() {
    if (stale()) return reconnect();
    SyncShared& shared = ctx_.shared();
    engine::EngineOutputs outputs;
    std::optional<std::string> failed;
    {
      auto conn = args_.inputs.db->lock();
      if (shared.engine) {
        try {
          engine::scan_local_tombstones(shared.engine->engine, *conn);
          ops_serve::register_local_outbound(shared.engine->engine, *conn, outputs);
        } catch (const Error& e) {
          failed = e.what();
        }
      }
    }
    if (auto e = ctx_impl::drive_deck(std::move(outputs), ctx_)) return SessionResult{*e};
    if (failed) return SessionResult{*failed};
    return std::nullopt;
  }

  std::optional<SessionResult> on_link_event(LinkEvent event) {
    using K = LinkEvent;
    const auto& kind = event.kind;
    if (std::holds_alternative<K::Empty>(kind) || std::holds_alternative<K::Tick>(kind) ||
        std::holds_alternative<K::Oplog>(kind) || std::holds_alternative<K::HelloRound>(kind))
      return std::nullopt;
    if (stale()) return reconnect();
    deck::Deck view = ctx_.deck_view();
    deck::Outcome outcome;
    if (auto* f = std::get_if<K::Frame>(&event.kind)) outcome = ctx_.deck.on_link_frame(view, f->event);
    else if (auto* c = std::get_if<K::LinkClosed>(&event.kind)) outcome = ctx_.deck.on_link_closed(view, c->event);
    else if (auto* u = std::get_if<K::LinkUp>(&event.kind)) outcome = ctx_.deck.on_lan_link_up(view, std::move(u->link));
    else if (std::holds_alternative<K::WorksReady>(kind)) outcome = ctx_.deck.serve_pending_works(view);
    else if (std::holds_alternative<K::DialPatrol>(kind)) {
      try {
        engine::EngineOutputs hellos =
            replan_lan(args_.inputs.db, args_.inputs.status, args_.inputs.events, args_.identity,
                       ctx_.lan_handle.value_or(nullptr), ctx_.shared(), &ctx_.ads);
        outcome = ctx_impl::drive_deck(std::move(hellos), ctx_);
      } catch (const Error& e) {
        outcome = std::string(e.what());
      }
    }
    if (outcome) return SessionResult{*outcome};
    return std::nullopt;
  }

  SessionArgs& args_;
  Wire& wire_;
  SessionCtx ctx_;
  Instant last_frame_at_ = now();
  Instant relay_hello_at_ = now();  // the next Hello round over the relay
  bool boot_step_queued_ = false;  // a BootStep is on its way through the hub
};

// A link event while dialing: the session-less deck's work (no relay leg yet).
std::optional<SessionResult> on_dial_event(SessionArgs& args, LinkEvent event) {
  try {
    if (identity_rotated(*args.inputs.db, args.identity)) return reconnect();
    if (args.deck &&
        args.deck->handle_event(std::move(event), args.inputs, args.front, &args.identity) == DeckVerdict::Recheck)
      return reconnect();
  } catch (const std::exception&) {
    return step_failure(std::current_exception());
  }
  return std::nullopt;
}

// GCC 12 takes Asio's frame allocation (aligned_alloc in its operator new) and its matching operator
// delete for a mismatched pair in this large coroutine: -Wmismatched-new-delete is a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Awaitable<SessionResult> run_with(SessionArgs args, SessionSeams seams) {
  std::string url;
  try {
    url = normalize_server_url(args.identity.server_url);
  } catch (const Error& e) {
    co_return SessionResult{std::string(e.what())};
  }
  FrontShared& front = args.front;
  const SyncTimings& timings = args.timings ? *args.timings : kDefaults;
  if (!front.hello_deadline) front.hello_deadline = now();

  rt::Executor executor = co_await asio::this_coro::executor;
  Wire wire(executor);
  front.hub.add_producer(wire.pull());
  wire.dial(url, args.identity);

  std::shared_ptr<AuthenticatedConn> auth;
  while (!auth) {
    std::optional<Instant> until = front.hello_deadline;
    const std::optional<Instant> patrol = patrol_due(front.shared);
    earliest(until, patrol);
    std::optional<HubItem> item = co_await front.hub.next(until);
    std::optional<SessionResult> end;
    if (!item) {
      const Instant t = now();
      if (front.hello_deadline && *front.hello_deadline <= t) {
        front.hello_deadline.reset();
        end = on_dial_event(args, LinkEvent{LinkEvent::HelloRound{}});
        if (!front.hello_deadline) front.hello_deadline = now() + timings.hello_round;
      } else if (patrol && *patrol <= t) {
        front.shared.dials->set_patrol_instant(Instant::max());
        end = on_dial_event(args, LinkEvent{LinkEvent::DialPatrol{}});
      }
    } else if (auto* request = std::get_if<HubRequest>(&*item)) {
      if (!request->request) co_return SessionEnd{SessionEnd::RuntimeGone{}};
      if (refuse_while_dialing(std::move(*request->request)) == RequestVerdict::Reconnect) co_return reconnect();
    } else if (std::holds_alternative<HubOther>(*item)) {
      if (WireItem* w = wire_item(*item, wire.generation())) {
        if (auto* failed = std::get_if<WireItem::DialFailed>(&w->kind)) co_return SessionResult{failed->text};
        if (auto* dialed = std::get_if<WireItem::Dialed>(&w->kind)) auth = dialed->auth;
      }
    } else if (auto* up = std::get_if<HubLinkUp>(&*item)) {
      if (!up->link) front.link_up_open = false;
      else end = on_dial_event(args, LinkEvent{LinkEvent::LinkUp{std::move(*up->link)}});
    } else if (std::optional<LinkEvent> event = link_event_of(*item)) {
      end = on_dial_event(args, std::move(*event));
    }
    if (end) co_return std::move(*end);
  }
  if (identity_rotated(*args.inputs.db, args.identity)) co_return reconnect();

  args.backoff = 1;
  front.hello_deadline.reset();
  wire.attach(std::move(auth->conn));
  Online online(args, seams, wire, std::move(auth->nonce));
  co_return co_await online.run();
}
#pragma GCC diagnostic pop

}  // namespace

bool silent_too_long(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  if (limit >= seconds(1) && limit % seconds(1) == milliseconds(0))
    return duration_cast<seconds>(elapsed) >= duration_cast<seconds>(limit);
  return duration_cast<milliseconds>(elapsed) >= limit;
}

rt::Awaitable<SessionResult> run_session(SessionArgs args) { return run_with(args, SessionSeams{}); }

SessionRunner session_runner(SessionSeams seams) {
  return [seams = std::move(seams)](SessionArgs args) { return run_with(args, seams); };
}

}  // namespace qv::sync::transport::session_loop
