// The opener side of a pairing inside a relay session: the server's four pairing messages
// (PairSlot, PairMsg, PairPeer Joined, Registered) go to the session's PairOpener, and
// on_pair_output carries out what it returns on the relay leg, the event channel and the
// pair-start requester's reply.
//
// The pairing lives in SessionCtx::pending_pair: AwaitingSlot from PairStart until the slot, then
// SlotHeld with the PairOpener (which keeps the secret and wipes it when it goes). Every other end
// of a pairing (a server Err, the peer leaving, a deadline) is fail_pairing's, which drops the
// opener with the context's pairing.
//
// Beyond the bare relay of the machine's steps (pair_opener.h says why): a slot above 999,999,999
// ends the pairing with kSlotOutOfRangeText and PairClose; a PairSlot nobody waits for is closed;
// Registered moves the machine only for the device this pairing registered.
//
// The code goes only to the pair-start requester; nothing here logs it, the secret or a key.
//
// Runs on the session's task only.
#pragma once

#include <optional>
#include <string>

#include "sync/session/pair_opener.h"
#include "sync/session/session_ctx.h"

namespace qv::sync::transport::ctx_impl {

// Carries out the opener's actions in order. A refused plain send returns its text at once (the
// session ends; the pairing stays as it was); best-effort sends are dropped when refused. Once
// the opener is done or failed, pending_pair is none. A code that reaches nobody ends the pairing
// with kCodeUnreceivedText and PairClose.
std::optional<std::string> on_pair_output(SessionCtx& ctx, PairActions actions);

}  // namespace qv::sync::transport::ctx_impl
