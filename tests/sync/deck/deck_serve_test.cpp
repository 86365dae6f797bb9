/*
 * Drives the deck's serving of peers against a real database and a captured relay sink, with no
 * session running. Catch-ups registered for operations and supplies queued for pictures compete
 * for one relay window; serve_peer turns the next of them into a sealed frame in the sink and a
 * record in the ledger. The window then stays occupied until the test calls ack(), so tests that
 * expect several frames alternate the two calls. The last test goes through deliver_outputs and
 * the LAN link queues instead.
 */
#include <gtest/gtest.h>

#include "deck_fixture.h"

namespace qv::test {
namespace {

using sync::lan::LanWire;

const std::string kPeerLan = device(19);

// Throws std::bad_variant_access if the message isn't a Send. The reference points into the
// argument, so it is valid only as long as that message is.
const tr::ClientMsg::Send& envelope(const tr::ClientMsg& sent) { return std::get<tr::ClientMsg::Send>(sent.kind); }

class ServeTest : public DeckTest {
 protected:
  void SetUp() override { assemble(); }

  // What the session does on the Ack of the supply in flight.
  void ack() {
    // Call only with a frame in flight: the result is dereferenced unchecked.
    auto [kind, ticket] = *host->relay_window.in_flight();
    if (kind == tr::RelayDataKind::Ops) {
      // The commit settles the batch, so the same operations aren't offered to that peer again.
      host->relay_window.take_inflight_ops(ticket).credential.commit();
    } else {
      tr::ImageSupply supply = host->relay_window.take_inflight_blob(ticket);
      // One supply carries a whole picture, a chunk per turn. With two chunks, the first ack moves
      // next_chunk to 1 and requeues it; the second reaches 2 and lets it go.
      if (++supply.next_chunk < supply.chunk_count()) host->relay_window.requeue_supply(std::move(supply));
    }
  }
  // Takes a 0-based send index, while the ledger's keys start at 1. The ledger isn't cleared along
  // with sink.sent, so the two line up only in tests that never clear the sink.
  dk::EnvelopeRecord record(size_t i) { return ledger.waiting.at(i + 1).record; }
  tr::ImageSupply request(const std::string& peer, const std::pair<std::string, int64_t>& picture, size_t size,
                          std::string transfer = "tr") {
    return tr::ImageSupply{peer, picture.first, std::move(transfer), size, 0, picture.second};
  }
};

TEST_F(ServeTest, OpFramesAndChunksTakeTurnsOneInFlight) {
  auto picture = add_picture(10);  // also this device's own operations
  // Two peers wait for operations and one for a picture, so taking turns must give ops, chunk, ops
  // rather than both batches first.
  register_catchup(device(11), identity.device_id);
  register_catchup(device(12), identity.device_id);
  ASSERT_TRUE(host->relay_window.queue_supply(request(device(13), picture, 10)));
  int64_t own_last;
  {
    // The block releases the connection before the deck starts serving.
    auto conn = db->lock();
    own_last = sync::engine::origin_watermark(*conn, identity.device_id);
  }
  dk::Deck d = deck(true);

  EXPECT_TRUE(dk::serve_peer(d).outputs.empty());
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(dk::serve_peer(d).error, std::nullopt);  // the window is occupied: nothing more
  EXPECT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(host->relay_window.waiting().size(), 1u);
  ack();
  dk::serve_peer(d);
  ack();
  dk::serve_peer(d);
  ASSERT_EQ(sink.sent.size(), 3u);

  EXPECT_EQ(record(0).kind, dk::EnvelopeKind::OpsBatch);
  EXPECT_EQ(envelope(sink.sent[0]).lane, tr::Lane::Mail);
  EXPECT_TRUE(record(0).advance);
  EXPECT_EQ(record(0).push_mark, own_last);  // this device's own origin: its last origin_seq
  EXPECT_EQ(record(0).ticket, 0u);
  auto ops = std::get<Msg::Ops>(opened(sink.sent[0], KeyKind::Op).kind);
  EXPECT_EQ(ops.ops.back().origin_seq, own_last);

  EXPECT_EQ(record(1).kind, dk::EnvelopeKind::ImageChunk);
  EXPECT_EQ(record(1).ticket, 1u);
  EXPECT_EQ(envelope(sink.sent[1]).lane, tr::Lane::Direct);
  EXPECT_EQ(envelope(sink.sent[1]).to, device(13));

  EXPECT_EQ(record(2).kind, dk::EnvelopeKind::OpsBatch);
  // Which of the two peers is served first is left open; only serving the same one twice would be
  // wrong.
  EXPECT_NE(envelope(sink.sent[0]).to, envelope(sink.sent[2]).to);
}

TEST_F(ServeTest, OpFetchGoesOnAfterTheCursorAndWraps) {
  const std::string origin = device(50);
  put_ops(origin, 1, 3);
  for (uint64_t t : {11, 12, 13}) register_catchup(device(t), origin);
  // Device 12 counts as served last, so 13 comes next, and past the end the search wraps round to
  // 11.
  host->relay_window.ops_cursor = device(12);
  dk::Deck d = deck(true);
  dk::serve_peer(d);
  ack();
  dk::serve_peer(d);
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(envelope(sink.sent[0]).to, device(13));
  EXPECT_EQ(envelope(sink.sent[1]).to, device(11));
  EXPECT_FALSE(record(0).advance);  // another origin carries no push mark
  EXPECT_EQ(record(0).push_mark, std::nullopt);
}

TEST_F(ServeTest, EightTargetsWithoutAFrameGiveNothingAndAWake) {
  // Nine targets, one more than a single fetch tries: it stops with the cursor at 28, and the wake
  // is what gets 29 its turn.
  for (uint64_t t = 21; t <= 29; ++t) register_catchup(device(t), device(60));  // an origin with no rows
  dk::Deck d = deck(true);
  // Without this check, a permit left over from the setup would pass for the wake expected below.
  ASSERT_FALSE(host->works_signal->has_permit());
  EngineOutputs outputs;
  dk::Fetched fetched = dk::fetch_op_frames(d, outputs);
  EXPECT_EQ(fetched.outcome, dk::FetchOutcome::Nothing);
  EXPECT_EQ(fetched.error, std::nullopt);
  EXPECT_EQ(host->relay_window.ops_cursor, device(28));
  EXPECT_TRUE(host->works_signal->has_permit());
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_FALSE(host->relay_window.busy());
}

TEST_F(ServeTest, PicturesGoOutInChunksOf262144Bytes) {
  struct Case {
    size_t size;
    std::vector<std::pair<size_t, bool>> chunks;  // (bytes, last)
  };
  // The sizes sit on either side of the boundary: an exact multiple must end with a full chunk
  // marked last, not with an empty one after it.
  for (const Case& c : {Case{262144, {{262144, true}}}, Case{262145, {{262144, false}, {1, true}}}}) {
    SCOPED_TRACE(c.size);
    // Restarts the indices, so that sent[i] is chunk i of this case.
    sink.sent.clear();
    auto picture = add_picture(c.size);
    ASSERT_TRUE(host->relay_window.queue_supply(request(device(14), picture, c.size)));
    dk::Deck d = deck(true);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      dk::serve_peer(d);
      ASSERT_EQ(sink.sent.size(), i + 1);
      auto chunk = std::get<Msg::BlobChunk>(opened(sink.sent[i], KeyKind::Blob).kind);
      EXPECT_EQ(chunk.idx, i);
      EXPECT_EQ(chunk.data.size(), c.chunks[i].first);
      EXPECT_EQ(chunk.last, c.chunks[i].second);
      ack();
    }
    // The picture's own operations are in the database too, but no catch-up is registered for
    // them, so nothing more may go out.
    dk::serve_peer(d);
    EXPECT_EQ(sink.sent.size(), c.chunks.size());
  }
}

TEST_F(ServeTest, ADeletedPictureIsDeniedAndTheNextRequestGoesOutInTheSameCall) {
  auto gone = add_picture(10);
  auto kept = add_picture(20);
  ASSERT_TRUE(host->relay_window.queue_supply(request(device(15), gone, 10, "t15")));
  ASSERT_TRUE(host->relay_window.queue_supply(request(device(16), kept, 20, "t16")));
  {
    auto conn = db->lock();
    // Deleted after queueing, so the supply is found to have no row only when its turn comes.
    exec(*conn, "DELETE FROM item_image WHERE id = ?1", {gone.first});
  }
  dk::Deck d = deck(true);
  dk::Served served = dk::serve_peer(d);
  // The denial comes back as an output for the caller to deliver; only the other picture's chunk
  // reaches the sink, and the window goes to it.
  ASSERT_EQ(served.outputs.size(), 1u);
  auto& deny = std::get<EngineOutput::Send>(served.outputs[0].kind);
  EXPECT_EQ(deny.to, device(15));
  EXPECT_EQ(std::get<Msg::BlobDeny>(deny.msg.kind), (Msg::BlobDeny{gone.first, "t15"}));
  EXPECT_TRUE(deny.sticky);
  EXPECT_EQ(deny.lane, PeerLane::Relay);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(envelope(sink.sent[0]).to, device(16));
  EXPECT_EQ(status_now().error, std::nullopt);
}

TEST_F(ServeTest, ARotatedIdentityStopsServingWithTheWindowFree) {
  auto picture = add_picture(10);
  identity.k_acc = key_of(0x77);  // the deck's identity is no longer the stored one
  dk::Deck d = deck(true);
  ASSERT_TRUE(host->relay_window.queue_supply(request(device(17), picture, 10)));
  // Unlike a deleted picture, this gives no denial: the requester is told nothing.
  EXPECT_TRUE(dk::serve_peer(d).outputs.empty());
  EXPECT_TRUE(host->relay_window.waiting().empty());  // the popped request is dropped

  // The same stop on the operations path, which must neither report an error nor keep the window.
  register_catchup(device(18), identity.device_id);
  dk::Served served = dk::serve_peer(d);
  EXPECT_TRUE(served.outputs.empty());
  EXPECT_EQ(served.error, std::nullopt);
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_FALSE(host->relay_window.busy());
}

TEST_F(ServeTest, WithoutARelayLegABroadcastNoLinkTakesIsRolledBackThenGoesOnANewLink) {
  add_picture(10);  // own operations for "*"
  register_catchup("*", identity.device_id);
  host->engine->engine.pull_slots[{kPeerLan, PeerLane::Lan}].link = 7;  // reached over LAN only, no link
  dk::Deck d = deck();
  // A broadcast that no link takes is not an error here; it shows only in the status warning,
  // which says the new content is kept for a new link.
  EXPECT_EQ(dk::deliver_outputs(d, {EngineOutput{EngineOutput::ServePeer{"*", PeerLane::Unset}}}), std::nullopt);
  EXPECT_EQ(status_now().lan_warning, "断网期的本机新增内容一条直连腿都没投出去(已保留,等新链)");
  {
    auto works = sync::ops_serve::lock_works(*host->ops_works);
    EXPECT_FALSE(works->find("*")->inflight);  // rolled back: the same operations wait
    EXPECT_TRUE(works->find("*")->busy());
  }

  ASSERT_EQ(dk::on_lan_link_up(d, link(kPeerLan, 0x40)), std::nullopt);
  // Empties the queue of whatever the link-up itself put there, so that the next read holds only
  // what serve_pending_works adds.
  queued(kPeerLan);
  EXPECT_EQ(dk::serve_pending_works(d), std::nullopt);
  std::vector<LanWire> frames = queued(kPeerLan);
  ASSERT_EQ(frames.size(), 1u);
  auto& frame = std::get<LanWire::Frame>(frames[0].kind);
  EXPECT_EQ(frame.to, "*");
  // The header must name "*", as the frame does, and not the peer whose link carried it, or the
  // blob would not open.
  sync::crypto::SealHeader h{kAccount, identity.device_id, "*", KeyKind::Op};
  EXPECT_TRUE(std::holds_alternative<Msg::Ops>(std::get<Msg>(sync::crypto::open<Msg>(kAccKey, h, frame.blob)).kind));
  EXPECT_EQ(dk::serve_pending_works(d), std::nullopt);
  EXPECT_TRUE(queued(kPeerLan).empty());  // committed once a link took it: not offered again
}

}  // namespace
}  // namespace qv::test
