// The test relay server's side of the relay frame codec: it reads what devices write and writes what
// devices read, with the same message types and the same value rules as the device.
//
// decode_client_msg reads by the device's lenient rules (so robustness tests can send the server
// array forms, byte-string keys or indefinite lengths too), except that a frame holds the message
// and nothing after it (surplus elements of an array-form body included); encode_server_msg writes by the
// device's conventions: unit variants (Authed, Pong) as the bare name, struct variants as
// {name: {fields in declaration order}}, optional values as null. Raw frames for fault injection
// bypass this codec.
#pragma once

#include <optional>
#include <span>

#include "sync/codec/relay_msg.h"

namespace qv::relay {

using sync::codec::Bytes;
using sync::transport::ClientMsg;
using sync::transport::ServerMsg;

// The client message a received binary message holds, or nothing when undecodable or when bytes
// follow the message.
std::optional<ClientMsg> decode_client_msg(std::span<const uint8_t> frame);

// The frame of one server message. Cannot fail.
Bytes encode_server_msg(const ServerMsg& msg);

}  // namespace qv::relay
