#include "sync/pair/account.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "base/error.h"
#include "base/sql.h"
#include "sync/boot/boot_import.h"
#include "sync/pair/pair_code.h"
#include "sync/pair/pair_machine.h"
#include "sync/transport/nack_text.h"
#include "sync/transport/relay_conn.h"
#include "syncconf/config.h"

namespace qv::sync::transport::account {

namespace {

using pair::PairResult;
using pair::PairStep;

// Text that holds a secret (the typed code, the pairing secret): wiped when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

struct Key32Wiped {
  Key32 key{};
  ~Key32Wiped() { sodium_memzero(key.data(), key.size()); }
};

// Everything the connection needs, read before any byte is sent.
struct Prepared {
  std::string url;
  uint64_t slot = 0;
  WipedText secret;
  std::string device_id;
};

void prepare(std::string_view server, WipedText& code, const supervisor::SharedDb& db, Prepared& out) {
  out.url = normalize_server_url(server);
  auto parsed = pair::parse_code(code.text);
  if (auto* error = std::get_if<pair::PairCodeError>(&parsed)) throw Error(pair::code_error_text(*error));
  auto& ok = std::get<pair::ParsedCode>(parsed);
  out.slot = ok.slot;
  // Copied and wiped: a short string's move leaves its characters behind in the source.
  out.secret.text = ok.secret;
  sodium_memzero(ok.secret.data(), ok.secret.size());
  auto conn = db->lock();
  if (load_identity(*conn)) throw Error(std::string(kAlreadyBoundText));
  boot::precheck_joiner(*conn);
  auto device_id = meta_get(*conn, "device_id");
  if (!device_id) throw Error(std::string(kNoDeviceIdText));
  out.device_id = std::move(*device_id);
}

std::optional<std::string> bad_server_text(std::string_view server_url) {
  try {
    normalize_server_url(server_url);
  } catch (const Error& e) {
    return fmt::format(fmt::runtime(kBadGrantServerText), e.what());
  }
  return std::nullopt;
}

// The one dialogue of a join; every ending but success throws its user text.
class JoinDialogue {
 public:
  JoinDialogue(RelayConn& conn, pair::Joiner& joiner, const GrantCheck& check)
      : conn_(conn), joiner_(joiner), check_(check) {}

  // Relays until the machine hands over the grant.
  rt::Awaitable<pair::HeldGrant> relay(std::chrono::milliseconds silence) {
    while (!grant_) {
      ServerMsg msg = co_await recv_server_msg(conn_, silence);
      if (auto* m = std::get_if<ServerMsg::PairMsg>(&msg.kind)) {
        co_await carry_out(joiner_.on_wire(m->blob), true);
      } else if (auto* p = std::get_if<ServerMsg::PairPeer>(&msg.kind)) {
        if (p->event != PairEvent::Joined) throw Error(std::string(kPeerGoneText));
      } else if (auto* e = std::get_if<ServerMsg::Err>(&msg.kind)) {
        throw Error(nack_text(e->code, e->msg));
      }
    }
    co_return std::move(*grant_);
  }

 private:
  // Frames are built before the co_await: GCC 12 mishandles temporaries in a braced initializer there.
  rt::Awaitable<void> send_pair_msg(pair::Bytes blob) {
    const ClientMsg frame{ClientMsg::PairMsg{joiner_.slot(), std::move(blob)}};
    co_await send_frame(conn_, frame);
  }

  // Tells the opener the pairing is over; the ending stands whether or not this gets out.
  rt::Awaitable<void> close_slot() {
    const ClientMsg frame{ClientMsg::PairClose{joiner_.slot()}};
    try {
      co_await send_frame(conn_, frame);
    } catch (const Error&) {
    }
  }

  rt::Awaitable<void> carry_out(PairResult result, bool from_wire) {
    if (result.error) {
      if (from_wire) co_await close_slot();
      throw Error(pair::pair_error_text(*result.error));
    }
    for (auto& step : result.steps) {
      if (auto* send = std::get_if<PairStep::Send>(&step.kind)) {
        co_await send_pair_msg(std::move(send->blob));
      } else if (auto* pending = std::get_if<PairStep::GrantPending>(&step.kind)) {
        co_await ask_grant_check(*pending);
      } else if (auto* granted = std::get_if<PairStep::Granted>(&step.kind)) {
        grant_.emplace(std::move(granted->grant));
      } else {
        throw Error(fmt::format("joiner 不该输出 {}", step));
      }
    }
  }

  // The grant's server address is stored as the space's relay: it is checked by the rules of a
  // typed address before the join task is asked, and before this device is enrolled anywhere.
  rt::Awaitable<void> ask_grant_check(const PairStep::GrantPending& pending) {
    std::optional<std::string> refusal = bad_server_text(pending.server_url);
    if (!refusal) refusal = check_(pending.account_id);
    if (refusal) {
      co_await close_slot();
      co_await send_close(conn_);
      throw Error(std::move(*refusal));
    }
    PairResult approved = joiner_.approve();
    if (approved.error) throw Error(pair::pair_error_text(*approved.error));
    for (auto& step : approved.steps) {
      auto* send = std::get_if<PairStep::Send>(&step.kind);
      if (!send) throw Error(fmt::format("approve 不该输出 {}", step));
      co_await send_pair_msg(std::move(send->blob));
    }
  }

  RelayConn& conn_;
  pair::Joiner& joiner_;
  const GrantCheck& check_;
  std::optional<pair::HeldGrant> grant_;
};

rt::Awaitable<void> join(std::string server, WipedText& code, supervisor::SharedDb db, const GrantCheck& check,
                         JoinerTimings timings) {
  Prepared prep;
  prepare(server, code, db, prep);
  pair::DeviceKey key = pair::gen_device_key();
  pair::Joiner joiner(prep.slot, prep.secret.text, prep.device_id, key.public_key);

  RelayConn conn = co_await connect_server(prep.url, timings.dial);
  const ClientMsg join_frame{ClientMsg::PairJoin{prep.slot}};
  co_await send_frame(conn, join_frame);
  JoinDialogue dialogue(conn, joiner, check);
  pair::HeldGrant held = co_await dialogue.relay(timings.silence);
  const pair::AccountGrant& grant = held.grant;

  if (grant.k_acc.size() != 32) throw Error(std::string(kBadAccountKeyText));
  co_await send_close(conn);

  Key32Wiped k_acc, seed;
  std::copy(grant.k_acc.begin(), grant.k_acc.end(), k_acc.key.begin());
  std::copy(key.seed.data(), key.seed.data() + 32, seed.key.begin());
  auto locked = db->lock();
  store_account(*locked, grant.account_id, k_acc.key, seed.key, grant.server_url, false);
}

}  // namespace

rt::Awaitable<std::optional<std::string>> run_joiner(std::string server, std::string code, supervisor::SharedDb db,
                                                     GrantCheck grant_check, JoinerTimings timings) {
  WipedText typed{std::move(code)};
  std::optional<std::string> failure;
  try {
    co_await join(std::move(server), typed, std::move(db), grant_check, timings);
  } catch (const Error& e) {
    failure = e.what();
  } catch (const SqlError& e) {
    failure = e.what();
  }
  co_return failure;
}

}  // namespace qv::sync::transport::account
