/*
 * Moves relay messages and their records between CBOR and C++ types. The roster and restriction
 * readers work on the caller's decoder and let its errors through, while decode_server_msg owns
 * its decoder and turns them into an empty result.
 */
#include "sync/codec/relay_msg.h"

namespace qv::sync::transport {

std::vector<RosterEntry> roster_entries_visit_seq(cbor::Decoder& d) {
  std::vector<RosterEntry> out;
  codec::read_value(d, out);
  return out;
}

RosterEntry roster_entry_visit_map(cbor::Decoder& d) { return codec::read_record<RosterEntry>(d); }

std::vector<Restriction> restriction_list_visit_seq(cbor::Decoder& d) {
  std::vector<Restriction> out;
  codec::read_value(d, out);
  return out;
}

Bytes encode_client_msg(const ClientMsg& msg) { return codec::encode_enum(msg.kind); }

std::optional<ServerMsg> decode_server_msg(std::span<const uint8_t> frame) {
  try {
    cbor::Decoder d(frame);
    return ServerMsg{codec::read_enum<ServerMsg::Kind>(d, "ServerMsg")};
  } catch (const cbor::DecodeError&) {
    return std::nullopt;  // the reason is dropped: callers only say the frame is undecodable
  }
}

}  // namespace qv::sync::transport
