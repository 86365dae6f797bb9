/*
 * Converts op records between RemoteOp and two encodings, CBOR and JSON. Both use the same field
 * positions: five text fields, then the payload, then origin_seq. In CBOR the payload goes through
 * a recursive writer and reader that map it to and from a Json value; in JSON it is embedded as
 * compact text. Bad input is refused with an exception, while panic marks states that callers must
 * not produce.
 */
#include "oplog/oplog_codec.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "oplog/cbor.h"
#include "base/error.h"
#include "base/util/json.h"
#include "base/util/json_strict.h"

namespace qv::oplog {

using Json = nlohmann::json;

namespace {

// One nesting limit for op records in either encoding: a payload a peer may send as CBOR can also be
// quarantined and read back as JSON.
static_assert(cbor::Decoder::kDepthBudget == qv::json::kMaxNestingDepth);

constexpr size_t kPayloadField = 5;
constexpr size_t kOriginSeqField = 6;

// Built from the name table, so the index given to the decoding callback is also the one
// text_field expects.
constexpr std::array<cbor::Field, 7> kRemoteOpFields = [] {
  std::array<cbor::Field, 7> fields{};
  for (size_t i = 0; i < fields.size(); ++i) fields[i] = {kRemoteOpFieldNames[i]};
  return fields;
}();

// The five text fields by index (0 to 4); Op is RemoteOp or const RemoteOp.
template <class Op>
auto& text_field(Op& op, size_t index) {
  switch (index) {
    case 0: return op.op_id;
    case 1: return op.hlc;
    case 2: return op.entity;
    case 3: return op.entity_id;
    case 4: return op.kind;
    default: panic("op record: not a text field");
  }
}

[[noreturn]] void refuse_payload(std::string_view found) {
  throw cbor::DecodeError::semantic(fmt::format("invalid type: {}, expected any valid JSON value", found));
}

[[noreturn]] void out_of_range() { throw cbor::DecodeError::semantic("JSON number out of range"); }

Json negative_json(cbor::U128 n) {  // the value -1-n
  // Tested before the cast, while n is still 128 bits wide. The largest n allowed, 2^63 - 1, gives
  // -2^63, the lowest int64_t, so the subtraction below cannot overflow.
  if (n > static_cast<cbor::U128>(std::numeric_limits<int64_t>::max())) out_of_range();
  return Json(-1 - static_cast<int64_t>(n));
}

}  // namespace

std::optional<size_t> remote_op_field_index(std::string_view key) {
  for (size_t i = 0; i < kRemoteOpFieldNames.size(); ++i) {
    if (kRemoteOpFieldNames[i] == key) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// CBOR

void write_payload_cbor(cbor::Encoder& e, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return e.null();
    case Json::value_t::boolean: return e.boolean(value.get<bool>());
    case Json::value_t::number_unsigned: return e.uint(value.get<uint64_t>());
    case Json::value_t::number_integer: return e.int64(value.get<int64_t>());
    case Json::value_t::number_float: return e.float64(value.get<double>());
    case Json::value_t::string: return e.text(value.get_ref<const std::string&>());
    case Json::value_t::array:
      e.array(value.size());
      for (const Json& element : value) write_payload_cbor(e, element);
      return;
    case Json::value_t::object:
      // Objects are name-ordered maps, so members come out in ascending byte order.
      e.map(value.size());
      for (const auto& [name, member] : value.items()) {
        e.text(name);
        write_payload_cbor(e, member);
      }
      return;
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  panic("op payload holds a value that JSON cannot express");
}

// Pulls one head and branches on its major type. Arrays and maps call this function again for each
// item, so on return the decoder stands just after the whole value.
Json read_payload_cbor(cbor::Decoder& d) {
  using cbor::Major;
  const cbor::Head h = d.pull();
  switch (h.major) {
    case Major::Unsigned: return Json(h.argument);
    case Major::Negative: return negative_json(h.argument);
    case Major::Bytes: refuse_payload("byte array");
    case Major::Text: return Json(d.string_value(h));
    case Major::Array: {
      cbor::Decoder::Level level(d);
      Json out = Json::array();
      if (!h.indefinite()) {
        // The declared length comes from the input and may be far larger than the data. An item
        // takes at least one byte, so a head claiming a billion items with 10 bytes left reserves
        // room for at most 10; the second bound limits the memory taken up front. The cap affects
        // only the reservation, as push_back still grows the array.
        const uint64_t cap = std::min<uint64_t>(d.bytes_left(), cbor::Decoder::kListReserveBytes / sizeof(Json));
        out.get_ref<Json::array_t&>().reserve(static_cast<size_t>(std::min(h.argument, cap)));
      }
      uint64_t remaining = h.argument;
      while (d.next_item(h, remaining)) out.push_back(read_payload_cbor(d));
      return out;
    }
    case Major::Map: {
      cbor::Decoder::Level level(d);
      Json out = Json::object();
      uint64_t remaining = h.argument;
      while (d.next_item(h, remaining)) {
        const cbor::Head key = d.pull();
        // Names must be text of definite length within kNameLimit. This is decided from the head
        // alone, before the name is read.
        if (key.major != Major::Text || key.indefinite() || key.argument > cbor::Decoder::kNameLimit)
          d.fail_invalid_type(key, "str");
        // Hands the pulled head back, because read_name reads the key from its head onward.
        d.push(key);
        // The name gets its own string before the value is read, since a nested map calls
        // read_name again.
        std::string name(d.read_name());
        out[std::move(name)] = read_payload_cbor(d);  // a repeated key keeps its later value
      }
      return out;
    }
    case Major::Tag: {
      // Tags 2 and 3 are CBOR's positive and negative bignums. One that fits a 64-bit JSON integer
      // is accepted as a plain number; other tags fall through to the refusal below.
      if (h.argument == 2 || h.argument == 3) {
        if (auto v = d.short_bignum_after(h)) {
          if (!v->negative) {
            if (v->n > std::numeric_limits<uint64_t>::max()) out_of_range();
            return Json(static_cast<uint64_t>(v->n));
          }
          // With the top bit set, -1-n does not fit even a signed 128-bit integer, and this has
          // its own error text. So n = 2^127 reports "integer too large", while n = 2^64 passes on
          // to negative_json and reports "JSON number out of range".
          if (v->n >> 127) throw cbor::DecodeError::semantic("integer too large");
          return negative_json(v->n);
        }
      }
      d.enter();  // the tagged item would be one level down; it is refused either way
      refuse_payload("enum");
    }
    case Major::Simple:
      if (h.is_float()) {
        const double v = h.float_value();
        return std::isfinite(v) ? Json(v) : Json(nullptr);  // JSON has no NaN or infinity
      }
      if (h.is_simple(20)) return Json(false);
      if (h.is_simple(21)) return Json(true);
      // Simple value 23 is CBOR's undefined; JSON has no such value, so it becomes null like 22.
      if (h.is_simple(22) || h.is_simple(23)) return Json(nullptr);
      d.fail_invalid_type(h, h.is_break() ? "non-break" : "known simple value");
  }
  panic("cbor: unknown major type");
}

void serialize_remote_op_cbor(const RemoteOp& op, std::vector<uint8_t>& out) {
  cbor::Encoder e(out);
  // The count goes out before the entries, so the writes below must add up to it: 5 text fields,
  // the payload and origin_seq make 7. A new field needs both a name in the table and a write
  // here.
  e.map(kRemoteOpFieldNames.size());
  for (size_t i = 0; i < kPayloadField; ++i) {
    e.key(kRemoteOpFieldNames[i]);
    e.text(text_field(op, i));
  }
  e.key(kRemoteOpFieldNames[kPayloadField]);
  write_payload_cbor(e, op.payload);
  e.key(kRemoteOpFieldNames[kOriginSeqField]);
  e.int64(op.origin_seq);
}

RemoteOp decode_remote_op_cbor(cbor::Decoder& d) {
  RemoteOp op;
  // Each branch must consume exactly the value of the field it was called for, or the decoder
  // would take the rest of that value for the next key.
  d.read_record(kRemoteOpFields, [&](size_t index) {
    if (index == kPayloadField) {
      op.payload = read_payload_cbor(d);
    } else if (index == kOriginSeqField) {
      op.origin_seq = d.read_i64();
    } else {
      text_field(op, index) = d.read_text();
    }
  });
  return op;
}

// ---------------------------------------------------------------------------------------------
// JSON

void serialize_remote_op_json(const RemoteOp& op, std::string& out) {
  // Assembling the record as text keeps the fields in record order; a Json object would put its
  // members in name order.
  out += '{';
  for (size_t i = 0; i < kPayloadField; ++i) {
    out += fmt::format("\"{}\":", kRemoteOpFieldNames[i]);
    // Going through a Json string adds the quotes and escapes that the text needs.
    out += qv::json::compact_text(Json(text_field(op, i)));
    out += ',';
  }
  out += "\"payload\":";
  out += qv::json::compact_text(op.payload);
  // In the format string, "{}" takes the number and "}}" is the literal brace that closes the
  // record.
  out += fmt::format(",\"origin_seq\":{}}}", op.origin_seq);
}

std::string serialize_remote_op_json(const RemoteOp& op) {
  std::string out;
  serialize_remote_op_json(op, out);
  return out;
}

namespace {

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", qv::json::compact_text(v));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", qv::json::compact_text(v));
    case Json::value_t::string: return fmt::format("string {}", qv::json::compact_text(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Moves the content out of value, so each parsed element can be assigned only once.
void assign_json_field(RemoteOp& op, size_t index, Json& value) {
  if (index == kPayloadField) {
    op.payload = std::move(value);
  } else if (index == kOriginSeqField) {
    // Must be tested before is_number_integer, which is also true for unsigned values. The parser
    // stores non-negative integers as unsigned, so 2^63 arrives here and is refused before the
    // cast could make it negative. A number written as 1.0 is a float and fails the type check
    // below.
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw Error(fmt::format("invalid value: {}, expected i64", describe_json(value)));
      op.origin_seq = static_cast<int64_t>(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
      op.origin_seq = value.get<int64_t>();
    } else {
      throw Error(fmt::format("invalid type: {}, expected i64", describe_json(value)));
    }
  } else {
    if (!value.is_string()) throw Error(fmt::format("invalid type: {}, expected a string", describe_json(value)));
    text_field(op, index) = std::move(value.get_ref<std::string&>());
  }
}

}  // namespace

RemoteOp deserialize_remote_op_json(std::string_view text) {
  // The top-level object's known fields in the order the text gives them; a repeat is refused as
  // soon as its key is read.
  std::vector<size_t> order;
  uint32_t seen = 0;
  // The finished object no longer shows key order or repeats, so both are recorded while parsing.
  // Depth 1 limits this to the record's own keys: a member named "hlc" inside the payload lies
  // deeper and is not counted. Returning true keeps every parsed value.
  Json root = qv::json::parse_with_events(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      // A top-level key that is not a field name is not recorded, so its value is ignored.
      if (auto index = remote_op_field_index(parsed.get_ref<const std::string&>())) {
        // Bit i of seen stands for field i; the shift binds tighter than the &.
        if (seen & 1u << *index) throw Error(fmt::format("duplicate field `{}`", kRemoteOpFieldNames[*index]));
        seen |= 1u << *index;
        order.push_back(*index);
      }
    }
    return true;
  });

  RemoteOp op;
  if (root.is_object()) {
    // Assigning in text order makes the first badly typed field in the text the one reported. Type
    // errors also come before missing fields, which are checked only afterwards, in table order.
    for (size_t index : order) assign_json_field(op, index, root[std::string(kRemoteOpFieldNames[index])]);
    for (size_t i = 0; i < kRemoteOpFieldNames.size(); ++i) {
      if (!(seen & 1u << i)) throw Error(fmt::format("missing field `{}`", kRemoteOpFieldNames[i]));
    }
  } else if (root.is_array()) {
    const size_t n = root.size();
    // The array form assigns by position. Elements are assigned before the length is checked, so a
    // three-element array with a number in second place reports the wrong type, not the length.
    // Stopping at the smaller count keeps both the array and the field index in range.
    for (size_t i = 0; i < std::min(n, kRemoteOpFieldNames.size()); ++i) assign_json_field(op, i, root[i]);
    if (n < kRemoteOpFieldNames.size())
      throw Error(fmt::format("invalid length {}, expected struct RemoteOp with 7 elements", n));
    if (n > kRemoteOpFieldNames.size())
      throw Error(fmt::format("invalid length {}, expected fewer elements in array", n));
  } else {
    throw Error(fmt::format("invalid type: {}, expected struct RemoteOp", describe_json(root)));
  }
  return op;
}

}  // namespace qv::oplog
