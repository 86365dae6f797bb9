// The op vocabulary and the shape check of every received operation.
//
// validate_op_shape is the one place that says which (entity, kind) pairs exist, the form of each
// entity's id, the members of each payload and the values each member accepts. It reads no database
// and keeps no state; the first failing check is the verdict. Vocabulary only grows, so an older
// device answers UnsupportedVocab to a newer peer and heals by upgrading.
//
// Beyond the wire rules this device also refuses, as InvalidOp: an item position that is not a valid
// fractional key (it would later be a neighbour of key_between), and a topic or board column title
// longer than the content limit that every local write keeps; and, before anything else, a stamp
// whose wall part lies beyond the year 9999 (clock::check_received_stamp_wall).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "replay/payload_json.h"
#include "replay/replay.h"
#include "replay/replay_typed_op.h"

namespace qv {
struct RemoteOp;
}

namespace qv::replay {

inline constexpr int64_t kMaxImageSeq = 1'000'000;
inline constexpr int64_t kMaxImageBytes = 33'554'432;

// The verdict: the typed op when the op may be replayed. Throws OpError (UnsupportedVocab or
// InvalidOp) with the text of the first failing check.
TypedOp validate_op_shape(const RemoteOp& op);

// ---- value checks (nothing, or the refusal text) -----------------------------------------------

std::optional<std::string> validate_device_id_value(const nlohmann::json& value);
std::optional<std::string> check_canonical_timestamp(std::string_view label, std::string_view text);
bool is_calendar_date(std::string_view text);
// A built-in column id, or a strict ULID.
bool is_column_id(std::string_view id);
std::optional<std::string> check_column_entity_id(std::string_view id);

}  // namespace qv::replay
