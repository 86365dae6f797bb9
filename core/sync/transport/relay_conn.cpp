/*
 * Dials a relay over TCP or TLS, upgrades to a WebSocket, and exchanges whole binary messages on
 * it. A dial runs parse_url, then open_stream raced against a timer; a receive is raced against
 * silence(), which watches last_seen. The read loop and the control-frame callback both move
 * last_seen forward, and that is how pings extend a wait. Inside, Asio errors travel as values or
 * are caught, and the outer functions turn them into Error with the user's text. The login at the
 * end builds on these steps and must run them in order, since its signature covers the nonce of
 * the challenge.
 */
#include "sync/transport/relay_conn.h"
#include "base/rt/sleep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "base/error.h"
#include "base/rt/race.h"
#include "sync/transport/nack_text.h"
#include "sync/transport/relay_conn_int.h"
#include "sync/transport/signing.h"

namespace qv::sync::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadMessageMax = 8 * 1024 * 1024;
constexpr size_t kWriteBufferBytes = 64 * 1024;
// A limit given in whole seconds may be near u64's end; a century is as good as forever.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365 * 100);

std::mutex g_anchor_mutex;
std::string g_anchor_file;  // guarded by g_anchor_mutex

// Returns a copy, so the mutex is not held while the file is read from disk.
std::string anchor_file() {
  std::lock_guard lock(g_anchor_mutex);
  return g_anchor_file;
}

// A URL split for its three users: the resolver takes host and port, the certificate check takes
// host, and the upgrade request takes host_header and path.
struct DialTarget {
  bool tls = false;
  std::string host;  // without brackets for an IPv6 literal
  // Never empty after parse_url, which fills in the scheme's default.
  std::string port;
  // The authority as written in the URL, brackets and port included.
  std::string host_header;
  std::string path;
};

// The URL is already normalized ("ws://" or "wss://", ending "/ws"); anything else cannot be dialled.
std::optional<DialTarget> parse_url(std::string_view url) {
  DialTarget t;
  if (url.starts_with("wss://")) {
    t.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const size_t slash = url.find('/');
  // Without a slash the count is npos, so the authority is the whole rest.
  const std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  t.host_header = std::string(authority);
  std::string_view host = authority, port;
  // An IPv6 literal has colons of its own, so the port may only be looked for behind the closing
  // bracket.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      // Only a port may follow the bracket: "[::1]x" is rejected.
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  t.host = std::string(host);
  // Also covers a colon with nothing behind it: "relay:" gets the default port.
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

ssl::context make_tls_context() {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                  ssl::context::no_tlsv1_1);
  ctx.set_verify_mode(ssl::verify_peer);
  ctx.set_default_verify_paths();
  if (const std::string extra = anchor_file(); !extra.empty()) {
    boost::system::error_code ec;
    ctx.load_verify_file(extra, ec);  // a missing test anchor leaves only the system store
  }
  return ctx;
}

// Host name (or IP address) check during the handshake, and SNI for names (never for addresses).
void bind_peer_name(SSL* ssl_handle, const std::string& host) {
  // verify_peer alone checks only the certificate chain. The expected name set here ties the
  // certificate to this host, so this must run before the TLS handshake.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  boost::system::error_code ec;
  // Parsed only to learn whether host is an address literal; the address itself is dropped.
  asio::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl_handle, host.c_str());
  }
}

// Must run before the WebSocket handshake, because the decorator edits the upgrade request. The
// callback keeps a reference to conn, so the Impl must stay at one address while its stream lives;
// RelayConn holds it by pointer, and moving a RelayConn does not move it.
void configure(RelayConn::Impl::Stream& ws, RelayConn::Impl& conn) {
  // Beast would add a User-Agent; the relay gets the bare standard handshake.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws.read_message_max(kReadMessageMax);
  ws.binary(true);
  // Each message goes as one frame, masked through a 64 KiB buffer: Beast's defaults would cut a
  // 256 KiB snapshot chunk into 64 frames of 4 KiB, each a write of its own.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);
  // Beast calls this from within a running read when a ping, pong or close frame arrives. Such
  // frames do not complete the read, so without this silence() would not notice them.
  ws.control_callback([&conn](websocket::frame_type, beast::string_view) { conn.last_seen = Clock::now(); });
}

