// A test device on the relay: its own io_context, its connection, and short reads of what comes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <variant>

#include "base/error.h"
#include "sync/transport/relay_conn.h"
#include "util/relay_fixture.h"

namespace qv::test {

using namespace std::chrono_literals;
using sync::transport::ClientMsg;
using sync::transport::ServerMsg;

class RelayPeer {
 public:
  explicit RelayPeer(TestDevice device) : device_(std::move(device)) {}

  // Logs in and drops what the relay sends unasked up to and including the first Roster.
  void login(RelayProcess& relay) { login(relay.url()); }
  void login(const std::string& url) {
    session_ = runner_.run(sync::transport::session_loop::open_authenticated(url, device_.identity()));
  }
  // A bare connection (no login): what a joiner uses.
  void dial(RelayProcess& relay) { dial(relay.url()); }
  void dial(const std::string& url) {
    session_ = sync::transport::AuthenticatedConn{runner_.run(sync::transport::connect_server(url)), {}};
    session_->nonce = runner_.run(sync::transport::await_challenge(session_->conn));
  }

  void send(ClientMsg msg) { runner_.run(sync::transport::send_frame(session_->conn, msg)); }
  void send_raw(std::span<const uint8_t> bytes) { runner_.run(sync::transport::send_binary(session_->conn, bytes)); }
  ServerMsg next(std::chrono::milliseconds limit = 5s) {
    return runner_.run(sync::transport::recv_server_msg(session_->conn, limit));
  }
  template <class M>
  M expect(std::chrono::milliseconds limit = 5s) {
    ServerMsg msg = next(limit);
    auto* m = std::get_if<M>(&msg.kind);
    if (!m) {
      ADD_FAILURE() << device_.device << " got variant " << msg.kind.index() << ", wanted " << M::kName;
      return M{};
    }
    return std::move(*m);
  }
  // True when nothing is pending for this device: a Ping's Pong comes next. The relay handles
  // frames in arrival order, so whatever an earlier frame of any device caused comes before it.
  // (A read that times out leaves a connection unusable, so this asks instead of waiting.)
  bool quiet() {
    send({ClientMsg::Ping{}});
    ServerMsg msg = next();
    const bool pong = std::holds_alternative<ServerMsg::Pong>(msg.kind);
    if (!pong) ADD_FAILURE() << device_.device << " got variant " << msg.kind.index() << " before the Pong";
    return pong;
  }
  std::string error_of_next(std::chrono::milliseconds limit = 5s) {
    try {
      next(limit);
      return "";
    } catch (const Error& e) {
      return e.what();
    }
  }
  void hang_up() { session_.reset(); }

  const TestDevice& device() const { return device_; }
  const sync::transport::Bytes& nonce() const { return session_->nonce; }
  AsyncRunner& runner() { return runner_; }

 private:
  AsyncRunner runner_;  // first: outlives the connection
  TestDevice device_;
  std::optional<sync::transport::AuthenticatedConn> session_;
};

}  // namespace qv::test
