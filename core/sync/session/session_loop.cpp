/*
 * Runs one relay session from address check to online loop, keeping LAN links served while the
 * login is under way. run_with starts the dial and hands control to Dialing, which waits on the
 * hub for LAN events, requests, wire items and two deadlines. A login leads on to run_online; any
 * other outcome returns a SessionResult to the caller. The helpers after the anonymous namespace
 * compute deadlines, translate hub items and turn exceptions into results.
 */
#include "sync/session/session_loop.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"
#include "base/util/overloaded.h"
#include "sync/session/session_loop_int.h"
#include "sync/session/session_requests.h"
#include "syncconf/epoch_gate.h"

namespace qv::sync::transport::session_loop {

namespace asio = boost::asio;

namespace {

const SyncTimings kDefaults{};

// A link event while dialing: the session-less deck's work (no relay leg yet).
std::optional<SessionResult> on_dial_event(SessionArgs& args, LinkEvent event) {
  try {
    // Checked before each event, so that no LAN work is done under an identity that has since been
    // replaced; the event is dropped and the session reconnects.
    if (identity_rotated(*args.inputs.db, args.identity)) return reconnect();
    if (args.deck &&
        args.deck->handle_event(std::move(event), args.inputs, args.front, &args.identity) == DeckVerdict::Recheck)
      return reconnect();
  } catch (const std::exception&) {
    return step_failure(std::current_exception());
  }
  return std::nullopt;
}

// The dial phase: while the relay login is under way, the session-less deck works the LAN links,
// requests are refused, and the Hello round and the dial patrol keep their times.
class Dialing {
 public:
  Dialing(SessionArgs& args, Wire& wire, const SyncTimings& timings) : args_(args), wire_(wire), timings_(timings) {}

  // Ends with the login (auth()), or with the session's end.
  rt::Awaitable<std::optional<SessionResult>> run() {
    FrontShared& front = args_.front;
    while (!auth_) {
      // The wait ends at the earlier of the Hello round and the patrol. If neither is set, it has
      // no deadline and only an item wakes it. Both are read afresh on each turn because handling
      // an event may move them.
      std::optional<Instant> until = front.hello_deadline;
      const std::optional<Instant> patrol = patrol_due(front.shared);
      earliest(until, patrol);
      std::optional<HubItem> item = co_await front.hub.next(until);
      // An empty item means that the deadline came first.
      std::optional<SessionResult> end = item ? on_item(*item) : on_deadline(patrol);
      if (end) co_return end;
    }
    co_return std::nullopt;
  }

  std::shared_ptr<AuthenticatedConn> auth() const { return auth_; }

 private:
  std::optional<SessionResult> on_deadline(std::optional<Instant> patrol) {
    FrontShared& front = args_.front;
    const Instant t = now();
    if (front.hello_deadline && *front.hello_deadline <= t) {
      // Cleared before the event is handled, so that a deadline set during handling can be told
      // from the old one. Only if none was set does the default of one hello_round from now apply.
      // At most one deadline is served per call: a patrol due at the same moment is found overdue
      // on the next turn of the loop.
      front.hello_deadline.reset();
      std::optional<SessionResult> end = on_dial_event(args_, LinkEvent{LinkEvent::HelloRound{}});
      if (!front.hello_deadline) front.hello_deadline = now() + timings_.hello_round;
      return end;
    }
    if (patrol && *patrol <= t) {
      // Instant::max() marks the patrol as fired. Without it patrol_due would keep returning the
      // same past time and the loop would spin.
      front.shared.dials->set_patrol_instant(Instant::max());
      return on_dial_event(args_, LinkEvent{LinkEvent::DialPatrol{}});
    }
    return std::nullopt;
  }

  std::optional<SessionResult> on_item(HubItem& item) {
    return std::visit(Overloaded{
                          [&](HubRequest& request) { return on_request(request); },
                          [&](HubOther&) {
                            WireItem* wire = wire_.item_of(item);
                            return wire ? on_wire(*wire) : std::nullopt;  // none: an earlier session's
                          },
                          [&](auto&) -> std::optional<SessionResult> {
                            std::optional<LinkEvent> event = lan_event_of(args_.front, item);
                            if (!event) return std::nullopt;  // HubStop: the front task's race ends it
                            return on_dial_event(args_, std::move(*event));
                          },
                      },
                      item);
  }

  std::optional<SessionResult> on_request(HubRequest& request) {
    // A hub item without a request means that the requesting side is gone, which ends the session
    // instead of being skipped.
    if (!request.request) return SessionEnd{SessionEnd::RuntimeGone{}};
    if (refuse_while_dialing(std::move(*request.request)) == RequestVerdict::Reconnect) return reconnect();
    return std::nullopt;
  }