// Each layer needs the one below it: resolve, connect, TLS if wanted, then the WebSocket upgrade.
// A failure at any step throws system_error, which dial() catches.
rt::Awaitable<void> open_stream(RelayConn::Impl& conn, const DialTarget& target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
  ByteStream& bytes = conn.ws.next_layer();
  co_await bytes.tcp().async_connect(endpoints, asio::use_awaitable);
  // One frame is one message: Nagle's wait would add a delayed-ACK stall to every exchange.
  bytes.tcp().socket().set_option(tcp::no_delay(true));
  if (bytes.is_tls()) {
    bind_peer_name(bytes.tls_handle(), target.host);
    co_await bytes.async_tls_handshake(ssl::stream_base::client, asio::use_awaitable);
  }
  configure(conn.ws, conn);
  co_await conn.ws.async_handshake(target.host_header, target.path, asio::use_awaitable);
}

// The dial steps; an error comes back as its text so that it completes the race with the timer.
rt::Awaitable<std::string> dial(RelayConn::Impl& conn, DialTarget target) {
  // An empty string means success.
  try {
    co_await open_stream(conn, target);
    co_return std::string();
  } catch (const boost::system::system_error& e) {
    co_return e.code().message();
  }
}

// Ends when `limit` has passed since the connection's last sign of life.
rt::Awaitable<void> silence(RelayConn::Impl& conn, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Computed again after each wake-up, because last_seen may have moved meanwhile. With a 10 s
    // limit and a ping at 7 s, the timer wakes at 10 s, finds the new due time of 17 s and sleeps
    // 7 s more. The callback therefore never has to touch the timer.
    const auto due = conn.last_seen + limit;
    if (Clock::now() >= due) co_return;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

rt::Awaitable<std::tuple<boost::system::error_code, size_t>> read_one(RelayConn::Impl& conn) {
  // async_read appends to the buffer, so the previous message has to go first.
  conn.buffer.clear();
  co_return co_await conn.ws.async_read(conn.buffer, asio::as_tuple(asio::use_awaitable));
}

// The ways a server's hang-up shows: a close message, the end of the TCP stream, or a TLS stream
// cut without its closing alert. Other errors are reported with their own text.
bool ended(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

[[noreturn]] void refuse(const ServerMsg::Err& err) { throw Error(nack_text(err.code, err.msg)); }

}  // namespace

void set_extra_trust_anchor_file(std::string pem_path) {
  std::lock_guard lock(g_anchor_mutex);
  g_anchor_file = std::move(pem_path);
}

RelayConn::Impl::Impl(const asio::any_io_executor& ex) : ws(beast::tcp_stream(ex)) {}
// The stream refers to *tls_ctx, so the context must be initialized before ws and outlive it;
// members are initialized in the order of their declaration, not of this list.
RelayConn::Impl::Impl(const asio::any_io_executor& ex, ssl::context ctx)
    : tls_ctx(std::move(ctx)), ws(beast::tcp_stream(ex), *tls_ctx) {}

// Defined here rather than in the header because destroying the unique_ptr needs the complete
// Impl.
RelayConn::RelayConn() = default;
RelayConn::RelayConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayConn::RelayConn(RelayConn&&) noexcept = default;
RelayConn& RelayConn::operator=(RelayConn&&) noexcept = default;
RelayConn::~RelayConn() = default;

bool RelayConn::is_open() const {
  // False for a default-constructed or moved-from connection; impl() makes no such check and must
  // not be called on one.
  return impl_ && impl_->ws.is_open();
}

rt::Awaitable<RelayConn> connect_server(std::string url, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto target = parse_url(url);
  if (!target) throw Error(fmt::format("连不上服务器:{}", "地址无法解析"));
  // On the heap before dialling, since dial() and the control callback hold references to it that
  // must survive the move into RelayConn.
  auto impl = target->tls ? std::make_unique<RelayConn::Impl>(ex, make_tls_context())
                          : std::make_unique<RelayConn::Impl>(ex);
  auto outcome = co_await rt::race(dial(*impl, *target), rt::sleep_for(std::min(limit, kLongestLimit)));
  // Index 1 is the timer, index 0 the dial.
  if (outcome.index() == 1) throw Error(fmt::format("连接服务器超时:{}", url));
  if (const auto& error = std::get<0>(outcome); !error.empty()) throw Error(fmt::format("连不上服务器:{}", error));
  impl->last_seen = Clock::now();
  co_return RelayConn(std::move(impl));
}

rt::Awaitable<ServerMsg> recv_server_msg(RelayConn& conn, std::chrono::milliseconds limit) {
  auto& c = conn.impl();
  limit = std::min(limit, kLongestLimit);
  for (;;) {
    // Restarted before each read, so time the caller spent between two receives does not count as
    // silence.
    c.last_seen = Clock::now();
    auto outcome = co_await rt::race(read_one(c), silence(c, limit));
    if (outcome.index() == 1) throw Error(std::string(kReplyTimeoutText));
    const auto [ec, n] = std::get<0>(outcome);
    if (ended(ec)) throw Error(std::string(kClosedByServerText));
    if (ec) throw Error(fmt::format("连接错误:{}", ec.message()));
    if (!c.ws.got_binary()) continue;  // text: nothing for us
    const auto data = c.buffer.cdata();
    auto msg = decode_server_msg({static_cast<const uint8_t*>(data.data()), data.size()});
    if (!msg) throw Error(std::string(kServerFrameUndecodable));
    co_return std::move(*msg);
  }
}

rt::Awaitable<void> send_binary(RelayConn& conn, std::span<const uint8_t> bytes) {
  // The span is not copied: the caller keeps the bytes alive and unchanged until this completes.
  auto [ec, n] = co_await conn.impl().ws.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec) throw Error(fmt::format("发送失败:{}", ec.message()));
}

