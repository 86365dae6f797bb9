/*
 * Turns a read on a relay connection's WebSocket into a plain result value: message bytes with
 * their kind, a text saying why the stream ended, or a cancelled mark. Transport errors come back
 * as values, not exceptions. Received messages and mark_seen write the same instant, which
 * last_seen hands to the caller.
 */
#include "sync/transport/relay_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sync/transport/relay_conn_int.h"

namespace qv::sync::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

rt::Awaitable<RelayRead> read_relay_message(RelayConn& conn) {
  RelayConn::Impl& impl = conn.impl();
  // Beast appends to the buffer, so leftovers of the previous message would otherwise precede the
  // new one.
  impl.buffer.clear();
  auto [ec, n] = co_await impl.ws.async_read(impl.buffer, asio::as_tuple(asio::use_awaitable));
  RelayRead read;
  if (ec == asio::error::operation_aborted) {
    read.kind = RelayRead::Kind::Aborted;
  } else if (ec) {
    read.kind = RelayRead::Kind::Ended;
    if (ec == websocket::error::closed) read.end_text = "服务器关闭了连接";
    else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
             ec == asio::error::connection_reset)
      read.end_text = "连接断开";
    else read.end_text = fmt::format("连接错误:{}", ec.message());
  } else {
    impl.last_seen = std::chrono::steady_clock::now();
    read.kind = impl.ws.got_binary() ? RelayRead::Kind::Binary : RelayRead::Kind::Text;
    const auto data = impl.buffer.cdata();
    const auto* p = static_cast<const uint8_t*>(data.data());
    read.bytes.assign(p, p + data.size());
  }
  co_return read;
}

std::chrono::steady_clock::time_point last_seen(const RelayConn& conn) {
  return const_cast<RelayConn&>(conn).impl().last_seen;
}

void mark_seen(RelayConn& conn) { conn.impl().last_seen = std::chrono::steady_clock::now(); }

void close_relay_socket(RelayConn& conn) noexcept {
  if (!conn.is_open()) return;
  boost::system::error_code ec;
  // The overload with an error code does not throw, as noexcept needs; its result is dropped.
  conn.impl().ws.next_layer().tcp().socket().close(ec);
}

}  // namespace qv::sync::transport
