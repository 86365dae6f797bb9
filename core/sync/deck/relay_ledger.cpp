/*
 * Gives a sealed blob the session's next number, books it as waiting, then returns whatever the
 * sink reports.
 */
#include "sync/deck/relay_ledger.h"

namespace qv::sync::transport::deck {

Outcome send_relay_envelope(EnvelopeRecord record, Deck& deck, const std::string& to, Bytes blob, bool direct) {
  if (!deck.relay) return std::string(kNoRelayLeg);
  RelayLedger& ledger = deck.relay->ledger;
  // Tested before the increment, since one more would wrap the counter to 0 and start repeating
  // numbers.
  if (ledger.n == UINT64_MAX) return std::string(kEnvelopeNumbersUsedUp);
  const uint64_t n = ++ledger.n;
  ledger.waiting.emplace(n, LedgerEntry{record, to == "*" ? std::nullopt : std::optional<std::string>(to)});
  return deck.relay->sink.send_frame(
      ClientMsg{ClientMsg::Send{n, to, direct ? Lane::Direct : Lane::Mail, std::move(blob)}});
}

}  // namespace qv::sync::transport::deck