rt::Awaitable<void> send_frame(RelayConn& conn, const ClientMsg& frame) {
  // Lives in the coroutine frame, and so outlasts the write that reads from it.
  const Bytes bytes = encode_client_msg(frame);
  co_await send_binary(conn, bytes);
}

rt::Awaitable<void> send_close(RelayConn& conn, std::chrono::milliseconds limit) {
  auto& c = conn.impl();
  // A named local, because a coroutine lambda reaches its captures through the closure object,
  // which must still exist while the coroutine runs.
  auto close = [&]() -> rt::Awaitable<void> {
    co_await c.ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  };
  co_await rt::race(close(), rt::sleep_for(limit));
  // Destroys the Impl and with it the socket, whichever side of the race won; conn is then empty
  // and is_open() returns false.
  conn = RelayConn();
}

rt::Awaitable<Bytes> await_challenge(RelayConn& conn, std::chrono::milliseconds limit) {
  for (;;) {
    ServerMsg msg = co_await recv_server_msg(conn, limit);
    if (auto* challenge = std::get_if<ServerMsg::Challenge>(&msg.kind)) co_return std::move(challenge->nonce);
    if (auto* err = std::get_if<ServerMsg::Err>(&msg.kind)) refuse(*err);
  }
}

namespace session_loop {

rt::Awaitable<AuthenticatedConn> open_authenticated(std::string url, SyncIdentity identity, LoginLimits limits) {
  // Built step by step: GCC 12 mishandles co_await inside a braced initializer.
  AuthenticatedConn out;
  out.conn = co_await connect_server(url, limits.dial);
  out.nonce = co_await await_challenge(out.conn, limits.reply);
  // The nonce is only read here and stays in out, because the caller receives it with the
  // connection.
  const auto input = signing_input_auth(out.nonce, identity.account_id, identity.device_id);
  const Signature sig = sign_with_device_key(identity.device_key, input);
  ClientMsg auth{ClientMsg::Auth{identity.account_id, identity.device_id, Bytes(sig.begin(), sig.end()),
                                 {std::string(kLoginCap)}}};
  co_await send_frame(out.conn, auth);
  // Each turn gets the full reply limit again, so the limit bounds one wait and not the login as a
  // whole.
  for (;;) {
    ServerMsg msg = co_await recv_server_msg(out.conn, limits.reply);
    if (std::holds_alternative<ServerMsg::Authed>(msg.kind)) co_return std::move(out);
    if (auto* err = std::get_if<ServerMsg::Err>(&msg.kind)) refuse(*err);
  }
}

}  // namespace session_loop

}  // namespace qv::sync::transport
