// The op record's two encodings outside the oplog table.
//
// CBOR, between devices: a map of the seven fields in index order, the payload carried as native
// CBOR value by value (not as JSON text). JSON text, for quarantine: one compact object of the
// seven fields in index order. Both readers accept the fields in any order, skip keys that name no
// field, and refuse a field given twice or missing.
//
// Payload numbers keep their form through both: an unsigned integer, a signed (negative) integer
// or a float; a float with an integral value (2.0) stays a float.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oplog/remote_op.h"

namespace qv::cbor {
class Encoder;
class Decoder;
}  // namespace qv::cbor

namespace qv::oplog {

// The record's keys by field index; both writers emit them in this order.
inline constexpr std::array<std::string_view, 7> kRemoteOpFieldNames = {
    "op_id", "hlc", "entity", "entity_id", "kind", "payload", "origin_seq"};

// The field index of a record key, compared exactly; nothing for a key that is ignored.
std::optional<size_t> remote_op_field_index(std::string_view key);

// --- CBOR --------------------------------------------------------------------------------------

// Appends the record's CBOR: A7, then each key and value in index order. Cannot fail.
void serialize_remote_op_cbor(const RemoteOp& op, std::vector<uint8_t>& out);

// Reads one op record: tags skipped, then a map only (definite or indefinite); texts by the text
// rule, origin_seq a signed 64-bit integer, the payload by read_payload_cbor. Throws
// cbor::DecodeError.
RemoteOp decode_remote_op_cbor(cbor::Decoder& d);

// A payload value in native CBOR: null F6, booleans F4/F5, integers as major type 0 or 1, floats
// in the shortest exact width, texts, arrays, and objects with their members in ascending byte
// order of the names. A binary value has no JSON meaning and is a broken invariant.
void write_payload_cbor(cbor::Encoder& e, const nlohmann::json& value);

// Reads a payload value back. Accepts null or undefined (null), false, true, integers from -2^63 to
// 2^64-1 (also as big-number tags 2 and 3 over at most 16 bytes), floats of any width (NaN and the
// infinities read as null), texts of any length, arrays and maps (definite or indefinite, each one
// level of the nesting budget) with definite text keys of at most 4096 bytes; a repeated key keeps
// its later value. Everything else is refused. Throws cbor::DecodeError.
nlohmann::json read_payload_cbor(cbor::Decoder& d);

// --- JSON --------------------------------------------------------------------------------------

// Appends the record's JSON text: no white space, members in index order, the payload as
// json::compact_text, origin_seq in decimal.
void serialize_remote_op_json(const RemoteOp& op, std::string& out);
std::string serialize_remote_op_json(const RemoteOp& op);

// Reads a record from a whole JSON text: an object (keys in any order, unknown keys skipped, every
// field exactly once; null is a present payload) or an array of exactly seven values in index
// order; white space only around it. The texts must be JSON strings, origin_seq an integer in the
// signed 64-bit range. The whole text nests at most json::kMaxNestingDepth levels (the record is
// the first), as the CBOR reader's budget allows. Throws qv::Error with what went wrong.
RemoteOp deserialize_remote_op_json(std::string_view text);

}  // namespace qv::oplog
