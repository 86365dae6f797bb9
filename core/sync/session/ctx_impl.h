// The session's reactions to the server (on_server_msg), its start-up (commit_bootstrap), the
// delivery of engine outputs from inside the session (drive_deck) and the end of an opener pairing
// (fail_pairing).
//
// Seams, filled by the pairing and snapshot code: the pairing messages (PairSlot, PairMsg,
// PairPeer, Registered) each go to one function of pairing_seam, the snapshot messages inside
// Deliver and the snapshot request steps to boot_seam. Until they are filled, pairing messages are
// dropped (Registered and PairPeer Joined still report progress) and no snapshot is requested.
//
// Every function runs on the session's task; "db" then "clock" are taken only inside single steps
// and never across a delivery.
#pragma once

#include <optional>
#include <string>

#include "sync/codec/boot_msg.h"
#include "sync/session/session_ctx.h"

namespace qv::sync::transport::ctx_impl {

inline constexpr std::string_view kNoEngineAfterCommitText = "引导已提交但引擎未装配(bootstrapped_at 缺席?)";

// One server message; nothing, or the text that ends the session.
std::optional<std::string> on_server_msg(SessionCtx& ctx, ServerMsg msg);

// Assembles (or keeps) the engine, restarts it for this session, starts the LAN side, brings the
// status "online" and sends the first frames; the first failure's text in step order.
std::optional<std::string> commit_bootstrap(SessionCtx& ctx);
// Hands the outputs to the deck with the session's relay leg; its failure text.
std::optional<std::string> drive_deck(engine::EngineOutputs outputs, SessionCtx& ctx);
// Takes pending_pair out: the requester (if any) gets text, PairClose for a held slot when asked,
// then the "sync-pair" event "failed". Never fails.
void fail_pairing(SessionCtx& ctx, std::string text, bool send_close);

// Seams of the snapshot transfer (boot_seam): the next candidate asked, the current request given
// up, the served snapshot dropped, a snapshot message from a peer.
std::optional<std::string> send_boot_msg(SessionCtx& ctx);
void discard_boot_file(SessionCtx& ctx);
void discard_boot_sender(SessionCtx& ctx) noexcept;
std::optional<std::string> on_boot_msg(SessionCtx& ctx, const std::string& from, boot::BootMsg msg);

// Seams of the opener pairing (pairing_seam): one per pairing message.
namespace pairing_seam {
std::optional<std::string> on_pair_slot(SessionCtx& ctx, uint64_t slot);
std::optional<std::string> on_pair_msg(SessionCtx& ctx, uint64_t slot, Bytes blob);
std::optional<std::string> on_peer_joined(SessionCtx& ctx);
std::optional<std::string> on_registered(SessionCtx& ctx, const std::string& device);
}  // namespace pairing_seam

}  // namespace qv::sync::transport::ctx_impl
