// The records a space's sync side shares with the rest of the program: the status record that the
// page shows, the events the space's forwarder turns into page events, and the requests commands
// send to the space's sync session.
//
// SyncStatus lives in the space's runtime behind the "sync status" mutex; the sync side changes it
// and publishes a snapshot as SyncEvent::Status when it really changed. SessionRequests travel on a
// bounded channel (room for 8; a sender waits for room) whose only receiver is the space's sync task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/rt/fwd.h"
#include "base/rt/oneshot.h"

namespace qv::sync {

// One row of the account's device roster, as the relay server sent it.
struct RosterEntry {
  std::string device;
  bool admin = false;
  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

// What a space's sync is doing. The default value is the initial record: state the empty text
// (which only lasts until the sync task publishes first), optional fields absent, lists empty,
// counts 0, flags false. An absent optional and an empty text (or an absent roster and an empty one)
// are different values. Lists of origins and devices are kept in ascending byte order, without
// duplicates.
struct SyncStatus {
  bool configured = false;                  // bound to an account
  std::string state;                        // "off", "connecting", "booting", "online", "offline"
  std::optional<std::string> account_id;
  std::optional<std::string> device_id;     // this device's id in that account
  std::optional<std::string> server_url;
  uint64_t peers_online = 0;
  std::optional<std::string> error;         // the last error worth showing
  std::vector<std::string> frozen;          // origins whose history the engine froze
  std::vector<std::string> quarantined;     // origins with quarantined operations
  std::optional<std::string> poison_breaker;
  uint64_t suspended = 0;                   // origins whose sync the engine suspended
  bool skew = false;                        // a peer speaks a newer protocol version
  bool clock_skew = false;                  // a peer's clock runs far ahead
  std::optional<std::string> lan_warning;
  std::vector<std::string> lan_disabled;    // devices whose LAN identity key changed
  uint64_t lan_peers = 0;
  std::optional<std::string> ops_notice;
  std::optional<std::vector<RosterEntry>> roster;  // in the server's order

  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// The status record of a space that is not synced for this run: sync "off" with the reason, and
// whether an account is stored.
SyncStatus vetoed_status(std::string veto, bool configured);

// One item of a space's unbounded event channel; the forwarder turns each into a page event.
struct SyncEvent {
  struct Status {  // "sync-status"
    SyncStatus status;
  };
  struct Changed {};           // "sync-changed": the page reloads its lists
  struct SpaceNameChanged {};  // "space-name-changed"
  struct Toast {               // "sync-toast"
    std::string msg;
  };
  struct Pair {  // "sync-pair"
    std::string phase;
    std::string detail;
  };
  struct Boot {  // "sync-boot": snapshot transfer progress
    int64_t received = 0;
    int64_t total = 0;
  };
  using Kind = std::variant<Status, Changed, SpaceNameChanged, Toast, Pair, Boot>;
  Kind kind;
};

// The administration action of a device administration request.
enum class DeviceAction { Remove, GrantAdmin, RevokeAdmin };

// The failure answer of a request: the text the command shows.
struct RequestFailed {
  std::string text;
};
using PairCodeAnswer = std::variant<std::string, RequestFailed>;  // the pairing code
using DoneAnswer = std::variant<std::monostate, RequestFailed>;

// A request of a command to the space's sync session. Each reply is one-shot: a reply sender
// dropped unanswered tells the requester that the session went away.
struct SessionRequest {
  struct ServerChanged {};  // the stored server address changed; no reply
  struct PairStart {
    rt::OneShotSender<PairCodeAnswer> reply;
  };
  struct AdminDevice {
    std::string target;  // a device id, as the caller received it
    rt::OneShotSender<DoneAnswer> reply;
    DeviceAction action = DeviceAction::Remove;
  };
  struct RosterRefresh {
    rt::OneShotSender<DoneAnswer> reply;
  };
  using Kind = std::variant<ServerChanged, PairStart, AdminDevice, RosterRefresh>;
  Kind kind;
};

inline constexpr std::size_t kSessionRequestCapacity = 8;

namespace detail {
struct RequestChannel;
}

enum class TrySend { Sent, Full, Closed };

class SessionRequestReceiver;

// The senders of a space's request channel; copies share the channel. The channel closes for the
// receiver when the last sender goes.
class SessionRequestSender {
 public:
  SessionRequestSender(const SessionRequestSender& other);
  SessionRequestSender(SessionRequestSender&& other) noexcept;
  SessionRequestSender& operator=(SessionRequestSender other) noexcept;
  ~SessionRequestSender();

  // Waits for room and queues the request; false when the sync task has dropped the receiver (the
  // request, with its reply sender, is dropped).
  rt::Awaitable<bool> send(SessionRequest request) const;
  // Queues the request when there is room now; the request is dropped unless Sent.
  TrySend try_send(SessionRequest request) const;
  bool is_closed() const;

 private:
  friend std::pair<SessionRequestSender, SessionRequestReceiver> session_request_channel(
      const rt::Executor& executor, std::size_t capacity);
  explicit SessionRequestSender(std::shared_ptr<detail::RequestChannel> channel);
  std::shared_ptr<detail::RequestChannel> channel_;
};

// The one receiver, held by the space's sync task. Dropping it closes the channel for the senders;
// queued requests are dropped (their reply senders with them).
class SessionRequestReceiver {
 public:
  SessionRequestReceiver(SessionRequestReceiver&& other) noexcept;
  SessionRequestReceiver& operator=(SessionRequestReceiver other) noexcept;
  SessionRequestReceiver(const SessionRequestReceiver&) = delete;
  ~SessionRequestReceiver();

  // The oldest queued request; nothing once every sender is gone (requests still queued at that
  // moment may be dropped: only a runtime's teardown drops its sender).
  // REQUIRES: the receiver outlives the wait.
  rt::Awaitable<std::optional<SessionRequest>> recv();
  std::optional<SessionRequest> try_recv();

 private:
  friend std::pair<SessionRequestSender, SessionRequestReceiver> session_request_channel(
      const rt::Executor& executor, std::size_t capacity);
  explicit SessionRequestReceiver(std::shared_ptr<detail::RequestChannel> channel);
  std::shared_ptr<detail::RequestChannel> channel_;
};

// A new request channel on the executor, with room for `capacity` requests.
std::pair<SessionRequestSender, SessionRequestReceiver> session_request_channel(
    const rt::Executor& executor, std::size_t capacity = kSessionRequestCapacity);

}  // namespace qv::sync
