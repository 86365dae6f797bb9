// The session's reactions to the server's presence messages, on a context with an engine.
#include <gtest/gtest.h>

#include "ctx_fixture.h"
#include "sync/engine/engine.h"
#include "sync/session/ctx_impl.h"

namespace qv::sync::transport {
namespace {

using test::device;

class PeerPresenceTest : public SessionCtxFixture {
 protected:
  PeerPresenceTest() : SessionCtxFixture(true) {}
  size_t relay_sends() const {
    return static_cast<size_t>(std::count_if(sink.frames.begin(), sink.frames.end(), [](const ClientMsg& f) {
      return std::holds_alternative<ClientMsg::Send>(f.kind);
    }));
  }
};

// A peer that leaves the relay while its LAN pull slot is armed gets this device's Hello: over the
// LAN link to it when one is up, else through the relay's mailbox.
TEST_F(PeerPresenceTest, AnOfflinePeerGetsTheHelloOverItsLinkWhenOneIsUp) {
  const std::string peer = device(1), other = device(2);
  struct Case {
    std::string linked;
    size_t lan_frames, relay_sends;
  } cases[] = {{peer, 1, 0}, {other, 0, 1}};
  for (const Case& c : cases) {
    shared().link_set.clear();
    sink.frames.clear();
    const uint64_t link = add_link(c.linked);
    engine::release_pulls_where(shared().engine->engine, peer, engine::PeerLane::Lan, link);
    ASSERT_TRUE(engine::pull_slot_of_peer(shared().engine->engine, peer));
    EXPECT_EQ(ctx_impl::on_server_msg(*ctx, ServerMsg{ServerMsg::Peer{peer, false}}), std::nullopt);
    EXPECT_EQ(pumps->queues(c.linked).frames.size(), c.lan_frames) << c.linked;
    EXPECT_EQ(relay_sends(), c.relay_sends) << c.linked;
  }
}

}  // namespace
}  // namespace qv::sync::transport
