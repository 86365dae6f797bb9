// The device's connection to its relay: dial, one server message at a time under a deadline, one
// client frame at a time, and the challenge-response login every relay session starts with.
//
// These are the only functions that touch the relay's WebSocket. Every failure is a qv::Error whose
// text is ready for the user; none of them retries, logs or touches the sync status.
//
// The connection: a WebSocket over plain TCP for "ws://", over TLS for "wss://" (peer verified
// against the system's trust store plus the process-wide test anchor below, host name or IP address
// checked, SNI for names). The handshake adds no headers of its own (not even a User-Agent), asks for
// no subprotocol and no compression; the server's upgrade answer is dropped. Incoming messages are
// limited to 8 MiB. Every message a device sends is one binary message holding one ClientMsg.
//
// Deadlines are parameters with the protocol's defaults. A deadline bounds the silence between two
// incoming WebSocket messages: a text, ping or pong message restarts it (the WebSocket layer answers
// pings itself), so a server that keeps sending them keeps the wait alive.
//
// Cancellation: every operation may be dropped at any wait (Asio cancellation); a dropped
// open_authenticated closes what it had opened. A connection belongs to one task at a time and
// needs no lock; at most one receive and one send may be in flight on it together.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/rt/fwd.h"
#include "sync/codec/relay_msg.h"
#include "syncconf/config.h"

namespace qv::sync::transport {

inline constexpr std::string_view kLoginCap = "device_roster_v1";
inline constexpr std::chrono::milliseconds kDialLimit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kLoginReplyLimit = std::chrono::seconds(10);

inline constexpr std::string_view kReplyTimeoutText = "等服务器响应超时";
inline constexpr std::string_view kClosedByServerText = "连接被服务器关闭";

// Adds a PEM file of CA certificates that wss:// trusts besides the system store, for every later
// dial in this process (tests point it at their own CA). An empty path removes it. Any thread.
void set_extra_trust_anchor_file(std::string pem_path);

// An open relay connection. Dropping it closes the socket at once (no close message).
class RelayConn {
 public:
  struct Impl;  // relay_conn_int.h: the stream, for the transport code that reads it itself
  RelayConn();
  explicit RelayConn(std::unique_ptr<Impl> impl);
  RelayConn(RelayConn&&) noexcept;
  RelayConn& operator=(RelayConn&&) noexcept;
  ~RelayConn();

  bool is_open() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The login's result: the connection and the Challenge nonce exactly as received; the session keeps
// the nonce, since its device-administration signatures are bound to it.
struct AuthenticatedConn {
  RelayConn conn;
  Bytes nonce;
};

struct LoginLimits {
  std::chrono::milliseconds dial = kDialLimit;
  std::chrono::milliseconds reply = kLoginReplyLimit;  // each awaited message of the login
};

// Opens the WebSocket within `limit`. Throws "连接服务器超时:{url}" when the limit passes first,
// "连不上服务器:{error}" on a resolve, TCP, TLS or upgrade failure (and on a URL it cannot dial).
rt::Awaitable<RelayConn> connect_server(std::string url, std::chrono::milliseconds limit = kDialLimit);

// The next binary message, decoded. Text, ping and pong messages are dropped and restart the wait.
// Throws "等服务器响应超时" (no message within `limit`), "连接被服务器关闭" (close message or end of
// stream), "连接错误:{error}", or the undecodable-frame text. After any failure, the deadline
// included, the connection is not to be used again: a timed-out read is cancelled, which ends the
// WebSocket. REQUIRES: no other receive in flight.
rt::Awaitable<ServerMsg> recv_server_msg(RelayConn& conn, std::chrono::milliseconds limit);

// Encodes the frame and sends it as one binary message, flushed. Throws "发送失败:{error}".
rt::Awaitable<void> send_frame(RelayConn& conn, const ClientMsg& frame);
// The same for bytes already encoded (a frame built once and sent many times, or test bytes).
rt::Awaitable<void> send_binary(RelayConn& conn, std::span<const uint8_t> bytes);

// Sends a WebSocket close message and waits at most `limit` for the server's; the outcome is
// ignored and the connection is closed afterwards.
rt::Awaitable<void> send_close(RelayConn& conn, std::chrono::milliseconds limit = std::chrono::seconds(2));

// Reads until Challenge and returns its nonce; other server messages are dropped, each read getting
// a fresh `limit`. An Err fails with its refusal text (nack_text.h); a read error with its text.
rt::Awaitable<Bytes> await_challenge(RelayConn& conn, std::chrono::milliseconds limit = kLoginReplyLimit);

namespace session_loop {

// Dial, await the challenge, send Auth (caps ["device_roster_v1"]) signed with the identity's
// device key over the authentication input, then read until Authed. Other messages are dropped;
// an Err fails with its refusal text. On every failure the connection is gone; the expanded
// signing key is wiped on every path.
rt::Awaitable<AuthenticatedConn> open_authenticated(std::string url, SyncIdentity identity, LoginLimits limits = {});

}  // namespace session_loop

}  // namespace qv::sync::transport
