// The op log: every change to a space's shared data is one row of the append-only oplog table,
// inserted in the same transaction as the change.
//
// Two writers: append records a local operation (stamps it, numbers it, mints its id); append_remote
// stores a received operation exactly as it came. Neither starts a transaction, checks the
// vocabulary of a payload or wakes the sync side: the caller holds the transaction, received
// payloads are shape-checked before they get here, and the database's update hook sees every
// insert. The schema backs the invariants: (origin, origin_seq) and hlc are unique, rows are never
// updated or deleted.
//
// Payload text: json::compact_text, one writer for local and received operations alike, so a
// received payload is stored in the compact, name-ordered form of its value.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fwd.h"

namespace qv {
struct RemoteOp;
}  // namespace qv

namespace qv::oplog {

struct Appended {
  std::string op_id;  // a new ULID
  std::string hlc;    // the stamp's 49-character text
};

// Records one local operation: ticks the clock (which also rewrites "last_hlc"), takes this
// device's next number, mints the op id and inserts the row. The payload is consumed.
// REQUIRES: inside the caller's write transaction on conn, after the caller's own row changes,
// with the space's "db" and "clock" locks held. The numbering is safe because there is one writer
// per space database and the number is taken in the same transaction as the insert.
// Throws the clock's Error, or the SqlError of a failed statement (its what() is SQLite's text, with
// no prefix); the clock has then moved on in memory, which is harmless: the next stamp is greater.
Appended append(const Conn& conn, clock::Clock& clock, std::string_view entity, std::string_view entity_id,
                std::string_view kind, nlohmann::json payload);

// Stores a received operation with its op_id, hlc and origin_seq as they came. Neither ticks nor
// observes the clock (replay observes after applying) and checks neither the stamp nor the number
// (replay parsed the stamp; the engine feeds each origin in number order; the unique index backs it).
// REQUIRES: inside the caller's transaction. Throws the SqlError itself (the caller renders it).
void append_remote(const Conn& conn, const RemoteOp& op);

// The next local number of an origin: its largest origin_seq in the log plus one, 1 for none.
int64_t select_next_origin_seq(const Conn& conn, std::string_view origin);

}  // namespace qv::oplog
