// A pairing through the test relay: the opener is a logged-in test device whose session the test
// plays with PairOpener (reading the relay itself), the joiner is run_joiner on a fresh space
// database, in a thread of its own so that the test can cancel it at any wait.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "../engine/serve_fixture.h"
#include "base/platform/protect.h"
#include "sync/pair/account.h"
#include "sync/pair/pair_code.h"
#include "sync/session/pair_opener.h"
#include "sync/transport/nack_text.h"
#include "syncconf/config.h"
#include "util/relay_peer.h"

namespace qv::test {

inline const std::string kPairAccount = device(1000);  // ULID-shaped like every id here
inline const std::string kOpenerDevice = device(7);

// The opener's session as far as pairing goes: reads the relay, feeds the machine, carries out
// its actions, and records what a session would report.
class OpenerSide {
 public:
  OpenerSide(RelayProcess& relay, sync::transport::Key32 k_acc, std::string server_url,
             sync::transport::PairOpenerTimings timings = {})
      : relay_(relay), peer_(make_device(kPairAccount, kOpenerDevice)), k_acc_(k_acc),
        server_url_(std::move(server_url)), timings_(timings) {
    seed_account(relay, {peer_.device()});
    login();
  }

  // A fresh session: a new login and a new machine.
  void login() {
    peer_.login(relay_);
    auto id = peer_.device().identity(server_url_);
    id.k_acc = k_acc_;
    opener_.emplace(std::move(id), timings_);
    code.reset();
    answer_failure.reset();
    session_end.reset();
  }

  // PairStart: PairOpen, then messages until the code (or a failure) is there.
  std::optional<std::string> open() {
    code.reset();
    answer_failure.reset();
    peer_.send({sync::transport::ClientMsg::PairOpen{}});
    opener_->start(sync::pair::gen_secret(), std::chrono::steady_clock::now());
    while (!code && !answer_failure && opener_->phase() != Phase::None) next();
    return code;
  }

  // Handles server messages until `done` holds, the pairing is over or the session ended.
  template <class Pred>
  void run_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    while (!done() && opener_->phase() != Phase::None && !session_end) next(limit);
  }
  void run(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    run_until([] { return false; }, limit);
  }
  // Handles everything the relay already sent, up to the Pong of a Ping.
  void drain() {
    peer_.send({sync::transport::ClientMsg::Ping{}});
    for (;;) {
      auto msg = read(std::chrono::seconds(5));
      if (!msg || std::holds_alternative<sync::transport::ServerMsg::Pong>(msg->kind)) return;
      handle(std::move(*msg));
    }
  }
  void next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto msg = read(limit);
    if (!msg) return;
    if (std::holds_alternative<sync::transport::ServerMsg::PairMsg>(msg->kind) && ++pair_msgs_seen == hold_at) {
      held = std::move(msg);  // kept unhandled: the joiner waits for the answer
      return;
    }
    handle(std::move(*msg));
  }
  // Reads until the hold_at-th PairMsg (or the first PairPeer when hold_peer) is there, unhandled.
  void run_to_hold(bool hold_peer = false) {
    while (!held && !session_end) {
      auto msg = read(std::chrono::seconds(5));
      if (!msg) return;
      if (hold_peer && std::holds_alternative<sync::transport::ServerMsg::PairPeer>(msg->kind)) {
        held = std::move(msg);
        return;
      }
      if (std::holds_alternative<sync::transport::ServerMsg::PairMsg>(msg->kind) && ++pair_msgs_seen == hold_at) {
        held = std::move(msg);
        return;
      }
      handle(std::move(*msg));
    }
  }
  int hold_at = 0;
  int pair_msgs_seen = 0;
  std::optional<sync::transport::ServerMsg> held;
  std::vector<sync::transport::PairEvent> peer_events;

  void execute(sync::transport::PairActions actions) {
    using A = sync::transport::PairAction;
    for (auto& a : actions) {
      if (auto* s = std::get_if<A::Send>(&a.kind)) {
        if (std::holds_alternative<sync::transport::ClientMsg::PairClose>(s->frame.kind)) ++closes_sent;
        try {
          peer_.send(s->frame);
        } catch (const Error& e) {
          if (!s->best_effort) {
            session_end = e.what();
            return;
          }
        }
      } else if (auto* r = std::get_if<A::Report>(&a.kind)) {
        events.push_back(r->event);
      } else if (auto* c = std::get_if<A::AnswerCode>(&a.kind)) {
        code = c->code;
      } else if (auto* f = std::get_if<A::AnswerFailure>(&a.kind)) {
        answer_failure = f->text;
      } else if (auto* e = std::get_if<A::EndSession>(&a.kind)) {
        session_end = e->text;
        return;
      }
    }
  }

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.phase);
    return out;
  }
  std::string last_detail() const { return events.empty() ? "" : events.back().detail; }

  sync::transport::PairOpener& opener() { return *opener_; }
  RelayPeer& peer() { return peer_; }

  std::optional<std::string> code, answer_failure, session_end;
  std::vector<sync::SyncEvent::Pair> events;
  int closes_sent = 0;

 private:
  using Phase = sync::transport::PairOpener::Phase;

  std::optional<sync::transport::ServerMsg> read(std::chrono::milliseconds limit) {
    try {
      return peer_.next(limit);
    } catch (const Error& e) {
      session_end = e.what();
      return std::nullopt;
    }
  }

  void handle(sync::transport::ServerMsg msg) {
    using S = sync::transport::ServerMsg;
    auto& o = *opener_;
    if (auto* slot = std::get_if<S::PairSlot>(&msg.kind)) {
      execute(o.on_slot(slot->slot, std::chrono::steady_clock::now()));
    } else if (auto* pm = std::get_if<S::PairMsg>(&msg.kind)) {
      execute(o.on_pair_msg(*pm));
    } else if (auto* peer = std::get_if<S::PairPeer>(&msg.kind)) {
      peer_events.push_back(peer->event);
      execute(o.on_pair_peer(peer->event));
    } else if (auto* reg = std::get_if<S::Registered>(&msg.kind)) {
      execute(o.on_registered(reg->device));
    } else if (auto* err = std::get_if<S::Err>(&msg.kind)) {
      errors.push_back(err->code);
      if (sync::transport::err_ends_pairing(err->code))
        execute(o.fail(sync::transport::nack_text(err->code, err->msg), sync::transport::err_closes_slot(err->code)));
    }
  }

 public:
  std::vector<std::string> errors;

 private:
  RelayProcess& relay_;
  RelayPeer peer_;
  sync::transport::Key32 k_acc_;
  std::string server_url_;
  sync::transport::PairOpenerTimings timings_;
  std::optional<sync::transport::PairOpener> opener_;
};

