/*
 * Turns peer messages into CBOR and back through the generic enum codec, delegating each op record
 * to the op log's codec, and maps variant indexes to sealing purposes.
 */
#include "sync/codec/msg.h"

#include "oplog/oplog_codec.h"

namespace qv::sync::codec {

void ValueRule<RemoteOp>::write(cbor::Encoder& e, const RemoteOp& op) { oplog::serialize_remote_op_cbor(op, e.out()); }
void ValueRule<RemoteOp>::read(cbor::Decoder& d, RemoteOp& op) { op = oplog::decode_remote_op_cbor(d); }

}  // namespace qv::sync::codec

namespace qv::sync::engine {

namespace {
constexpr std::string_view kEnumName = "Msg";
}

KeyKind msg_purpose(size_t variant_index) {
  // Follows the order of Msg::Kind: 0 is Ops, 1 and 2 are Hello and Want, 3 to 7 the picture
  // variants. Reordering that list changes purposes without a compile error.
  if (variant_index == 0) return KeyKind::Op;
  if (variant_index <= 2) return KeyKind::Ctl;
  return KeyKind::Blob;
}

void encode_msg(const Msg& msg, std::vector<uint8_t>& out) {
  cbor::Encoder e(out);
  codec::write_enum(e, msg.kind);
}

Msg decode_msg_body(cbor::Decoder& d, size_t variant_index) {
  return Msg{codec::Variants<Msg::Kind>::read_body_of(d, kEnumName, variant_index)};
}

Msg decode_msg(std::span<const uint8_t> plaintext) {
  cbor::Decoder d(plaintext);
  // Filled by the callback; the dereference below relies on read_enum either running it or
  // throwing.
  std::optional<Msg> out;
  d.read_enum(codec::Variants<Msg::Kind>::kNames, [&](size_t index) { out = decode_msg_body(d, index); });
  return std::move(*out);
}

std::vector<RemoteOp> decode_remote_op(cbor::Decoder& d) {
  std::vector<RemoteOp> ops;
  codec::read_value(d, ops);
  return ops;
}

}  // namespace qv::sync::engine
