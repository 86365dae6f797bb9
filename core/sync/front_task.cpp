/*
 * Drives a space's sync as a loop of passes, each reading the stored configuration afresh. One
 * event hub, filled before the first pass, merges the stop flag, commands, signals and LAN link
 * traffic. Between sessions run_link_set turns hub items and due times into a single next step,
 * and wait_between_sessions refuses commands, feeds link events to the deck and decides when a new
 * pass starts. The back-off counter and the FrontShared object outlive the passes, while the
 * identity is loaded anew in each. On the way out the hub must be closed before FrontShared is
 * destroyed.
 */
#include "sync/front_task.h"

#include <array>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "base/rt/race.h"
#include "base/sql.h"
#include "base/util/wallclock.h"
#include "sync/engine/ops_serve.h"
#include "sync/session/roster.h"
#include "sync/session/session_loop.h"
#include "sync/transport/status_events.h"
#include "syncconf/epoch_gate.h"

namespace qv::sync::transport {

namespace asio = boost::asio;
using supervisor::SyncTaskInputs;

namespace {

// The steady clock keeps every deadline here unaffected by changes to the wall clock.
Instant now() { return std::chrono::steady_clock::now(); }

// The deck of a task given none (tests of the front task alone): it drops every event and delivers
// nothing.
class DroppingDeck final : public SessionlessDeck {
 public:
  DeckVerdict handle_event(LinkEvent, SyncTaskInputs&, FrontShared&, const SyncIdentity*) override {
    return DeckVerdict::GoOn;
  }
  std::optional<std::string> deliver_outputs(engine::EngineOutputs, SyncTaskInputs&, FrontShared&,
                                             const SyncIdentity&) override {
    // No value means no error, so release_relay_pulls publishes no warning for this deck.
    return std::nullopt;
  }
};

void publish(SyncTaskInputs& in, const std::function<void(SyncStatus&)>& change) {
  update_status(in.status, in.events, change);
}

// What the one "db" hold of a pass found: the LAN result and the engine assembly's failure.
struct Assembly {
  // An empty list means the adverts were read and none conflict; no value means the read failed.
  // The pass depends on this difference when it updates the status and starts the session.
  std::optional<std::vector<std::string>> lan_disabled;  // the adverts were read
  std::optional<std::string> lan_warning;
  std::optional<std::string> engine_error;
};

// A failure in the LAN part becomes a warning and the engine is still assembled, so sync over the
// relay doesn't depend on readable adverts. If setting the owner throws, the adverts are not read
// either and lan_disabled stays without a value.
Assembly assemble(FrontShared& front, SyncTaskInputs& in, const SyncIdentity& identity) {
  Assembly out;
  auto conn = in.db->lock();
  try {
    set_lan_ad_owner(*conn, identity);
    out.lan_disabled = key_conflict_devices(list_lan_peer_ads(*conn));
  } catch (const std::exception& e) {
    out.lan_warning = e.what();
  }
  seed_roster_gate(front.shared, *conn, identity.account_id);
  out.engine_error = assemble_engine(front.shared, *conn, identity);
  return out;
}

// After a session, whatever its result: the relay window cleared, parked serving released for the
// LAN, a Hello round due when none is planned.
void after_session(FrontShared& front) {
  front.shared.relay_window.clear();
  {
    // The inner scope gives the lock back before the works signal is raised.
    auto works = front.shared.ops_works->lock();
    ops_serve::unpark_all(*works);
  }
  front.shared.works_signal->raise();
  // A round that is already planned keeps its time. Otherwise the deadline is due at once, and the
  // next run_link_set that finds no hub item waiting reports HelloRound.
  if (!front.hello_deadline) front.hello_deadline = now();
}

// The relay's pull slots end with its session: a peer still on a LAN link is then served there (and
// only there), and the pictures the session was pulling are asked for again from "*". A dial that
// never logged in started no engine session and releases nothing (LAN pulls keep going). When the
// identity changed during the session the requests are dropped: they would go out sealed under
// the old keys.
void release_relay_pulls(FrontShared& front, SessionlessDeck& deck, SyncTaskInputs& in, const SyncIdentity& identity) {
  if (!front.shared.engine || !front.shared.engine->engine.relay_session) return;
  engine::EngineOutputs released = engine::release_all_pulls(front.shared.engine->engine);
  // An empty release returns before the identity is checked against the database. After a rotation
  // the pulls are already released in the engine; only the resulting outputs are dropped.
  if (released.empty() || identity_rotated(*in.db, identity)) return;
  if (auto error = deck.deliver_outputs(std::move(released), in, front, identity))
    publish(in, [&](SyncStatus& s) { s.lan_warning = *error; });
}

// The back-off wait's deadline; doubles the counter (capped).
Instant backoff_deadline(uint64_t& backoff, const SyncTimings& timings) {
  // This wait uses the old counter and the doubled one is kept for the next. Starting at 1 with a
  // cap of 60, successive waits use 1, 2, 4, 8, 16, 32, 60 and 60 units, each plus 0 to 499 ms of
  // jitter.
  uint64_t b = backoff;
  backoff = std::min(2 * b, timings.backoff_cap);
  return now() + timings.backoff_unit * static_cast<int64_t>(b) +
         std::chrono::milliseconds(static_cast<int64_t>(retry_jitter_ms()));
}

void refuse(SessionRequest& request, std::string_view reason) {
  std::visit(
      [&](auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        // PairStart expects its own answer type and the other commands a DoneAnswer. ServerChanged
        // gets no answer; wait_between_sessions handles it before calling here.
        if constexpr (std::is_same_v<T, SessionRequest::PairStart>)
          std::move(kind.reply).send(PairCodeAnswer{RequestFailed{std::string(reason)}});
        else if constexpr (!std::is_same_v<T, SessionRequest::ServerChanged>)
          std::move(kind.reply).send(DoneAnswer{RequestFailed{std::string(reason)}});
      },
      request.kind);
}

}  // namespace

uint64_t retry_jitter_ms() {
  std::array<uint8_t, 2> bytes{};
  random::fill(std::span<uint8_t>(bytes));
  // Bytes 0x34 and 0x12 give 0x1234 = 4660, and 4660 % 500 = 160 ms. The result is always between
  // 0 and 499.
  return (uint64_t{bytes[0]} | (uint64_t{bytes[1]} << 8)) % 500;
}

std::string missing_device_id(std::optional<std::string> device_id) {
  if (!device_id) throw Error(std::string(kMissingDeviceId));
  return std::move(*device_id);
}

Key32 bad_k_acc_length(std::span<const uint8_t> material) {
  // The length is checked before the copy, because a longer input would run past the fixed 32-byte
  // key.
  if (material.size() != 32) throw Error(std::string(kBadKAccLength));
  Key32 key{};
  std::copy(material.begin(), material.end(), key.begin());
  return key;
}

void store_account_insert(const Conn& conn, std::string_view timestamp) {
  exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('bootstrapped_at', ?1)", {timestamp});
}

// The receiver is taken by value so that it lives in the coroutine's own frame across the
// suspension.
rt::Awaitable<void> wait_stop(rt::WatchReceiver<bool> stop) {
  co_await stop.wait_for([](bool s) { return s; });
}

rt::Awaitable<std::optional<SessionResult>> run_session_until_stop(const SessionRunner& runner, SessionArgs args) {
  // With the flag already set, the runner is never called, so no session is begun just to be
  // cancelled.
  if (args.inputs.stop.current()) co_return std::nullopt;
  auto stop = args.inputs.stop;
  auto winner = co_await rt::race(wait_stop(stop), runner(args));
  // A stop that came together with the session's end still wins.
  if (winner.index() == 0 || stop.current()) co_return std::nullopt;
  co_return std::move(std::get<1>(winner));
}

rt::Awaitable<LinkSetNext> run_link_set(FrontShared& front, std::optional<Instant> deadline) {
  for (;;) {
    // Without an engine a patrol time is ignored, so it can neither shorten the wait nor fire.
    std::optional<Instant> patrol = front.shared.engine ? front.shared.dials->patrol_instant() : std::nullopt;
    if (patrol == Instant::max()) patrol.reset();  // fired; the dial planner sets the next one
    std::optional<Instant> until = deadline;
    for (const auto& d : {front.hello_deadline, patrol})
      if (d && (!until || *d < *until)) until = d;
    // The hub sleeps until the earliest of the caller's deadline, the Hello round and the patrol.
    // With the three at 30 s, 10 s and 20 s it wakes at 10 s; with none set it waits for an item
    // alone.
    std::optional<HubItem> item = co_await front.hub.next(until);
    // No item means a time was reached. When several are due, Hello goes first, then the patrol,
    // then the caller's deadline; the ones not reported stay due and come out on later calls.
    if (!item) {
      Instant t = now();
      if (front.hello_deadline && *front.hello_deadline <= t) {
        front.hello_deadline.reset();
        co_return LinkEvent{LinkEvent::HelloRound{}};
      }
      if (patrol && *patrol <= t) {
        // The maximum instant marks the patrol as fired. Without it the same past time would be
        // reported again on every call.
        front.shared.dials->set_patrol_instant(Instant::max());
        co_return LinkEvent{LinkEvent::DialPatrol{}};
      }
      if (deadline && *deadline <= t) co_return std::monostate{};
      // Nothing was due yet, so the times are worked out again and the wait resumes.
      continue;
    }
    if (auto* stop = std::get_if<HubStop>(&*item)) co_return *stop;
    if (auto* request = std::get_if<HubRequest>(&*item)) co_return std::move(*request);
    if (auto* up = std::get_if<HubLinkUp>(&*item)) {
      if (!up->link) {
        front.link_up_open = false;
        continue;
      }
      co_return LinkEvent{LinkEvent::LinkUp{std::move(*up->link)}};
    }
    if (std::holds_alternative<HubOther>(*item)) continue;  // a producer of an ended session
    if (std::optional<LinkEvent> event = link_event_of(*item)) co_return std::move(*event);
  }
}

rt::Awaitable<WaitEnd> wait_between_sessions(std::optional<Instant> deadline, SyncTaskInputs& inputs,
                                             FrontShared& front, SessionlessDeck& deck, std::string_view reason,
                                             const SyncIdentity* identity) {
  for (;;) {
    // Looked at in every round, since the flag can turn while a command or event is being handled.
    if (inputs.stop.current()) co_return WaitEnd::Stopped;
    LinkSetNext next = co_await run_link_set(front, deadline);
    if (std::holds_alternative<HubStop>(next)) co_return WaitEnd::Stopped;
    // Possible only when the caller gave a deadline; without one the wait ends by Stopped or
    // Recheck.
    if (std::holds_alternative<std::monostate>(next)) co_return WaitEnd::Elapsed;
    if (auto* request = std::get_if<HubRequest>(&next)) {
      // An item without a request counts as a stop.
      if (!request->request) co_return WaitEnd::Stopped;
      if (std::holds_alternative<SessionRequest::ServerChanged>(request->request->kind)) co_return WaitEnd::Recheck;
      refuse(*request->request, reason);
      // The deck looks at the identity after every answered command too.
      if (deck.handle_event(LinkEvent{LinkEvent::Empty{}}, inputs, front, identity) == DeckVerdict::Recheck)
        co_return WaitEnd::Recheck;
      continue;
    }
    // An identity change ends the wait before the deck sees the event, which is dropped. Callers
    // that hold no identity pass null and skip this check.
    if (identity && identity_rotated(*inputs.db, *identity)) co_return WaitEnd::Recheck;
    if (deck.handle_event(std::move(std::get<LinkEvent>(next)), inputs, front, identity) == DeckVerdict::Recheck)
      co_return WaitEnd::Recheck;
  }
}

// GCC 12 takes Asio's frame allocation (aligned_alloc in its operator new) and its matching operator
// delete for a mismatched pair in this large coroutine: -Wmismatched-new-delete is a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Awaitable<std::optional<std::string>> run_space_sync(SyncTaskInputs in, FrontHooks hooks) {
  if (!hooks.session) hooks.session = session_loop::run_session;
  if (!hooks.deck) hooks.deck = std::make_shared<DroppingDeck>();
  const SyncTimings timings = hooks.timings;

