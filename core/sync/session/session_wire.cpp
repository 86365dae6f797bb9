/*
 * Runs the relay socket in spawned tasks that report to the loop through one channel, whose items
 * pull wraps for the hub. dial reports a connection or a failure; attach starts the reader and the
 * writer on a connection. send_frame only queues, so a failed write shows up later, as a
 * WriteFailed item and as the refusal of further sends. The loop must call took_message after each
 * Message, or the reader stops reading.
 */
#include "sync/session/session_wire_int.h"

#include <atomic>
#include <deque>

#include "base/error.h"
#include "sync/transport/relay_stream.h"

namespace qv::sync::transport::session_loop {

// Frames the writer has yet to send, in order.
struct Outbox {
  std::deque<Bytes> frames;
  rt::WakeSignal wake;
  std::optional<std::string> broken;  // the writer's failure: later sends are refused with it
};

namespace {

using WireSender = rt::UnboundedSender<WireItem>;

rt::Awaitable<void> dial_task(std::string url, SyncIdentity identity, WireSender tx) {
  try {
    AuthenticatedConn auth = co_await open_authenticated(std::move(url), std::move(identity));
    tx.send(WireItem{WireItem::Dialed{std::make_shared<AuthenticatedConn>(std::move(auth))}});
  } catch (const Error& e) {
    tx.send(WireItem{WireItem::DialFailed{e.what()}});
  }
}

// One message in flight: the next read starts once the loop took the last message.
rt::Awaitable<void> read_task(std::shared_ptr<RelayConn> conn, WireSender tx, std::shared_ptr<rt::WakeSignal> taken) {
  for (;;) {
    RelayRead read = co_await read_relay_message(*conn);
    if (read.kind == RelayRead::Kind::Aborted) co_return;
    if (read.kind == RelayRead::Kind::Ended) {
      tx.send(WireItem{WireItem::ReadEnd{std::move(read.end_text)}});
      co_return;
    }
    tx.send(WireItem{WireItem::Message{read.kind == RelayRead::Kind::Binary, std::move(read.bytes)}});
    // Keeps the unbounded channel from filling with messages when the server sends faster than the
    // loop works.
    co_await taken->wait();
  }
}

// A wake only means look again: the queue is tested anew after each wait, and several queued
// frames go out without another wake.
rt::Awaitable<void> write_task(std::shared_ptr<RelayConn> conn, std::shared_ptr<Outbox> box, WireSender tx) {
  for (;;) {
    while (box->frames.empty()) co_await box->wake.wait();
    Bytes frame = std::move(box->frames.front());
    box->frames.pop_front();
    try {
      co_await send_binary(*conn, frame);
    } catch (const Error& e) {
      // Set before the item is posted, so a send made before the loop reads the item is already
      // refused.
      box->broken = e.what();
      tx.send(WireItem{WireItem::WriteFailed{e.what()}});
      co_return;
    }
  }
}

// Shared by all Wire objects of the process; the increment comes first, so the first tag is 1.
std::atomic<uint32_t> g_generation{0};

}  // namespace

Wire::Wire(rt::Executor executor)
    : executor_(std::move(executor)), generation_(++g_generation), box_(std::make_shared<Outbox>()) {
  auto [tx, rx] = rt::unbounded_channel<WireItem>();
  tx_.emplace(std::move(tx));
  rx_ = std::make_shared<rt::UnboundedReceiver<WireItem>>(std::move(rx));
}

Wire::~Wire() { shutdown(); }

// Captures the receiver and the tag rather than this, so a pull still held by the hub may outlive
// the Wire.
HubPull Wire::pull() const {
  return [rx = rx_, tag = generation_]() -> rt::Awaitable<std::optional<HubItem>> {
    std::optional<WireItem> item = co_await rx->recv();
    if (!item) co_return std::nullopt;
    co_return HubItem{HubOther{tag, std::make_shared<WireItem>(std::move(*item))}};
  };
}

// The tag must match before the cast, since another producer's value may be of another type. The
// pointer is valid only as long as the hub item holds the value.
WireItem* Wire::item_of(HubItem& item) const {
  auto* other = std::get_if<HubOther>(&item);
  if (!other || other->tag != generation_) return nullptr;
  return static_cast<WireItem*>(other->value.get());
}

void Wire::dial(std::string url, SyncIdentity identity) {
  dial_ = rt::spawn(executor_, dial_task(std::move(url), std::move(identity), *tx_));
}

// Both tasks share ownership of the connection, so it lives until the last of them and the Wire
// let go.
void Wire::attach(RelayConn conn) {
  conn_ = std::make_shared<RelayConn>(std::move(conn));
  mark_seen(*conn_);
  reader_ = rt::spawn(executor_, read_task(conn_, *tx_, taken_));
  writer_ = rt::spawn(executor_, write_task(conn_, box_, *tx_));
}

// An empty outcome means queued, not sent; frames queued before attach wait for the writer.
deck::Outcome Wire::send_frame(ClientMsg msg) {
  if (box_->broken) return box_->broken;
  box_->frames.push_back(encode_client_msg(msg));
  box_->wake.raise();
  return std::nullopt;
}

void Wire::took_message() { taken_->raise(); }

// Going through the channel gives messages, requests and ticks a turn between two snapshot steps.
void Wire::post_boot_step() {
  if (tx_) tx_->send(WireItem{WireItem::BootStep{}});
}

// Without a connection this is the clock's epoch, which loses to last_frame_at_ in the
// keep-alive's maximum.
Instant Wire::last_seen() const { return conn_ ? transport::last_seen(*conn_) : Instant{}; }

// The reader and writer stop first, so the close frame does not compete with a write; frames still
// queued are dropped. A failed close is ignored, as the session is ending anyway.
rt::Awaitable<void> Wire::close_politely() {
  reader_.abort();
  writer_.abort();
  if (conn_) {
    try {
      co_await send_close(*conn_, std::chrono::milliseconds(500));
    } catch (const std::exception&) {
    }
  }
}

void Wire::shutdown() noexcept {
  dial_.abort();
  reader_.abort();
  writer_.abort();
  // From here on post_boot_step does nothing.
  tx_.reset();
  if (conn_) close_relay_socket(*conn_);
}

}  // namespace qv::sync::transport::session_loop
