#include "relay/src/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include <deque>

#include "base/log.h"
#include "relay/src/server.h"
#include "sync/transport/byte_stream.h"

namespace qv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr auto kCloseHandshake = 10s;
constexpr auto kIdle = 60s;

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

std::string read_failure_text(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) return "";  // the closing handshake is done
  if (ec == websocket::error::message_too_big) return fmt::format("a frame over {} bytes was refused", kMaxClientFrame);
  if (ec == beast::error::timeout) return "timed out";
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated)
    return "the device hung up";
  return ec.message();
}

// One connection, over TCP or TLS: the rules push items, the writer coroutine writes them in order.
// The connection is counted by the admission from its accept to finish(), which always runs: an
// exception anywhere in its coroutines ends this connection alone.
//
// Its queue is bounded (ConnectionLimits): while it is past a bound the reader stops reading (so a
// device that sends to itself and reads nothing is held up by TCP) and the rules hand it no
// envelope; past a bound for the drain timeout, the connection is closed.
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection> {
 public:
  template <class... StreamArgs>
  Connection(Hub& hub, uint64_t conn_id, std::string remote, StreamArgs&&... stream_args)
      : hub_(hub),
        ws_(std::forward<StreamArgs>(stream_args)...),
        wake_(ws_.get_executor()),
        room_(ws_.get_executor()),
        login_deadline_(ws_.get_executor()),
        drain_deadline_(ws_.get_executor()) {
    id = conn_id;
    address = std::move(remote);
    wake_.expires_at(asio::steady_timer::time_point::max());
    room_.expires_at(asio::steady_timer::time_point::max());
  }

  void push(Out out) override {
    if (closed_) return;
    queued_bytes_ += out.queued_size();
    outbox_.push_back(std::move(out));
    wake_.cancel();
    if (!has_room()) watch_drain();
  }

  bool has_room() const override {
    const ConnectionLimits& limits = hub_.options.connections;
    return outbox_.size() < limits.queue_items && queued_bytes_ < limits.queue_bytes;
  }

  void shut_down() override {
    note_reason("the relay is stopping");
    if (writing_) push({Out::Kind::Close});
    else drop_socket();
  }

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    asio::co_spawn(ws_.get_executor(), watch_login(), asio::detached);
    try {
      if (co_await accept()) {
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), write_loop(), asio::detached);
        hub_.rules.on_open(*this);
        co_await read_loop();
      }
    } catch (...) {
      note_failure();
    }
    finish();
  }

 private:
  asio::awaitable<bool> accept() {
    if (ws_.next_layer().is_tls()) {
      auto [ec] = co_await ws_.next_layer().async_tls_handshake(ssl::stream_base::server, asio::as_tuple(use_awaitable));
      hub_.rules.faults().after_await("tls");
      if (ec) {
        note_reason("TLS handshake failed: " + ec.message());
        co_return false;
      }
    }
    if (hub_.rules.faults().withhold_upgrade()) {  // hold the socket, answer nothing
      beast::flat_buffer sink;
      for (;;) {
        sink.clear();
        auto [ec, n] = co_await ws_.next_layer().tcp().async_read_some(sink.prepare(1024),
                                                                       asio::as_tuple(use_awaitable));
        if (ec) co_return false;
      }
    }
    ws_.read_message_max(kMaxClientFrame);
    // A closing handshake gets 10 s; a peer that has sent nothing for half the idle time is pinged
    // (every device's WebSocket layer answers), and one silent for all of it is gone: dead
    // connections must not hold their address's share of the admission.
    ws_.set_option(websocket::stream_base::timeout{kCloseHandshake, kIdle, true});
    // One frame per message: the default cuts a snapshot chunk into 4 KiB frames, one read each.
    ws_.auto_fragment(false);
    ws_.binary(true);
    auto [ec] = co_await ws_.async_accept(asio::as_tuple(use_awaitable));
    hub_.rules.faults().after_await("upgrade");
    if (ec) note_reason("no WebSocket upgrade: " + ec.message());
    co_return !ec;
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      while (!has_room()) {  // hold the sender up until its own queue drains
        if (dropped_) co_return;
        co_await room_.async_wait(asio::as_tuple(use_awaitable));
      }
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(use_awaitable));
      hub_.rules.faults().after_await("read");
      if (ec) {
        if (const std::string text = read_failure_text(ec); !text.empty()) note_reason(text);
        co_return;
      }
      if (!ws_.got_binary()) continue;
      const auto data = buffer.cdata();
      hub_.rules.on_frame(*this, {static_cast<const uint8_t*>(data.data()), data.size()});
      note_login();
    }
  }

  // Closes a connection that has not logged in by the deadline, unless it waits in a pairing slot.
  asio::awaitable<void> watch_login() {
    auto self = this->shared_from_this();
    const auto timeout = hub_.options.connections.login_timeout;
    for (;;) {
      login_deadline_.expires_after(timeout);
      auto [ec] = co_await login_deadline_.async_wait(asio::as_tuple(use_awaitable));
      if (ec || closed_ || counted_login_) co_return;
      if (hub_.rules.waits_in_slot(*this)) continue;
      note_reason("no login within " + duration_text(timeout));
      drop_socket();
      co_return;
    }
  }

  // A queue past its bounds starts the drain deadline. When it passes, the connection is closed if
  // its queue is still above half its bounds, or if it still has something to write and no write
  // finished meanwhile (a peer that stopped reading once the queue went down holds the write in
  // flight for ever); one that is making progress is watched for another period.
  void watch_drain() {
    if (drain_armed_) return;
    drain_armed_ = true;
    writes_at_arm_ = writes_done_;
    const auto timeout = hub_.options.connections.drain_timeout;
    drain_deadline_.expires_after(timeout);
    // The period's number: a deadline that had already passed when it was restarted is no longer it.
    drain_deadline_.async_wait([weak = weak_from_this(), timeout, period = ++drain_periods_](
                                   const boost::system::error_code& ec) {
      const auto self = weak.lock();
      if (ec || !self || self->closed_ || self->drain_periods_ != period) return;
      self->drain_armed_ = false;
      const bool pending = self->write_in_flight_ || !self->outbox_.empty();
      if (self->below_half() && !(pending && self->writes_done_ == self->writes_at_arm_)) {
        if (pending) self->watch_drain();
        return;
      }
      self->note_reason("its queue was not drained within " + duration_text(timeout));
      self->drop_socket();
    });
  }

  bool below_half() const {
    const ConnectionLimits& limits = hub_.options.connections;
    return outbox_.size() <= limits.queue_items / 2 && queued_bytes_ <= limits.queue_bytes / 2;
  }

  void queue_drained() {
    room_.cancel();
    if (!below_half()) return;
    if (drain_armed_) {  // drained: a fresh period, in which the write in flight must finish
      drain_armed_ = false;
      drain_deadline_.cancel();
      watch_drain();
    }
    hub_.rules.on_room(*this);
  }

  // What an exception that ended the connection was, for its log line.
  void note_failure() {
    try {
      throw;
    } catch (const std::exception& e) {
      note_reason(fmt::format("failed: {}", e.what()));
    } catch (...) {
      note_reason("failed: an exception of unknown type");
    }
  }

  void note_login() {
    if (counted_login_ || !logged_in()) return;
    counted_login_ = true;
    hub_.admission.logged_in(id, account.has_value(), std::chrono::steady_clock::now());
    login_deadline_.cancel();
  }

  void note_reason(std::string reason) {
    if (reason_.empty()) reason_ = std::move(reason);
  }

  void finish() {
    if (closed_) return;
    closed_ = true;
    std::vector<ServerMsg::Deliver> unsent;
    for (Out& out : outbox_)
      if (out.envelope) unsent.push_back(std::move(*out.envelope));
    outbox_.clear();
    queued_bytes_ = 0;
    wake_.cancel();
    login_deadline_.cancel();
    drain_deadline_.cancel();
    hub_.rules.on_gone(*this, std::move(unsent));
    hub_.admission.gone(id);
    hub_.live.erase(id);
    log_info(fmt::format("conn {} closed{}", id, reason_.empty() ? "" : ": " + reason_));
    drop_socket();  // also ends a write that a peer which reads nothing holds up
  }

  void drop_socket() {
    dropped_ = true;
    room_.cancel();  // a reader held up by a full queue ends too
    boost::system::error_code ec;
    tcp::socket& socket = ws_.next_layer().tcp().socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    try {
      co_await write_queue();
    } catch (...) {
      note_failure();
      drop_socket();  // the reader then ends the connection
    }
  }

  asio::awaitable<void> write_queue() {
    while (!closed_) {
      if (outbox_.empty()) {
        co_await wake_.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      Out out = std::move(outbox_.front());
      outbox_.pop_front();
      queued_bytes_ -= out.queued_size();
      if (out.envelope) {  // encoded only now: until here it could go back to the mailbox
        out.bytes = encode_server_msg({std::move(*out.envelope)});
        out.envelope.reset();
      }
      if (has_room()) queue_drained();
      boost::system::error_code ec;
      write_in_flight_ = true;
      switch (out.kind) {
        case Out::Kind::Deliver:  // encoded above
        case Out::Kind::Binary:
          ws_.binary(true);
          std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(out.bytes), asio::as_tuple(use_awaitable));
          break;
        case Out::Kind::Text:
          ws_.text(true);
          std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(out.bytes), asio::as_tuple(use_awaitable));
          ws_.binary(true);
          break;
        case Out::Kind::Ping:
          std::tie(ec) = co_await ws_.async_ping(payload(out), asio::as_tuple(use_awaitable));
          break;
        case Out::Kind::Pong:
          std::tie(ec) = co_await ws_.async_pong(payload(out), asio::as_tuple(use_awaitable));
          break;
        case Out::Kind::Close:
          std::tie(ec) = co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
          drop_socket();
          co_return;
        case Out::Kind::Drop:
          drop_socket();
          co_return;
        case Out::Kind::Pause: {
          asio::steady_timer pause(ws_.get_executor(), out.pause);
          co_await pause.async_wait(asio::as_tuple(use_awaitable));
          break;
        }
      }
      write_in_flight_ = false;
      ++writes_done_;
      hub_.rules.faults().after_await("write");
      if (ec) {
        drop_socket();
        co_return;
      }
    }
  }

  static websocket::ping_data payload(const Out& out) {
    return websocket::ping_data(reinterpret_cast<const char*>(out.bytes.data()),
                                std::min<size_t>(out.bytes.size(), 125));
  }

  Hub& hub_;
  websocket::stream<sync::transport::ByteStream> ws_;
  asio::steady_timer wake_;  // cancelled to wake the writer
  asio::steady_timer room_;  // cancelled when the queue has room: wakes a reader held up
  asio::steady_timer login_deadline_;
  asio::steady_timer drain_deadline_;
  std::deque<Out> outbox_;
  size_t queued_bytes_ = 0;  // outbox_'s queued_size() summed
  bool drain_armed_ = false;
  bool write_in_flight_ = false;  // a write is on its way to the socket
  uint64_t writes_done_ = 0;   // writes finished, and their count when the drain deadline was armed
  uint64_t writes_at_arm_ = 0;
  uint64_t drain_periods_ = 0;  // drain periods begun
  bool dropped_ = false;     // the socket is closed
  std::string reason_;          // why it ended, for the log line; the first cause wins
  bool writing_ = false;        // the WebSocket is open and its writer runs
  bool counted_login_ = false;  // the admission counts it as logged in
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<ConnectionBase> start_connection(Hub& hub, uint64_t id, std::string address, tcp::socket socket,
                                                 ssl::context* tls) {
  auto ex = socket.get_executor();
  auto conn = tls ? std::make_shared<Connection>(hub, id, std::move(address), beast::tcp_stream(std::move(socket)), *tls)
                  : std::make_shared<Connection>(hub, id, std::move(address), beast::tcp_stream(std::move(socket)));
  asio::co_spawn(ex, conn->run(), asio::detached);
  return conn;
}

}  // namespace qv::relay
