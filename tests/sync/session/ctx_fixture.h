// One relay session's context over a real space database, without a connection: the client frames
// it hands over are kept by a recording sink, and its LAN links are loopback sockets with recording
// pumps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../engine/serve_fixture.h"
#include "../transport/link_fixture.h"
#include "base/platform/protect.h"
#include "base/rt/runtime.h"
#include "fixtures/sync_keys.h"
#include "spaces/db_hook.h"
#include "sync/session/session_ctx.h"
#include "syncconf/config.h"

namespace qv::sync::transport {

// Keeps every client frame the session hands over.
struct RecordingSink final : deck::RelaySink {
  std::vector<ClientMsg> frames;
  deck::Outcome send_frame(ClientMsg msg) override {
    frames.push_back(std::move(msg));
    return std::nullopt;
  }
  std::vector<uint64_t> roster_reqs() const {
    std::vector<uint64_t> out;
    for (const auto& f : frames)
      if (auto* r = std::get_if<ClientMsg::RosterReq>(&f.kind)) out.push_back(r->n);
    return out;
  }
};

// One session context over a real space database, without a connection. bootstrapped: the space
// has its snapshot, so the context's shared record holds an engine.
class SessionCtxFixture : public ::testing::Test {
 protected:
  explicit SessionCtxFixture(bool bootstrapped = false) {
    platform::set_protector(platform::fake_protector());
    store_account(space.conn, "01HSACC0000000000000000000", test::kAccKey, test::kDevKey, "ws://127.0.0.1:9/ws",
                  bootstrapped);
    identity = *load_identity(space.conn);
    if (bootstrapped) {
      auto conn = inputs.db->lock();
      if (auto failed = assemble_engine(front.shared, *conn, identity)) ADD_FAILURE() << *failed;
    }
    ctx.emplace(args, SessionSeams{}, sink, Bytes(32, 7));
  }
  ~SessionCtxFixture() override {
    ctx.reset();
    platform::set_protector(nullptr);
  }
  // A LAN link to peer; its link_seq.
  uint64_t add_link(const std::string& peer) {
    const uint64_t link_seq = *shared().link_set.take_link_seq();
    shared().link_set.attach(link_seq, identity.device_id, net.link(peer, 0x20));
    return link_seq;
  }
  SyncShared& shared() { return front.shared; }
  std::vector<std::optional<std::string>> warnings() {
    std::vector<std::optional<std::string>> out;
    while (auto e = events.second.try_recv())
      if (auto* s = std::get_if<SyncEvent::Status>(&e->kind)) out.push_back(s->status.lan_warning);
    return out;
  }
  // First, so that its io_context outlives the sockets that the links hand to the pumps.
  test::Loopback net;
  rt::Runtime runtime{1};
  test::ServeSpace space{true};
  Conn db_conn = db::open(space.dir.file("space.sqlite3"));
  std::pair<EventSender, rt::UnboundedReceiver<SyncEvent>> events = rt::unbounded_channel<SyncEvent>();
  std::pair<SessionRequestSender, SessionRequestReceiver> requests = session_request_channel(runtime.executor());
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> stop = rt::watch(false);
  supervisor::SyncTaskInputs inputs{space.dir.path(), std::nullopt, 1, supervisor::make_shared_db(std::move(db_conn)),
                                    {}, std::make_shared<Mutex<SyncStatus>>("sync status"), events.first,
                                    std::move(requests.second), stop.second, std::make_shared<OplogSignal>(), nullptr,
                                    nullptr, std::make_shared<std::atomic<bool>>(false),
                                    std::make_shared<supervisor::PeerCaps>()};
  std::shared_ptr<test::FakePumps> pumps = std::make_shared<test::FakePumps>();
  FrontShared front{SyncSharedInputs{true, std::nullopt, inputs.engine_ready, inputs.peer_caps, pumps},
                    runtime.executor()};
  SyncIdentity identity;
  uint64_t backoff = 5;
  SyncTimings timings;
  SessionArgs args{inputs, identity, backoff, front, false, &timings, nullptr};
  RecordingSink sink;
  std::optional<SessionCtx> ctx;
};

}  // namespace qv::sync::transport
