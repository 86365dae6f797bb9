// A space with a real database, a real engine and link set, fake LAN pumps, a recording relay sink
// and advert deck, and an injected monotonic clock: the deck's whole surroundings.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../engine/recv_fixture.h"
#include "../transport/link_fixture.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "notebook/images.h"
#include "notebook/notes.h"
#include "fixtures/sync_keys.h"
#include "sync/codec/crypto.h"
#include "sync/codec/lan_wire.h"
#include "sync/deck/deck.h"
#include "sync/deck/deck_events.h"
#include "sync/front_task.h"
#include "syncconf/config.h"

namespace qv::test {

namespace dk = sync::transport::deck;
namespace tr = sync::transport;
namespace supervisor = sync::supervisor;

// The peer device of the deck tests.
inline const std::string kDeckPeer = device(9);
using sync::KeyKind;
using sync::SyncEvent;
using sync::SyncStatus;
using tr::SyncIdentity;
using tr::store_account;

// A failed send is not recorded, so sent.size() stays where it was and later sends fail as well.
// With fail_from = 1 the first message is kept, and the second and those after it return the error
// text.
struct RecordingSink final : dk::RelaySink {
  std::vector<tr::ClientMsg> sent;
  size_t fail_from = SIZE_MAX;  // the index of the first send that fails
  dk::Outcome send_frame(tr::ClientMsg msg) override {
    if (sent.size() >= fail_from) return std::string("中转连接已断");
    sent.push_back(std::move(msg));
    return std::nullopt;
  }
};

// Stands in for the LAN advert side. A test sets own to choose the advert the session offers and
// reads calls to see what arrived and in which order; neither callback produces outputs.
struct RecordingAdverts final : dk::AdvertDeck {
  std::optional<sync::lan::LanAd> own;
  std::vector<std::string> calls;  // "ad:<sender>", "online:<id>"
  std::optional<sync::lan::LanAd> own_ad(tr::AdRecord&) override { return own; }
  EngineOutputs on_peer_ad(tr::AdRecord&, const std::string& sender, sync::lan::LanAd, bool, bool) override {
    calls.push_back("ad:" + sender);
    return {};
  }
  EngineOutputs on_peer_online(tr::AdRecord&, const std::string& id) override {
    calls.push_back("online:" + id);
    return {};
  }
};

// Counts the engine's pieces and can fail one (by its index from 0); passes the rest on.
struct RecordingEngine final : dk::EngineCalls {
  // One entry per on_peer_msg call, 0 for a message that is not Ops. Its size minus one is
  // therefore the index of the current call, which fail_at is compared with.
  std::vector<size_t> piece_ops;
  std::vector<size_t> kinds;
  std::optional<size_t> fail_at;
  std::function<void()> on_call;
  void on_peer_msg(sync::engine::SyncEngine& engine, const Conn& conn, clock::Clock& clock, std::string_view sender,
                   PeerLane lane, Msg msg, EngineOutputs& outputs) override {
    // Runs before anything is recorded or passed on, so a test can note the moment at which the
    // engine is reached.
    if (on_call) on_call();
    kinds.push_back(msg.kind.index());
    auto* ops = std::get_if<Msg::Ops>(&msg.kind);
    piece_ops.push_back(ops ? ops->ops.size() : 0);
    // The piece is already recorded when this throws, but the real engine never sees it. With
    // fail_at = 1 and three pieces due, piece_ops ends with two entries and only the first was
    // applied.
    if (fail_at && *fail_at == piece_ops.size() - 1) throw qv::Error("引擎故障");
    dk::EngineCalls::on_peer_msg(engine, conn, clock, sender, lane, std::move(msg), outputs);
  }
  // "loss:<peer>:<link_seq>" and "peer:<peer>" for the release calls.
  std::vector<std::string> releases;
  std::function<EngineOutputs(const std::string& peer)> answer_peer_release;  // set: answers instead
  EngineOutputs release_pulls_on_link_loss(sync::engine::SyncEngine& engine, const std::string& peer,
                                           uint64_t link_seq) override {
    releases.push_back("loss:" + peer + ":" + std::to_string(link_seq));
    return dk::EngineCalls::release_pulls_on_link_loss(engine, peer, link_seq);
  }
  EngineOutputs release_pulls_of_peer(sync::engine::SyncEngine& engine, const std::string& peer) override {
    // A scripted answer returns before the recording line, so releases stays empty and the real
    // engine is not asked. This lets a test feed outputs back into a running delivery.
    if (answer_peer_release) return answer_peer_release(peer);
    releases.push_back("peer:" + peer);
    return dk::EngineCalls::release_pulls_of_peer(engine, peer);
  }
};

// Used both for the stored account and in the seal headers the tests build, so the two sides of a
// sealed frame name the same account.
inline constexpr std::string_view kAccount = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

class DeckTest : public ::testing::Test {
 protected:
  // The order matters. The account, the identity and the clock are all read or written through
  // space.conn, which must happen before the connection is moved into the shared database; after
  // that space.conn no longer holds it.
  DeckTest() {
    platform::set_protector(platform::fake_protector());
    store_account(space.conn, kAccount, kAccKey, kDevKey, "wss://relay.example", true);
    identity = *tr::load_identity(space.conn);
    clock_ = supervisor::make_shared_clock(clock::Clock::load(space.conn));
    db = supervisor::make_shared_db(std::move(space.conn));
    // The clock lambda reads the now member at each call, so a test that adds 89 seconds to now
    // moves the time of an already built front.
    front = std::make_unique<tr::FrontShared>(
        tr::SyncSharedInputs{true, std::nullopt, std::make_shared<std::atomic<bool>>(false),
                             std::make_shared<supervisor::PeerCaps>(), pumps, nullptr, [this] { return now; }},
        net.io.get_executor());
    host = &front->shared;
  }
  // The protector is a process-wide setting and would otherwise carry over into the next test.
  ~DeckTest() override { platform::set_protector(nullptr); }