// run_joiner on its own thread and io_context; cancel() drops it at whatever it waits for.
class JoinerRun {
 public:
  using Outcome = std::optional<std::optional<std::string>>;  // none: cancelled (or threw)

  JoinerRun(std::string server, std::string code, sync::supervisor::SharedDb db, sync::transport::account::GrantCheck check = {},
            sync::transport::account::JoinerTimings timings = {}) {
    if (!check) check = [](std::string_view) { return std::optional<std::string>(); };
    auto done = std::make_shared<std::promise<Outcome>>();
    outcome_ = done->get_future();
    thread_ = std::thread([this, server = std::move(server), code = std::move(code), db = std::move(db),
                           check = std::move(check), timings, done]() mutable {
      boost::asio::co_spawn(
          io_, sync::transport::account::run_joiner(std::move(server), std::move(code), std::move(db), check, timings),
          boost::asio::bind_cancellation_slot(cancel_.slot(), [done](std::exception_ptr e, std::optional<std::string> r) {
            done->set_value(e ? Outcome() : Outcome(std::move(r)));
          }));
      io_.run();
    });
  }
  ~JoinerRun() {
    if (thread_.joinable()) {
      cancel();
      thread_.join();
    }
  }

  void cancel() {
    boost::asio::post(io_, [this] { cancel_.emit(boost::asio::cancellation_type::all); });
  }
  // The outcome, waiting at most `limit`; fails the test when it takes longer.
  Outcome outcome(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (outcome_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "run_joiner did not end";
      return std::nullopt;
    }
    thread_.join();
    return outcome_.get();
  }
  // The text run_joiner returned ("" on success).
  std::string text(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto o = outcome(limit);
    if (!o) {
      ADD_FAILURE() << "run_joiner was cancelled";
      return "<cancelled>";
    }
    return o->value_or("");
  }

 private:
  boost::asio::io_context io_;
  boost::asio::cancellation_signal cancel_;
  std::future<Outcome> outcome_;
  std::thread thread_;
};

// Every sync_meta row, for "nothing changed" checks.
inline std::vector<std::pair<std::string, std::string>> meta_rows(const Conn& conn) {
  std::vector<std::pair<std::string, std::string>> rows;
  Stmt stmt(conn, "SELECT key, value FROM sync_meta ORDER BY key");
  while (stmt.step()) rows.emplace_back(stmt.row().text(0), stmt.row().text(1));
  return rows;
}

}  // namespace qv::test