  // The executor first: a temporary that shares a full expression with a co_await is destroyed
  // twice by this compiler.
  rt::Executor executor = co_await asio::this_coro::executor;
  SyncSharedInputs shared_inputs{in.lan_enabled, std::nullopt, in.engine_ready, in.peer_caps, hooks.pumps, nullptr, {}};
  auto front = std::make_unique<FrontShared>(std::move(shared_inputs), executor);
  // The seat gets the link-up sender whose receiving end joins the hub below, so new LAN links
  // arrive through the same queue as everything else.
  if (in.lan && hooks.lan) front->seat = hooks.lan(*in.lan, in.generation, front->link_up);
  front->shared.link_set.set_silence_limit(timings.lan_silence);
  EventHub& hub = front->hub;
  hub.add_stop(in.stop);
  hub.add_requests(std::move(in.requests));
  hub.add_signal(in.oplog, [] { return HubItem{HubOplog{}}; });
  hub.add_signal(front->shared.works_signal, [] { return HubItem{HubWorks{}}; });
  hub.add_keepalive(now() + timings.keepalive, timings.keepalive);
  hub.add_frames(std::move(front->shared.frame_events));
  hub.add_ended(std::move(front->shared.ended_events));
  hub.add_link_up(std::move(front->link_up_rx));

