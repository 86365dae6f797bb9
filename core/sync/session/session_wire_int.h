// Internal to the relay session loop (session_loop.h): the session's relay socket. Its dial task,
// its reader and its writer hand the loop what they saw through the hub, tagged with the session's
// generation; the deck and the session send through its outbox, which one writer drains in order.
//
// Threads: the Wire and its tasks run on the session's executor; the loop alone calls its members.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/rt/task.h"
#include "base/rt/unbounded_channel.h"
#include "base/rt/wake_signal.h"
#include "sync/deck/deck.h"
#include "sync/transport/event_hub.h"
#include "sync/transport/relay_conn.h"

namespace qv::sync::transport::session_loop {

// What the session's own tasks hand the loop through the hub.
struct WireItem {
  struct Dialed {
    std::shared_ptr<AuthenticatedConn> auth;
  };
  struct DialFailed {
    std::string text;
  };
  struct Message {
    bool binary = false;
    Bytes bytes;
  };
  struct ReadEnd {  // the stream ended, closed or failed: the session's text
    std::string text;
  };
  struct WriteFailed {
    std::string text;
  };
  struct BootStep {};  // the session's own: one message of the snapshot being served is due
  std::variant<Dialed, DialFailed, Message, ReadEnd, WriteFailed, BootStep> kind;
};

struct Outbox;

// The session's connection side: dial, reader and writer tasks, and the relay sink the deck and
// the session send through. Dropping it aborts the tasks and closes the socket.
class Wire final : public deck::RelaySink {
 public:
  explicit Wire(rt::Executor executor);
  ~Wire() override;

  // The producer the session adds to the hub.
  HubPull pull() const;
  // The item of this wire that a hub item carries; none for any other item, and for an item an
  // earlier session's wire left in the hub.
  WireItem* item_of(HubItem& item) const;

  void dial(std::string url, SyncIdentity identity);
  // Starts the reader and the writer over the logged-in connection.
  void attach(RelayConn conn);

  // Queues the frame for the writer; refused with the writer's failure once it failed.
  deck::Outcome send_frame(ClientMsg msg) override;

  // The loop took the last message: the reader may read the next.
  void took_message();
  // Queues a BootStep behind what the reader has already handed over, so that a transfer takes
  // one turn of the loop per message and server messages keep their place between them.
  void post_boot_step();
  // The last sign of life on the socket (none before attach).
  Instant last_seen() const;

  // A WebSocket Close (failures ignored) before an end the session chose itself.
  rt::Awaitable<void> close_politely();

 private:
  void shutdown() noexcept;

  rt::Executor executor_;
  uint32_t generation_;
  std::optional<rt::UnboundedSender<WireItem>> tx_;
  std::shared_ptr<rt::UnboundedReceiver<WireItem>> rx_;
  std::shared_ptr<RelayConn> conn_;
  std::shared_ptr<Outbox> box_;
  std::shared_ptr<rt::WakeSignal> taken_ = std::make_shared<rt::WakeSignal>();
  rt::TaskHandle dial_, reader_, writer_;
};

}  // namespace qv::sync::transport::session_loop
