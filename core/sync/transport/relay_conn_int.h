// Internal to sync/transport: the stream behind a RelayConn, for the session code that reads the
// WebSocket itself once logged in. Includes Beast: keep it out of other headers.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <optional>

#include "sync/transport/relay_conn.h"

namespace qv::sync::transport {

struct RelayConn::Impl {
  using PlainStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using TlsStream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

  explicit Impl(const boost::asio::any_io_executor& ex);
  Impl(const boost::asio::any_io_executor& ex, boost::asio::ssl::context ctx);

  // Exactly one of the two streams is present; the TLS context outlives its stream.
  std::optional<boost::asio::ssl::context> tls_ctx;
  std::optional<PlainStream> plain;
  std::optional<TlsStream> tls;
  boost::beast::flat_buffer buffer;
  // The last sign of life (a message or a control frame); a read's deadline counts from it.
  std::chrono::steady_clock::time_point last_seen = std::chrono::steady_clock::now();

  // Calls f with whichever stream is present.
  template <class F>
  decltype(auto) with_stream(F&& f) {
    if (plain) return f(*plain);
    return f(*tls);
  }
};

}  // namespace qv::sync::transport