  // Kept across passes so that repeated failures wait longer. A Reconnect result or a Recheck
  // after the wait sets it back to 1.
  uint64_t backoff = 1;
  std::optional<std::string> restart;
  SessionlessDeck& deck = *hooks.deck;
  auto wait = [&](std::optional<Instant> deadline, std::string_view reason, const SyncIdentity* identity) {
    return wait_between_sessions(deadline, in, *front, deck, reason, identity);
  };

  for (;;) {
    if (in.stop.current()) break;
    std::optional<SyncIdentity> identity;
    std::optional<std::string> config_error;
    {
      // The scope ends the database hold before the co_await further down; the lock must not be
      // kept across a wait.
      auto conn = in.db->lock();
      try {
        identity = load_identity(*conn);
      } catch (const std::exception& e) {
        config_error = e.what();
      }
    }
    // An exception from load_identity means damaged configuration, a missing identity means not
    // joined. Both stop the LAN side and wait without a deadline.
    if (config_error || !identity) {
      stop_lan(front->seat, front->shared, in.status, in.events);
      if (config_error) {
        publish(in, [&](SyncStatus& s) {
          s.state = "off";
          s.error = *config_error;
        });
      } else {
        publish(in, [](SyncStatus& s) { s = SyncStatus{.configured = false, .state = "off"}; });
      }
      if (co_await wait(std::nullopt, config_error ? kReasonDamaged : kReasonNotJoined, nullptr) == WaitEnd::Stopped)
        break;
      continue;
    }
    std::optional<std::string> epoch;
    {
      auto conn = in.db->lock();
      try {
        epoch = load_pending_epoch(*conn);
      } catch (const std::exception& e) {
        // A failed read holds the pass back just like a pending epoch, with the exception text
        // shown as the error.
        epoch = e.what();
      }
    }
    if (epoch) {
      stop_lan(front->seat, front->shared, in.status, in.events);
      publish(in, [&](SyncStatus& s) {
        s.configured = true;
        s.state = "off";
        s.error = *epoch;
      });
      if (co_await wait(std::nullopt, kReasonEpoch, nullptr) == WaitEnd::Stopped) break;
      continue;
    }

    Assembly pass = assemble(*front, in, *identity);
    start_lan(front->seat, front->shared, in.db, in.status, in.events, *identity);
    // Due at once, so a wait with an assembled engine reports a dial patrol without delay.
    front->shared.dials->set_patrol_instant(now());

    std::optional<Instant> deadline;
    std::string_view reason;
    if (pass.engine_error) {
      publish(in, [&](SyncStatus& s) {
        s.configured = true;
        s.state = "offline";
        s.error = *pass.engine_error;
        refresh_link_summary(front->shared, s);
      });
      deadline = backoff_deadline(backoff, timings);
      reason = kReasonEngineRetry;
    } else {
      publish(in, [&](SyncStatus& s) {
        s.configured = true;
        s.state = "connecting";
        s.account_id = identity->account_id;
        s.device_id = identity->device_id;
        s.server_url = identity->server_url;
        s.peers_online = 0;
        refresh_link_summary(front->shared, s);
        // When the adverts could not be read, the list published earlier stays. The warning, in
        // contrast, is cleared by a pass without one.
        if (pass.lan_disabled) s.lan_disabled = *pass.lan_disabled;
        if (pass.lan_warning) s.lan_warning = *pass.lan_warning;
        else s.lan_warning.reset();
      });
      std::optional<SessionResult> result = co_await run_session_until_stop(
          hooks.session, SessionArgs{in, *identity, backoff, *front, pass.lan_disabled.has_value(), &timings, &deck});
      if (!result) break;  // stopped: no after-session step, the status stays as it is
      after_session(*front);
      release_relay_pulls(*front, deck, in, *identity);
      // A text is a failed session and takes the growing back-off; a SessionEnd is a planned
      // ending, sorted by kind below.
      if (auto* text = std::get_if<std::string>(&*result)) {
        publish(in, [&](SyncStatus& s) {
          s.state = "offline";
          s.error = *text;
        });
        deadline = backoff_deadline(backoff, timings);
        reason = kReasonReconnect;
      } else {
        auto& end = std::get<SessionEnd>(*result).kind;
        if (std::holds_alternative<SessionEnd::Reconnect>(end)) {
          backoff = 1;
          continue;
        }
        if (std::holds_alternative<SessionEnd::RuntimeGone>(end)) break;
        if (auto* needed = std::get_if<SessionEnd::RestartNeeded>(&end)) {
          publish(in, [&](SyncStatus& s) {
            s.state = "off";
            s.error = fmt::format(fmt::runtime(status_text::kRestartAfterBoot), needed->text);
          });
          restart = needed->text;
          break;
        }
        publish(in, [](SyncStatus& s) { s.state = "offline"; });  // disk paused: the error stays
        // A fixed pause that leaves the back-off counter as it was.
        deadline = now() + timings.disk_pause;
        reason = kReasonDiskPaused;
      }
    }
    WaitEnd end = co_await wait(deadline, reason, &*identity);
    if (end == WaitEnd::Stopped) break;
    // An elapsed wait keeps the doubled counter, so the next failure waits longer.
    if (end == WaitEnd::Recheck) backoff = 1;
  }

  // Ending: SyncShared goes first (engine, links, channels), then the runtime's LAN seats.
  LanSeatHandle seat = std::move(front->seat);
  co_await front->hub.close();
  front.reset();
  if (seat) seat->release_seats();
  co_return restart;
}
#pragma GCC diagnostic pop

supervisor::SyncTaskBody make_sync_task_body(FrontHooks hooks) {
  // Each call copies the captured hooks, so the body can be started more than once; the runs then
  // share the same deck and pumps through their shared pointers.
  return [hooks = std::move(hooks)](SyncTaskInputs inputs) { return run_space_sync(std::move(inputs), hooks); };
}

}  // namespace qv::sync::transport
