// The relay WebSocket as a logged-in session reads it itself: one message at a time with its kind,
// the instant of the last sign of life (any message or control frame), and an abrupt close.
// Keeps Beast out of the session code.
#pragma once

#include <chrono>
#include <string>

#include "base/rt/fwd.h"
#include "sync/transport/relay_conn.h"

namespace qv::sync::transport {

struct RelayRead {
  enum class Kind { Binary, Text, Ended, Aborted };
  Kind kind = Kind::Binary;
  Bytes bytes;           // Binary and Text
  std::string end_text;  // Ended: "服务器关闭了连接" (Close), "连接断开" (end of stream), "连接错误:{}"
};

// The next data message; pings and pongs only refresh the last sign of life. Aborted: the read was
// cancelled. REQUIRES: no other read in flight.
rt::Awaitable<RelayRead> read_relay_message(RelayConn& conn);
std::chrono::steady_clock::time_point last_seen(const RelayConn& conn);
void mark_seen(RelayConn& conn);
// Closes the socket without a close message; pending operations end. Never fails.
void close_relay_socket(RelayConn& conn) noexcept;

}  // namespace qv::sync::transport
