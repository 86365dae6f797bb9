// Internal to sync/transport: the stream behind a RelayConn, for the session code that reads the
// WebSocket itself once logged in. Includes Beast: keep it out of other headers.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <optional>

#include "sync/transport/byte_stream.h"
#include "sync/transport/relay_conn.h"

namespace qv::sync::transport {

struct RelayConn::Impl {
  using Stream = boost::beast::websocket::stream<ByteStream>;

  explicit Impl(const boost::asio::any_io_executor& ex);
  Impl(const boost::asio::any_io_executor& ex, boost::asio::ssl::context ctx);

  // The TLS context, for "wss://"; declared before the stream, which it outlives.
  std::optional<boost::asio::ssl::context> tls_ctx;
  Stream ws;
  boost::beast::flat_buffer buffer;
  // The last sign of life (a message or a control frame); a read's deadline counts from it.
  std::chrono::steady_clock::time_point last_seen = std::chrono::steady_clock::now();
};

}  // namespace qv::sync::transport