  std::optional<SessionResult> on_wire(WireItem& item) {
    return std::visit(Overloaded{
                          [](WireItem::DialFailed& failed) -> std::optional<SessionResult> {
                            return SessionResult{failed.text};
                          },
                          [&](WireItem::Dialed& dialed) -> std::optional<SessionResult> {
                            // Setting auth_ is what ends the loop in run(); the empty result only
                            // says that the session goes on.
                            auth_ = dialed.auth;
                            return std::nullopt;
                          },
                          [](auto&) -> std::optional<SessionResult> { return std::nullopt; },
                      },
                      item.kind);
  }

  SessionArgs& args_;
  Wire& wire_;
  const SyncTimings& timings_;
  std::shared_ptr<AuthenticatedConn> auth_;
};

// GCC 12 takes Asio's frame allocation (aligned_alloc in its operator new) and its matching operator
// delete for a mismatched pair in this large coroutine: -Wmismatched-new-delete is a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Awaitable<SessionResult> run_with(SessionArgs args, SessionSeams seams) {
  std::string url;
  try {
    // An address that cannot be normalized ends the session with its error text before anything is
    // dialed.
    url = normalize_server_url(args.identity.server_url);
  } catch (const Error& e) {
    co_return SessionResult{std::string(e.what())};
  }
  FrontShared& front = args.front;
  const SyncTimings& timings = args.timings ? *args.timings : kDefaults;
  // With no deadline carried over, the first Hello round is due at once; one left by an earlier
  // session is kept.
  if (!front.hello_deadline) front.hello_deadline = now();

  rt::Executor executor = co_await asio::this_coro::executor;
  Wire wire(executor);
  // The wire reports through the hub, so it is added as a producer before the dial starts.
  front.hub.add_producer(wire.pull());
  wire.dial(url, args.identity);

  Dialing dialing(args, wire, timings);
  if (std::optional<SessionResult> end = co_await dialing.run()) co_return std::move(*end);
  // The login was made with args.identity and may have taken long, so the identity is checked once
  // more before going online.
  if (identity_rotated(*args.inputs.db, args.identity)) co_return reconnect();

  // Reached only after a login under an identity that still holds; a failed dial leaves the
  // backoff as it was.
  args.backoff = 1;
  front.hello_deadline.reset();
  std::shared_ptr<AuthenticatedConn> auth = dialing.auth();
  // The connection and the nonce are moved out of the object that dialing still shares, so its
  // auth() must not be used after this.
  wire.attach(std::move(auth->conn));
  co_return co_await run_online(args, seams, wire, std::move(auth->nonce));
}
#pragma GCC diagnostic pop

}  // namespace

// Rethrows the stored exception to sort it by type: an Error shows its own text, a SqlError the
// wording that db::shown_storage_text chooses.
SessionResult step_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return SessionResult{std::string(e.what())};
  } catch (const SqlError& e) {
    return SessionResult{db::shown_storage_text(e)};
  }
}

// An absent time leaves until unchanged, and an absent until takes any time given: none and 5 give
// 5, 5 and 3 give 3, 5 and none give 5.
void earliest(std::optional<Instant>& until, std::optional<Instant> at) {
  if (at && (!until || *at < *until)) until = at;
}

std::optional<Instant> patrol_due(SyncShared& shared) {
  if (!shared.engine) return std::nullopt;
  std::optional<Instant> at = shared.dials->patrol_instant();
  if (at == Instant::max()) return std::nullopt;  // fired; the dial planner sets the next one
  return at;
}

std::optional<LinkEvent> lan_event_of(FrontShared& front, HubItem& item) {
  auto* up = std::get_if<HubLinkUp>(&item);
  if (!up) return link_event_of(item);
  // A link-up item without a link carries no event; it records that no more link-ups are to come
  // from that source.
  if (!up->link) {
    front.link_up_open = false;
    return std::nullopt;
  }
  return LinkEvent{LinkEvent::LinkUp{std::move(*up->link)}};
}

bool silent_too_long(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  // Elapsed time is cut down to the unit of the limit: 29.999 s against 30 s counts as 29 and is
  // not yet silent. A limit such as 1500 ms must be compared in milliseconds, as in seconds it
  // would shrink to 1 and trigger half a second early.
  if (limit >= seconds(1) && limit % seconds(1) == milliseconds(0))
    return duration_cast<seconds>(elapsed) >= duration_cast<seconds>(limit);
  return duration_cast<milliseconds>(elapsed) >= limit;
}

// run_with takes its arguments by value, so the coroutine frame holds its own copies after this
// call returns.
rt::Awaitable<SessionResult> run_session(SessionArgs args) { return run_with(args, SessionSeams{}); }

// Each session started by the runner gets a copy of the seams, whose shared pointers lead to the
// same objects.
SessionRunner session_runner(SessionSeams seams) {
  return [seams = std::move(seams)](SessionArgs args) { return run_with(args, seams); };
}

}  // namespace qv::sync::transport::session_loop
