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
#include "relay/src/failure_text.h"
#include "relay/src/frame_limits.h"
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
// A message is written in pieces of this size: each piece written counts as progress of the
// queue, so a slow reader is told apart from one that reads nothing whatever the message's size.
constexpr size_t kWritePiece = 64 * 1024;
// A read buffer larger than this after a frame is given back: one large frame must not keep its
// size for the connection's life.
constexpr size_t kKeptReadBuffer = 64 * 1024;
// The connection's own answers and notices (receipts, Pong, Err, Peer, Roster...) may go this far
// past the queue's bounds: its reader is held while the queue is past them, so only a connection
// that reads nothing while others' notices pile up gets there, and it is closed.
constexpr size_t kAnswerItems = 256;
constexpr size_t kAnswerBytes = 256 * 1024;

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

std::string read_failure_text(const boost::system::error_code& ec, size_t frame_limit) {
  if (ec == websocket::error::closed) return "";  // the closing handshake is done
  if (ec == websocket::error::message_too_big) return fmt::format("a frame over {} bytes was refused", frame_limit);
  if (ec == beast::error::timeout) return "timed out";
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated)
    return "the device hung up";
  return ec.message();
}

// One connection, over TCP or TLS: the rules push items, the writer coroutine writes them in order.
// The connection is counted by the admission from its accept to finish(), which always runs: an
// exception anywhere in its coroutines or handlers ends this connection alone.
//
// Its queue is bounded at the queue (ConnectionLimits): an envelope or a relayed pairing message
// that does not fit is refused to the rules, which answer busy; while the queue is past a bound the
// reader stops reading (so a device that sends to itself and reads nothing is held up by TCP).
// While anything is queued, a whole drain period in which nothing of it was written closes the
// connection. What it holds is counted in the hub's memory budget.
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection> {
 public:
  template <class... StreamArgs>
  Connection(Hub& hub, uint64_t conn_id, tcp::endpoint peer, std::string remote, StreamArgs&&... stream_args)
      : hub_(hub),
        peer_(std::move(peer)),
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

  bool fits(const Out& out) const override {
    if (out.kind == Out::Kind::Close || out.kind == Out::Kind::Drop) return true;
    const ConnectionLimits& limits = hub_.options.connections;
    const size_t size = out.queued_size();
    if (out.bulk() && !hub_.budget.fits_envelope(size)) return false;
    if (outbox_.empty()) return true;  // one item always fits an empty queue, so that it moves
    const size_t items = out.bulk() ? limits.queue_items : limits.queue_items + kAnswerItems;
    const size_t bytes = out.bulk() ? limits.queue_bytes : limits.queue_bytes + kAnswerBytes;
    return outbox_.size() < items && queued_bytes_ + size <= bytes;
  }

  bool push(Out out) override {
    if (closed_) return false;
    if (!fits(out)) {
      if (!out.bulk()) {  // its own answers past their headroom: it reads none of them
        note_reason("its queue overflowed");
        drop_socket();
      }
      return false;
    }
    const size_t size = out.queued_size();
    queued_bytes_ += size;
    hub_.budget.take(size);
    outbox_.push_back(std::move(out));
    wake_.cancel();
    watch_drain();
    return true;
  }

  bool has_room() const override {
    const ConnectionLimits& limits = hub_.options.connections;
    return outbox_.size() < limits.queue_items && queued_bytes_ < limits.queue_bytes;
  }

  void shut_down() override {
    note_reason("the relay is stopping");
    if (writing_) (void)push({Out::Kind::Close});
    else drop_socket();
  }

  void budget_freed() override { room_.cancel(); }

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
    // A closing handshake gets 10 s; a peer that has sent nothing for half the idle time is pinged
    // (every device's WebSocket layer answers), and one silent for all of it is gone: dead
    // connections must not hold their address's share of the admission.
    ws_.set_option(websocket::stream_base::timeout{kCloseHandshake, kIdle, true});
    // One frame per message, or per kWritePiece of one: the default cuts a snapshot chunk into
    // 4 KiB frames, one read each.
    ws_.auto_fragment(false);
    ws_.binary(true);
    auto [ec] = co_await ws_.async_accept(asio::as_tuple(use_awaitable));
    hub_.rules.faults().after_await("upgrade");
    if (ec) note_reason("no WebSocket upgrade: " + ec.message());
    co_return !ec;
  }

  // Until the connection has logged in, a frame is at most what a login or a joiner's pairing
  // message needs; a larger one is refused from its header.
  size_t frame_limit() const { return logged_in() ? kMaxClientFrame : kMaxLoginFrame; }

  // Whether the reader may read the next frame: its queue has room, and the memory budget holds
  // what the frame may need (a connection not logged in waits while it does not).
  bool may_read() {
    if (!has_room()) return false;
    if (hub_.budget.fits_read(logged_in() ? 0 : kMaxLoginFrame)) return true;
    hub_.wait_for_budget(id);
    return false;
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      while (!may_read()) {  // held up until its own queue drains or the budget has room
        if (dropped_) co_return;
        co_await room_.async_wait(asio::as_tuple(use_awaitable));
      }
      if (dropped_) co_return;
      const size_t limit = frame_limit();
      ws_.read_message_max(limit);
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(use_awaitable));
      hub_.rules.faults().after_await("read");
      if (ec) {
        if (const std::string text = read_failure_text(ec, limit); !text.empty()) note_reason(text);
        co_return;
      }
      if (ws_.got_binary()) {
        const auto data = buffer.cdata();
        hub_.rules.on_frame(*this, {static_cast<const uint8_t*>(data.data()), data.size()});
        note_login();
      }
      buffer.clear();
      if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
      count_buffer(buffer.capacity());
    }
  }

  // Keeps the budget's count of this connection's read buffer at `capacity`: what it keeps between
  // frames. A frame being handled is not counted: its envelope, a copy, is.
  void count_buffer(size_t capacity) {
    if (capacity > buffer_counted_) hub_.budget.take(capacity - buffer_counted_);
    else hub_.budget.give(buffer_counted_ - capacity);
    buffer_counted_ = capacity;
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

  bool pending() const { return write_in_flight_ || !outbox_.empty(); }

  // While anything is queued a drain period runs. When it ends, the connection is closed if
  // something is still queued and nothing of its queue was written during the period, whether
  // the queue is full or not: a slow reader makes progress and stays, one that reads nothing goes.
  void watch_drain() {
    if (drain_armed_) return;
    drain_armed_ = true;
    progress_at_arm_ = progress_;
    const auto timeout = hub_.options.connections.drain_timeout;
    drain_deadline_.expires_after(timeout);
    drain_deadline_.async_wait([weak = weak_from_this(), timeout](const boost::system::error_code& ec) {
      const auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      try {
        self->hub_.rules.faults().after_await("drain");
        self->drain_period_ended(timeout);
      } catch (...) {
        self->note_failure();
        self->drop_socket();
      }
    });
  }

  void drain_period_ended(std::chrono::milliseconds timeout) {
    drain_armed_ = false;
    if (!pending()) return;
    if (pausing_ || progress_ != progress_at_arm_) return watch_drain();
    note_reason("nothing of its queue was written within " + duration_text(timeout));
    drop_socket();
  }

  // What an exception that ended the connection was, for its log line.
  void note_failure() {
    failed_ = true;
    note_reason("failed: " + caught_failure_text());
  }

  void note_login() {
    if (counted_login_ || !logged_in()) return;
    counted_login_ = true;
    hub_.admission.logged_in(id, account.has_value(), std::chrono::steady_clock::now());
    login_deadline_.cancel();
    log_info(fmt::format("conn {} from {} port {}", id, address, peer_.port()));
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
    hub_.budget.give(queued_bytes_ + buffer_counted_);
    queued_bytes_ = buffer_counted_ = 0;
    wake_.cancel();
    login_deadline_.cancel();
    drain_deadline_.cancel();
    hub_.rules.on_gone(*this, std::move(unsent));
    hub_.admission.gone(id);
    hub_.live.erase(id);
    log_closed();
    drop_socket();  // also ends a write that a peer which reads nothing holds up
  }

  // A connection that logged in, or failed, has its own line; the others, which an open network
  // brings by the thousand, one line per address and interval.
  void log_closed() {
    const std::string why = reason_.empty() ? "" : ": " + reason_;
    if (counted_login_ || failed_) return log_info(fmt::format("conn {} closed{}", id, why));
    const auto unlogged = hub_.unlogged_lines.due(address_key(address), std::chrono::steady_clock::now());
    if (!unlogged) return;
    std::string line = fmt::format("conn {} from {} closed{} (not logged in", id, address, why);
    line += *unlogged > 0 ? fmt::format("; {} more from this address since the last line)", *unlogged) : ")";
    log_info(line);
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

  // Writes a message in pieces, each one progress of the queue.
  asio::awaitable<boost::system::error_code> write_message(const Bytes& bytes) {
    size_t at = 0;
    do {
      const size_t piece = std::min(kWritePiece, bytes.size() - at);
      const bool last = at + piece == bytes.size();
      auto [ec, n] = co_await ws_.async_write_some(last, asio::buffer(bytes.data() + at, piece),
                                                   asio::as_tuple(use_awaitable));
      if (ec) co_return ec;
      at += piece;
      ++progress_;
    } while (at < bytes.size());
    co_return boost::system::error_code{};
  }

  asio::awaitable<void> write_queue() {
    while (!closed_) {
      if (outbox_.empty()) {
        co_await wake_.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      Out out = std::move(outbox_.front());
      outbox_.pop_front();
      const size_t size = out.queued_size();
      queued_bytes_ -= size;
      hub_.budget.give(size);
      if (out.envelope) {  // encoded only now: until here it could go back to the mailbox
        out.bytes = encode_server_msg({std::move(*out.envelope)});
        out.envelope.reset();
      }
      if (has_room()) queue_has_room();
      boost::system::error_code ec;
      write_in_flight_ = true;
      switch (out.kind) {
        case Out::Kind::Deliver:  // encoded above
        case Out::Kind::Binary:
          ws_.binary(true);
          ec = co_await write_message(out.bytes);
          break;
        case Out::Kind::Text:
          ws_.text(true);
          ec = co_await write_message(out.bytes);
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
          pausing_ = true;
          co_await pause.async_wait(asio::as_tuple(use_awaitable));
          pausing_ = false;
          break;
        }
      }
      write_in_flight_ = false;
      ++progress_;
      hub_.rules.faults().after_await("write");
      if (ec) {
        drop_socket();
        co_return;
      }
    }
  }

  // The queue is below its bounds again: a reader held up reads on, waiting mail goes out.
  void queue_has_room() {
    room_.cancel();
    hub_.rules.on_room(*this);
  }

  static websocket::ping_data payload(const Out& out) {
    return websocket::ping_data(reinterpret_cast<const char*>(out.bytes.data()),
                                std::min<size_t>(out.bytes.size(), 125));
  }

  Hub& hub_;
  const tcp::endpoint peer_;
  websocket::stream<sync::transport::ByteStream> ws_;
  asio::steady_timer wake_;  // cancelled to wake the writer
  asio::steady_timer room_;  // cancelled when the queue or the budget has room: wakes a reader held up
  asio::steady_timer login_deadline_;
  asio::steady_timer drain_deadline_;
  std::deque<Out> outbox_;
  size_t queued_bytes_ = 0;    // outbox_'s queued_size() summed
  size_t buffer_counted_ = 0;  // the read buffer's capacity as the budget counts it
  bool drain_armed_ = false;
  bool write_in_flight_ = false;  // a write is on its way to the socket
  bool pausing_ = false;          // the writer holds a Pause: no stall of the reader's
  uint64_t progress_ = 0;         // pieces and items written, and their count when the drain period began
  uint64_t progress_at_arm_ = 0;
  bool dropped_ = false;        // the socket is closed
  std::string reason_;          // why it ended, for the log line; the first cause wins
  bool writing_ = false;        // the WebSocket is open and its writer runs
  bool counted_login_ = false;  // the admission counts it as logged in
  bool failed_ = false;         // an exception ended it
  bool closed_ = false;
};

}  // namespace

Hub::Hub(const ServerOptions& o)
    : options(o),
      rules(o.limits, o.test_control),
      admission(o.connections),
      budget(o.memory_budget, o.connections.unauthenticated * kMaxLoginFrame),
      unlogged_lines(o.connections.refusal_log_interval, kRememberedAddresses) {
  budget.on_freed([this] {
    if (budget_waiters.empty()) return;
    const auto waiters = std::exchange(budget_waiters, {});
    for (uint64_t waiter : waiters)
      if (auto it = live.find(waiter); it != live.end())
        if (auto conn = it->second.lock()) conn->budget_freed();
  });
  rules.share_budget(&budget);
}

std::shared_ptr<ConnectionBase> start_connection(Hub& hub, uint64_t id, const tcp::endpoint& peer, std::string address,
                                                 tcp::socket socket, ssl::context* tls) {
  auto ex = socket.get_executor();
  auto conn = tls ? std::make_shared<Connection>(hub, id, peer, std::move(address), beast::tcp_stream(std::move(socket)), *tls)
                  : std::make_shared<Connection>(hub, id, peer, std::move(address), beast::tcp_stream(std::move(socket)));
  asio::co_spawn(ex, conn->run(), asio::detached);
  return conn;
}

}  // namespace qv::relay
