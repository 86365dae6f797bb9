// A connection as the relay's rules see it: what the rules push onto it, what they know of it, and
// the handle they keep of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/src/codec.h"

namespace qv::relay {

// One thing to write on a connection.
struct Out {
  enum class Kind { Binary, Text, Ping, Pong, Close, Drop, Pause, Deliver };
  Kind kind = Kind::Binary;
  Bytes bytes;                      // Binary, Text (the text's bytes), Ping and Pong payloads
  std::chrono::milliseconds pause{};  // Pause: hold everything after it this long
  // Deliver: kept as the envelope until it is written, so that one a connection never wrote can
  // go back to its device's mailbox.
  std::optional<ServerMsg::Deliver> envelope;
  // Another connection's message passed on (a pairing message): like an envelope, it must wait for
  // room rather than go past the queue's bounds.
  bool relayed = false;

  bool bulk() const { return kind == Kind::Deliver || relayed; }
  // The bytes it holds while queued.
  size_t queued_size() const { return bytes.size() + (envelope ? envelope->blob.size() + 64 : 0) + 16; }
};

class Link;

// A handle to a connection that does not keep it alive: get() is null once the connection is
// destroyed, so a connection the rules were never told of as gone cannot be written to.
class LinkHandle {
 public:
  LinkHandle() = default;
  Link* get() const {
    const auto alive = alive_.lock();
    return alive ? *alive : nullptr;
  }
  bool is(const Link& link) const { return get() == &link; }

 private:
  friend class Link;
  explicit LinkHandle(std::weak_ptr<Link* const> alive) : alive_(std::move(alive)) {}
  std::weak_ptr<Link* const> alive_;
};

class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  virtual ~Link() = default;

  // Queues an item to write, or refuses it (false) when it does not fit, and then nothing changed.
  // A bulk item (an envelope, a relayed message) fits within the queue's bounds and the relay's
  // memory budget, or into an empty queue; its caller answers a refusal with "busy" or keeps the
  // item (mail stays in the mailbox). The connection's own answers and notices have a little room
  // past the bounds; one that overflows that reads nothing, and is closed. A Close or a Drop
  // always fits.
  virtual bool push(Out out) = 0;
  // Whether push would take the item now.
  virtual bool fits(const Out&) const { return true; }
  // Whether the connection's queue of unwritten items is below its bounds. A connection without
  // room gets no more envelopes (their Send is answered Nack "busy", mail waits in the mailbox).
  virtual bool has_room() const { return true; }

  LinkHandle handle() const { return LinkHandle(alive_); }

  uint64_t id = 0;
  std::string address;  // the remote address
  Bytes nonce;
  // Set once the connection has logged in.
  std::optional<std::string> account, device;
  bool roster_cap = false;
  // A RegisterFirst was accepted, or the relay ended its session: nothing more is placed.
  bool done_first = false;
  bool logged_in() const { return account.has_value() || done_first; }
  uint32_t pair_frames = 0;  // pairing frames this connection sent
  // The (account, device) whose envelopes it carries: set at login, kept when the session is
  // dropped, so that what it never wrote goes back to that device's mailbox.
  std::optional<std::pair<std::string, std::string>> carries;

 private:
  const std::shared_ptr<Link* const> alive_ = std::make_shared<Link* const>(this);
};

}  // namespace qv::relay
