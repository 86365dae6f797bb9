// The relay leg's envelopes: each ClientMsg::Send gets the next number of the session's ledger
// (the first of a session is 1) and its record is entered under that number before the frame
// goes out, so the server's Ack or Nack always finds it (receipts.h settles it).
//
// The ledger (deck::RelayLedger) lives in the session context and dies with it: a new session
// numbers from 1 again, and receipts of an old session are never matched.
#pragma once

#include <span>
#include <string>

#include "sync/deck/deck.h"

namespace qv::sync::transport::deck {

inline constexpr std::string_view kEnvelopeNumbersUsedUp = "内部错:中转信封编号耗尽";

// Numbers the sealed blob, enters record and recipient (none for "*") in the ledger and hands
// ClientMsg::Send {n, to, Direct or Mail, blob} to the relay sink. Without a relay leg: the text
// above, nothing entered, the counter unchanged. A refused hand-over keeps the entry (the session
// ends on it).
Outcome send_relay_envelope(EnvelopeRecord record, Deck& deck, const std::string& to, Bytes blob, bool direct);

}  // namespace qv::sync::transport::deck