  // Kept out of the constructor because some tests need a deck without an engine. A failed
  // assertion ends only this helper, not the test that called it.
  void assemble() {
    auto conn = db->lock();
    ASSERT_EQ(tr::assemble_engine(*host, *conn, identity), std::nullopt);
  }
  // Each call gives a new Deck over the same database, status cell, host and recorders, so what
  // one deck changes is seen by the next one in the same test. Without the flag the relay leg
  // stays empty.
  dk::Deck deck(bool with_relay = false) {
    dk::Deck d{db, clock_, status, channel.first, identity, *host, std::nullopt, &engine_calls};
    if (with_relay) d.relay.emplace(dk::RelayLeg{sink, ledger, ad, adverts});
    return d;
  }
  // Seals as a sender would, by default to everyone and under the key kind that fits the message.
  // Passing another kind or key makes a frame that the receiver must refuse.
  Bytes seal(const Msg& msg, std::string from, std::string to = "*",
             std::optional<KeyKind> kind = std::nullopt, const tr::Key32& key = kAccKey) {
    sync::crypto::SealHeader header{kAccount, from, to, kind ? *kind : sync::engine::msg_purpose(msg)};
    return sync::crypto::seal(key, header, msg);
  }
  SyncStatus status_now() { return *status->lock(); }
  // Takes the events out of the channel, so each is seen once. count_events drains through this
  // too and drops the kinds it does not count; a test that needs two kinds must walk one drained
  // list.
  std::vector<SyncEvent> drain_events() {
    std::vector<SyncEvent> out;
    while (auto e = channel.second.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  template <class T>
  size_t count_events() {
    size_t n = 0;
    for (const SyncEvent& e : drain_events()) n += std::holds_alternative<T>(e.kind);
    return n;
  }
  // The LanWire messages queued on the peer's latest link, in order.
  std::vector<sync::lan::LanWire> queued(const std::string& peer) {
    std::vector<sync::lan::LanWire> out;
    tr::LinkQueues& q = pumps->queues(peer);
    while (auto frame = q.frames.try_pop()) {
      // Popping a frame by hand must also lower the byte count, or the send budget would go on
      // charging for frames that have left the queue.
      q.queued_bytes -= (*frame)->size();
      out.push_back(sync::lan::decode_wire(std::span(**frame).subspan(sync::lan::kLengthPrefixBytes), true));
    }
    return out;
  }
  tr::HandshakenLink link(const std::string& peer, uint8_t id_byte) { return net.link(peer, id_byte); }
  // Rows of origin written straight into the op log.
  void put_ops(const std::string& origin, int64_t from, int64_t count) {
    // The connection lives in the shared database by now, while space.put_ops works on space.conn.
    // It is swapped in for the call and back again, with the lock held throughout so that nobody
    // meets the swapped database.
    auto conn = db->lock();
    std::swap(space.conn, *conn);
    space.put_ops(origin, from, count);
    std::swap(space.conn, *conn);
  }
  // A picture of n bytes pasted into a new note: its id and item_image row.
  std::pair<std::string, int64_t> add_picture(size_t n) {
    supervisor::DbClockGuards g(db, clock_);
    std::string item = notes::capture_note(g.conn(), g.clock(), "pic");
    Bytes data(n);
    // i * 7 alone repeats every 256 bytes, so equal-sized blocks would look alike. The second term
    // adds one per KiB: byte 0 is 0 and byte 1024 is 7168 + 1, cut to 1, so a misplaced block
    // shows.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
    std::string id = images::add(g.conn(), g.clock(), item, data, "image/png").id;
    int64_t rowid = *query_row_opt(g.conn(), "SELECT rowid FROM item_image WHERE id = ?1", {id},
                                   [](const Row& r) { return r.integer(0); });
    return {id, rowid};
  }
  void register_catchup(const std::string& target, const std::string& origin, int64_t from = 1) {
    auto works = sync::ops_serve::lock_works(*host->ops_works);
    sync::ops_serve::register_catchup(*works, target, origin, from, 0);
  }
  // The message inside a captured envelope.
  Msg opened(const tr::ClientMsg& sent, KeyKind kind) {
    // Opens the envelope as its recipient would, with this device as the sender. A message that is
    // not a Send, or content that does not open as a Msg, throws and fails the test.
    const auto& s = std::get<tr::ClientMsg::Send>(sent.kind);
    sync::crypto::SealHeader h{kAccount, identity.device_id, s.to, kind};
    return std::get<Msg>(sync::crypto::open<Msg>(kAccKey, h, s.blob));
  }
  dk::DeckContext context() { return dk::DeckContext{db, clock_, status, channel.first, *front}; }
  // Runs one event as the front loop would. A null who means there is no identity; the result is
  // true when the loop must end.
  bool handle(const SyncIdentity* who, tr::LinkEvent event) {
    dk::DeckContext c = context();
    return dk::handle_event(c, who, std::move(event));
  }

  Loopback net;  // first: its io_context outlives every socket of the links below
  ServeSpace space;
  SyncIdentity identity;
  supervisor::SharedClock clock_;
  supervisor::SharedDb db;
  supervisor::StatusCell status = std::make_shared<Mutex<SyncStatus>>("sync status");
  std::pair<tr::EventSender, rt::UnboundedReceiver<SyncEvent>> channel = rt::unbounded_channel<SyncEvent>();
  std::shared_ptr<FakePumps> pumps = std::make_shared<FakePumps>();
  // Stands still unless a test adds to it, so time limits can be hit to the second.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::unique_ptr<tr::FrontShared> front;
  // Points into front and owns nothing; it is valid only while front lives.
  tr::SyncShared* host = nullptr;
  RecordingSink sink;
  dk::RelayLedger ledger;
  tr::AdRecord ad{true};
  RecordingAdverts adverts;
  RecordingEngine engine_calls;
};

}  // namespace qv::test
