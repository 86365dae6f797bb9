// A connection as the relay's rules see it: what the rules push onto it, and what they know of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "relay/src/codec.h"

namespace qv::relay {

// One thing to write on a connection.
struct Out {
  enum class Kind { Binary, Text, Ping, Pong, Close, Drop, Pause };
  Kind kind = Kind::Binary;
  Bytes bytes;                      // Binary, Text (the text's bytes), Ping and Pong payloads
  std::chrono::milliseconds pause{};  // Pause: hold everything after it this long
};

class Link {
 public:
  virtual ~Link() = default;
  virtual void push(Out out) = 0;

  uint64_t id = 0;
  Bytes nonce;
  // Set once the connection has logged in.
  std::optional<std::string> account, device;
  bool roster_cap = false;
  bool done_first = false;  // a RegisterFirst was accepted: nothing more is placed
  bool logged_in() const { return account.has_value() || done_first; }
  uint32_t pair_frames = 0;  // pairing frames this connection sent
};

}  // namespace qv::relay
