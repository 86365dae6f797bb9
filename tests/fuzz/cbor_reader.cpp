// Fuzzes the CBOR reader with hostile bytes: generic skipping, the payload value reader, the op
// record reader, and an enum/record/list message read through the helpers the peer messages use.
// Whatever decodes must write back and decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "oplog/cbor.h"
#include "oplog/oplog_codec.h"
#include "base/util/json_strict.h"

namespace {

using qv::cbor::Decoder;
using qv::cbor::DecodeError;
using qv::cbor::Field;
using qv::cbor::Presence;

void check(bool ok) {
  if (!ok) std::abort();
}

void payload_round_trip(std::span<const uint8_t> input) {
  Decoder d(input);
  const nlohmann::json value = qv::oplog::read_payload_cbor(d);
  std::vector<uint8_t> out;
  qv::cbor::Encoder e(out);
  qv::oplog::write_payload_cbor(e, value);
  Decoder again(out);
  check(qv::json::strict_equal(qv::oplog::read_payload_cbor(again), value));
  check(again.at_end());
}

void record_round_trip(std::span<const uint8_t> input) {
  Decoder d(input);
  const qv::RemoteOp op = qv::oplog::decode_remote_op_cbor(d);
  std::vector<uint8_t> out;
  qv::oplog::serialize_remote_op_cbor(op, out);
  Decoder again(out);
  const qv::RemoteOp back = qv::oplog::decode_remote_op_cbor(again);
  check(back.op_id == op.op_id && back.hlc == op.hlc && back.kind == op.kind && back.origin_seq == op.origin_seq);
  check(qv::json::strict_equal(back.payload, op.payload));
  // The quarantine form must read back too.
  const qv::RemoteOp from_json = qv::oplog::deserialize_remote_op_json(qv::oplog::serialize_remote_op_json(op));
  check(qv::json::strict_equal(from_json.payload, op.payload) && from_json.entity == op.entity);
}

// enum M { Unit, S { name: text, n: u32, flag: bool, data: bytes, tags: optional defaulted list of
// text, kind: text enum, inner: optional record { x: i64 } } }
void message(std::span<const uint8_t> input) {
  static constexpr std::string_view variants[] = {"Unit", "S"};
  static constexpr std::string_view kinds[] = {"A", "B", "C"};
  static constexpr Field fields[] = {{"name"},
                                     {"n"},
                                     {"flag"},
                                     {"data"},
                                     {"tags", Presence::Defaulted},
                                     {"kind"},
                                     {"inner", Presence::Optional}};
  static constexpr Field inner[] = {{"x"}};
  Decoder d(input);
  d.read_enum(variants, [&](size_t v) {
    if (v == 0) return;
    d.read_variant_body("M", "S", fields, [&](size_t f) {
      switch (f) {
        case 0: d.read_text(); break;
        case 1: d.read_u32(); break;
        case 2: d.read_bool(); break;
        case 3: d.read_bytes(); break;
        case 4:
          if (!d.take_absent()) d.read_list_of<std::string>([&] { return d.read_text(); });
          break;
        case 5: d.read_text_enum(kinds); break;
        case 6:
          if (!d.take_absent()) d.read_record(inner, [&](size_t) { d.read_i64(); });
          break;
      }
    });
  });
  d.at_end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0: {
        Decoder d(input);
        d.skip_value();
        break;
      }
      case 1: payload_round_trip(input); break;
      case 2: record_round_trip(input); break;
      default: message(input); break;
    }
  } catch (const DecodeError&) {
    // Refusing hostile input is the expected outcome.
  }
  return 0;
}
