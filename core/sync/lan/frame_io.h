// Frames on a LAN link's TCP stream: a 4-byte big-endian body length, then the CBOR of one LanWire.
// Failures come back as text (the callers only log, count or end the link). The read checks the
// length (zero, then the phase's bound) before it allocates or reads the body, so a hostile prefix
// costs nothing; a read abandoned half-way leaves the stream inside a frame, and the caller must
// drop the connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/rt/fwd.h"
#include "sync/codec/lan_wire.h"

namespace qv::sync::lan_net {

using lan::LanWire;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, rt::Executor>;

// Empty on success; "局域网帧超上限({n} 字节)" (nothing written) or "写帧:{error}".
rt::Awaitable<std::optional<std::string>> write_frame(Socket& stream, const LanWire& wire);
// A finished frame (prefix included) as the frame builders made it; "写帧:{error}" on failure.
rt::Awaitable<std::optional<std::string>> write_frame_bytes(Socket& stream, std::span<const uint8_t> frame);
// The next frame's value, or "读长度前缀:{error}", "局域网帧无法解码", "局域网帧超上限({n} 字节)",
// "读帧体:{error}". `established` selects the bound: 4096 bytes before the link is up, 1 MiB after.
rt::Awaitable<std::variant<LanWire, std::string>> read_frame(Socket& stream, bool established);
// The checked body of the next frame, undecoded, with read_frame's texts.
rt::Awaitable<std::variant<lan::Bytes, std::string>> read_frame_body(Socket& stream, bool established);
// read_frame within a deadline; past it, "读帧超时" and the stream is left inside a frame (drop it).
rt::Awaitable<std::variant<LanWire, std::string>> read_frame_within(Socket& stream, bool established,
                                                                    std::chrono::milliseconds within);

}  // namespace qv::sync::lan_net
