// Picture pulls: a puller whose op log names a picture it lacks, fed scripted messages from the peer
// that holds it, and the serving answers of a device that stores one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "base/util/sha256.h"
#include "base/util/ulid.h"
#include "notebook/images.h"
#include "notebook/notes.h"
#include "oplog/oplog.h"
#include "recv_fixture.h"

namespace qv::sync::engine {
namespace {

using test::Origin;
using test::RecvSpace;

// Every full chunk must have exactly this length; the tests below place sizes one byte either side
// of it.
constexpr uint32_t kChunk = 262144;

// The same n and seed give the same bytes, so a test can rebuild a picture instead of keeping a
// copy.
Bytes picture(size_t n, uint8_t seed = 3) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return data;
}

// The puller: device(1) created an item and pasted pictures into it; device(1) can be pulled from
// on both lanes (relay link 5, LAN link 9).
struct Puller : RecvSpace {
  std::string peer = test::device(1);
  std::string other = test::device(2);
  // One Origin serves the whole test so that device(1)'s ops continue a single sequence from paste
  // to paste.
  Origin origin{peer};
  std::string item = "01K1000000000000000000ITEM";
  // True bytes by image id. Its size also numbers the ids and the seq of the next picture, so
  // entries must not be removed.
  std::map<std::string, Bytes> bytes;

  // The item is created first because a picture op refers to it. Binding a link number to a peer
  // and lane is what makes that pair usable for pulls; device(2) gets a LAN link only.
  Puller() {
    ops(peer, peer, {origin.create_item(item)});
    release_pulls_where(engine, peer, PeerLane::Relay, 5);
    release_pulls_where(engine, peer, PeerLane::Lan, 9);
    release_pulls_where(engine, other, PeerLane::Lan, 3);
  }
  // A picture of n bytes pasted on device(1); declared is the size its op claims.
  std::string paste(size_t n, std::optional<int64_t> declared = std::nullopt) { return paste_into(item, n, declared); }
  // Delivers an image_add op without the bytes, which puts the picture on the missing list. The id
  // is "01K2" and 22 digits, 26 characters in all, and ids rise in the order of pasting.
  std::string paste_into(const std::string& into, size_t n, std::optional<int64_t> declared = std::nullopt) {
    const std::string id = fmt::format("01K2{:022}", bytes.size() + 1);
    // The right side is evaluated before bytes[id] inserts, so the first picture gets seed 0,
    // while the op built below already sees a size of 1 and takes seq 1.
    bytes[id] = picture(std::max<size_t>(n, 1), static_cast<uint8_t>(bytes.size()));
    ops(peer, peer,
        {origin.op("image", id, "image_add",
                   {{"item_id", into}, {"seq", static_cast<int64_t>(bytes.size())}, {"mime", "image/png"},
                    {"bytes", static_cast<int64_t>(std::max<size_t>(n, 1))}, {"sha256", util::sha256_hex(bytes[id])}})});
    if (declared) {  // a log that lies about the size: only a damaged or forged file can hold one
      // The op was received with its true size; only afterwards is the logged payload changed, and
      // the trigger has to go first for the UPDATE to pass.
      exec(conn, "DROP TRIGGER IF EXISTS trg_oplog_immutable");
      exec(conn, "UPDATE oplog SET payload = json_set(payload, '$.bytes', ?2) WHERE entity_id = ?1", {id, *declared});
    }
    // Drops the answers to the op itself, so a test sees only what its own messages cause.
    out.clear();
    return id;
  }
  // Hands over the collected outputs and leaves the list empty for the next step.
  EngineOutputs take() { return std::exchange(out, {}); }
  // BlobHave from sender, arriving on lane; the transfer of the BlobPull sent, if any, which must
  // name the pull's own lane.
  std::optional<std::string> have(const std::string& image, PeerLane lane = PeerLane::Lan,
                                  const std::string& sender = "") {
    deliver(sender.empty() ? peer : sender, Msg{Msg::BlobHave{image}}, lane);
    // take() empties the outputs, so whatever came along with the BlobPull cannot be checked after
    // have() returns.
    for (const EngineOutput& o : take())
      if (auto* s = std::get_if<EngineOutput::Send>(&o.kind))
        if (auto* p = std::get_if<Msg::BlobPull>(&s->msg.kind)) {
          EXPECT_TRUE(s->sticky);
          // The engine's record of the pull must already exist when the message is emitted; at()
          // would throw otherwise.
          EXPECT_EQ(s->lane, engine.pulls.at(image).lane);
          EXPECT_EQ(s->to, engine.pulls.at(image).peer);
          return p->transfer;
        }
    return std::nullopt;
  }
  // Leaves the outputs in place: callers read them from out or drain them with take().
  void chunk(const std::string& image, const std::string& transfer, uint32_t idx, bool last, Bytes data,
             PeerLane lane = PeerLane::Lan, const std::string& sender = "") {
    deliver(sender.empty() ? peer : sender, Msg{Msg::BlobChunk{image, transfer, idx, last, std::move(data)}}, lane);
  }
  // The stored picture's chunk idx.
  Bytes slice(const std::string& image, uint32_t idx) {
    const Bytes& all = bytes.at(image);
    // idx must start inside the picture. For 262145 bytes, index 0 gives 262144 bytes and index 1
    // gives the single byte left. Widening before the multiplication keeps it out of 32 bits.
    const size_t from = size_t{idx} * kChunk;
    return Bytes(all.begin() + from, all.begin() + std::min(all.size(), from + kChunk));
  }
  // Hashes what the table really holds; nullopt means that no row was stored.
  std::optional<std::string> stored_sha(const std::string& image) {
    return query_row_opt(conn, "SELECT data FROM item_image WHERE id = ?1", {image},
                         [](const Row& r) { return util::sha256_hex(r.bytes(0)); });
  }
};

// Collects only BlobWants addressed to "*", in output order and with repeats kept, so comparing
// with a one-element list also proves that the want was sent once.
std::vector<std::string> star_wants(const EngineOutputs& outputs) {
  std::vector<std::string> ids;
  for (const EngineOutput& o : outputs)
    if (auto* s = std::get_if<EngineOutput::Send>(&o.kind))
      if (auto* w = std::get_if<Msg::BlobWant>(&s->msg.kind); w && s->to == "*") ids.push_back(w->image_id);
  return ids;
}

// A pull counts as abandoned when no pull is left, the image is missing again, this peer and lane
// are noted as failed for it, their slot rests for 10 ticks from now, and exactly one broadcast
// want went out. Outputs must cover only the failing step.
bool abandoned(const Puller& p, const std::string& image, PeerLane lane, const EngineOutputs& outputs) {
  const PeerAndLane key{p.peer, lane};
  auto failed = p.engine.failed_sources.find(image);
  auto slot = p.engine.pull_slots.find(key);
  // The comparisons with end() stand before the uses of failed and slot, so an absent entry yields
  // false and is not dereferenced.
  return p.engine.pulls.empty() && p.engine.missing_images.contains(image) &&
         failed != p.engine.failed_sources.end() && failed->second.contains(key) && slot != p.engine.pull_slots.end() &&
         slot->second.cooldown_until == p.engine.tick + 10 && star_wants(outputs) == std::vector{image};
}

TEST(ImagePull, StoresTheBytesChunkByChunk) {
  struct Case {
    size_t size;
    uint32_t chunks;
  };
  // The sizes sit on the chunk borders: 262144 bytes still fit one chunk, 262145 need a second of
  // one byte, and 786432 end with a full third chunk, with no empty one after it.
  for (Case c : {Case{1, 1}, Case{kChunk, 1}, Case{kChunk + 1, 2}, Case{3 * kChunk, 3}}) {
    SCOPED_TRACE(c.size);
    Puller p;
    const std::string image = p.paste(c.size);
    ASSERT_TRUE(p.engine.missing_images.contains(image));
    auto transfer = p.have(image);
    ASSERT_TRUE(transfer);
    EXPECT_TRUE(ulid::is_strict(*transfer));
    // Each pull has an id of its own; the image id is not reused for it.
    EXPECT_NE(*transfer, image);
    // Starting a pull moves the image from the missing list to the pulls.
    EXPECT_FALSE(p.engine.missing_images.contains(image));
    for (uint32_t idx = 0; idx < c.chunks; ++idx) {
      // Checked before each chunk: no row appears until the last one has arrived.
      EXPECT_FALSE(p.stored_sha(image));
      // Only the final index carries the last flag.
      p.chunk(image, *transfer, idx, idx + 1 == c.chunks, p.slice(image, idx));
    }
    EXPECT_EQ(p.stored_sha(image), util::sha256_hex(p.bytes[image]));
    EXPECT_TRUE(p.engine.pulls.empty());
    EXPECT_TRUE(p.engine.missing_images.empty());
    // A completed pull is silent: no confirmation and no further want.
    EXPECT_TRUE(p.take().empty());
  }
}

TEST(ImagePull, BrokenStreamAbandonsThePull) {
  // A three-chunk picture: 262144, 262144 and 75712 bytes.
  const size_t size = 2 * kChunk + 75712;
  struct Case {
    const char* name;
    uint32_t good;  // chunks delivered correctly first
    uint32_t idx;
    bool last;
    size_t len;
  };
  // Each case first delivers good chunks and then one that breaks the stream by index, last flag
  // or length. In "last too early" index 1 is expected and full, but flagged as last while 75712
  // bytes are still due.
  const Case cases[] = {
      {"gap", 0, 1, false, kChunk},
      {"repeat", 1, 0, false, kChunk},
      {"short full chunk", 0, 0, false, kChunk - 1},
      {"last too early", 1, 1, true, kChunk},
      {"final without last", 2, 2, false, 75712},
      {"final too long", 2, 2, true, 75713},
      {"past the end", 2, 3, true, 75712},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Puller p;
    const std::string image = p.paste(size);
    auto transfer = p.have(image);
    ASSERT_TRUE(transfer);
    for (uint32_t idx = 0; idx < c.good; ++idx) p.chunk(image, *transfer, idx, false, p.slice(image, idx));
    // Chunks in order cause no output, so what follows belongs to the broken one alone.
    ASSERT_TRUE(p.take().empty());
    // The filler content plays no part: index, flag or length already condemns the chunk.
    p.chunk(image, *transfer, c.idx, c.last, Bytes(c.len, 1));
    EXPECT_TRUE(abandoned(p, image, PeerLane::Lan, p.out));
    EXPECT_FALSE(p.stored_sha(image));
  }
}

// A chunk or denial counts only if sender, lane, transfer and image all match the pull. Each
// message here is wrong in one of them and must neither advance nor end it.
TEST(ImagePull, ForeignChunksAndDenialsChangeNothing) {
  Puller p;
  const std::string image = p.paste(kChunk + 1);
  auto transfer = p.have(image);
  ASSERT_TRUE(transfer);
  const std::string other_transfer = ulid::mint();
  p.chunk(image, *transfer, 0, false, p.slice(image, 0), PeerLane::Lan, p.other);
  p.chunk(image, *transfer, 0, false, p.slice(image, 0), PeerLane::Relay);
  p.chunk(image, other_transfer, 0, false, p.slice(image, 0));
  p.chunk("01K20000000000000000000099", *transfer, 0, false, p.slice(image, 0));
  p.deliver(p.other, Msg{Msg::BlobDeny{image, *transfer}}, PeerLane::Lan);
  p.deliver(p.peer, Msg{Msg::BlobDeny{image, *transfer}}, PeerLane::Relay);
  p.deliver(p.peer, Msg{Msg::BlobDeny{image, other_transfer}}, PeerLane::Lan);
  EXPECT_TRUE(p.take().empty());
  ASSERT_EQ(p.engine.pulls.size(), 1u);
  // Still waiting for index 0; had a foreign chunk been counted, the genuine one below would break
  // the stream.
  EXPECT_EQ(p.engine.pulls.at(image).next_idx, 0u);
  EXPECT_TRUE(p.engine.failed_sources.empty());
  // The pull goes on undisturbed.
  p.chunk(image, *transfer, 0, false, p.slice(image, 0));
  p.chunk(image, *transfer, 1, true, p.slice(image, 1));
  EXPECT_EQ(p.stored_sha(image), util::sha256_hex(p.bytes[image]));
}

// A denial ends the pull like a broken stream does, but leaves no failed source and no cool-down,
// so the same peer may be asked again at once.
TEST(ImagePull, DenialPutsThePictureBackWithoutPenalty) {
  Puller p;
  const std::string image = p.paste(10);
  auto transfer = p.have(image);
  ASSERT_TRUE(transfer);
  p.deliver(p.peer, Msg{Msg::BlobDeny{image, *transfer}}, PeerLane::Lan);
  EXPECT_EQ(star_wants(p.take()), std::vector{image});
  EXPECT_TRUE(p.engine.pulls.empty());
  EXPECT_TRUE(p.engine.missing_images.contains(image));
  EXPECT_TRUE(p.engine.failed_sources.empty());
  // The slot itself must survive the denial; at() throws if it is gone.
  EXPECT_FALSE(p.engine.pull_slots.at({p.peer, PeerLane::Lan}).cooldown_until);
  auto again = p.have(image);  // the same peer on the same lane at once
  ASSERT_TRUE(again);
  // A new transfer id keeps late answers to the denied pull from matching the new one.
  EXPECT_NE(*again, *transfer);
}

// The engine chooses the lane itself: LAN if that pair is fit, the relay while the LAN pair rests,
// and LAN again once the rest is over.
TEST(ImagePull, LanFirstRelayWhileTheLanPairRests) {
  Puller p;
  const std::string image = p.paste(10);
  auto transfer = p.have(image, PeerLane::Relay);  // the BlobHave's own lane does not matter
  ASSERT_TRUE(transfer);
  EXPECT_EQ(p.engine.pulls.at(image).lane, PeerLane::Lan);
  EXPECT_EQ(p.engine.pulls.at(image).link, 9u);
  // The op declared 10 bytes, so 11 end the pull.
  p.chunk(image, *transfer, 0, true, Bytes(11, 0));  // wrong size
  ASSERT_TRUE(abandoned(p, image, PeerLane::Lan, p.take()));
  // The BlobHave comes over the LAN, yet the pull goes to the relay link because the LAN pair has
  // just failed.
  ASSERT_TRUE(p.have(image));
  ASSERT_EQ(p.engine.pulls.size(), 1u);
  EXPECT_EQ(p.engine.pulls.at(image).lane, PeerLane::Relay);
  EXPECT_EQ(p.engine.pulls.at(image).link, 5u);
  // The relay pair fails too: nothing qualifies until the cool-downs end.
  p.chunk(image, p.engine.pulls.at(image).transfer, 0, true, Bytes(11, 0), PeerLane::Relay);
  EXPECT_FALSE(p.have(image));
  // Both pairs failed in the same tick T and rest until T + 10. After nine ticks nothing qualifies
  // yet; the tenth frees both and also clears the failure record.
  for (int i = 0; i < 9; ++i) tick(p.engine);
  EXPECT_FALSE(p.have(image));
  tick(p.engine);
  EXPECT_TRUE(p.engine.failed_sources.empty());
  EXPECT_TRUE(p.have(image));
  EXPECT_EQ(p.engine.pulls.at(image).lane, PeerLane::Lan);
}

// A BlobHave starts a pull only for a missing image of acceptable declared size, from a device
// with a slot, and while no other pull is running.
TEST(ImagePull, IgnoredHaves) {
  Puller p;
  const std::string first = p.paste(10);
  const std::string second = p.paste(10);
  const std::string empty = p.paste(1, 0);
  // One byte more than 32 MiB. Only the declared size is large; the picture behind it has one
  // byte.
  const std::string huge = p.paste(1, 33554433);
  EXPECT_FALSE(p.have(empty));
  EXPECT_FALSE(p.have(huge));
  EXPECT_FALSE(p.have("01K20000000000000000000099"));  // not missing
  EXPECT_FALSE(p.have(first, PeerLane::Lan, test::device(7)));  // no slot for that device
  ASSERT_TRUE(p.have(first));
  EXPECT_FALSE(p.have(second));  // one pull at a time
  EXPECT_EQ(p.engine.pulls.size(), 1u);
  // Never-pullable sizes stay on the list and keep being asked for.
  p.engine.pulls.clear();
  auto wants = star_wants(tick(p.engine));
  EXPECT_EQ(std::set(wants.begin(), wants.end()), (std::set{second, empty, huge}));
}

// Length, index and flag are right, so only the digest over the whole picture can fail.
TEST(ImagePull, WrongBytesAreRefusedAndAbandoned) {
  Puller p;
  const std::string image = p.paste(100);
  auto transfer = p.have(image);
  ASSERT_TRUE(transfer);
  p.chunk(image, *transfer, 0, true, Bytes(100, 0xEE));
  // The notice is read without draining the outputs, because abandoned() below needs the want from
  // the same step.
  auto refused = p.notices<EngineNotice::Refused>();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].peer, p.peer);
  EXPECT_EQ(refused[0].text, fmt::format("图字节验货失败({}):sha256 不符", image));
  EXPECT_TRUE(abandoned(p, image, PeerLane::Lan, p.out));
  EXPECT_FALSE(p.stored_sha(image));
}

// Switching images off stops this device from fetching, even in the middle of a pull, but not from
// serving what it stores.
TEST(ImagePull, ImagesOffIgnoresHaveAndChunkButServes) {
  Puller p;
  const std::string image = p.paste(10);
  auto transfer = p.have(image);
  ASSERT_TRUE(transfer);
  p.engine.images_off = true;
  p.chunk(image, *transfer, 0, true, p.slice(image, 0));
  EXPECT_FALSE(p.stored_sha(image));
  // The chunk was ignored, not rejected: the pull stays and still waits for index 0.
  EXPECT_EQ(p.engine.pulls.at(image).next_idx, 0u);
  p.engine.pulls.clear();
  // The image is put back by hand so that the switch, and not a missing entry, is the reason for
  // the refusal below.
  p.engine.missing_images.insert(image);
  EXPECT_FALSE(p.have(image));

  const std::string mine = notes::capture_note(p.conn, *p.clock, "mine");
  const std::string stored = images::add(p.conn, *p.clock, mine, picture(5), "image/png").id;
  // Drains the outputs so that the first one below is the answer to the want.
  p.take();
  p.deliver(p.other, Msg{Msg::BlobWant{stored}}, PeerLane::Lan);
  auto out = p.take();
  ASSERT_FALSE(out.empty());
  auto* send = std::get_if<EngineOutput::Send>(&out[0].kind);
  ASSERT_TRUE(send);
  EXPECT_TRUE(std::holds_alternative<Msg::BlobHave>(send->msg.kind));
}

// The serving side answers a want with BlobHave or silence, and a pull with a request to serve the
// bytes or a denial.
TEST(ImageServe, AnswersOnTheArrivalLane) {
  RecvSpace s;
  const std::string item = notes::capture_note(s.conn, *s.clock, "idea");
  const std::string stored = images::add(s.conn, *s.clock, item, picture(kChunk + 1), "image/png").id;
  const std::string absent = "01K20000000000000000000099";
  const std::string peer = test::device(1);
  const std::string transfer = ulid::mint();
  // Clears the outputs, delivers one message and expects exactly one output. It returns a copy, so
  // later clearing does not invalidate it.
  auto only_send = [&](Msg msg, PeerLane lane) {
    s.out.clear();
    s.deliver(peer, std::move(msg), lane);
    EXPECT_EQ(s.out.size(), 1u);
    auto* send = s.out.empty() ? nullptr : std::get_if<EngineOutput::Send>(&s.out[0].kind);
    return send ? std::optional(*send) : std::nullopt;
  };
  auto have = only_send(Msg{Msg::BlobWant{stored}}, PeerLane::Lan);
  ASSERT_TRUE(have);
  EXPECT_EQ(have->to, peer);
  EXPECT_EQ(have->lane, PeerLane::Lan);
  have = only_send(Msg{Msg::BlobWant{stored}}, PeerLane::Relay);
  ASSERT_TRUE(have);
  // An answer to a relayed want has its lane unset, whereas a want from the LAN is answered on the
  // LAN explicitly.
  EXPECT_EQ(have->lane, PeerLane::Unset);
  s.out.clear();
  s.deliver(peer, Msg{Msg::BlobWant{absent}}, PeerLane::Lan);
  // A want for a picture not stored here gets no answer, unlike a pull for it, which is denied
  // below.
  EXPECT_TRUE(s.out.empty());

  auto deny = only_send(Msg{Msg::BlobPull{absent, transfer}}, PeerLane::Relay);
  // If a refusal came instead of the denial, its text is reported before the assertion below stops
  // the test.
  for (const auto& o : s.out)
    if (auto* n = std::get_if<EngineOutput::Notice>(&o.kind))
      if (auto* r = std::get_if<EngineNotice::Refused>(&n->notice.kind)) ADD_FAILURE() << r->text;
  ASSERT_TRUE(deny);
  EXPECT_TRUE(deny->sticky);
  // Unlike the BlobHave above, a denial names the relay, since it must reach the lane on which the
  // pull runs.
  EXPECT_EQ(deny->lane, PeerLane::Relay);
  EXPECT_EQ(std::get<Msg::BlobDeny>(deny->msg.kind), (Msg::BlobDeny{absent, transfer}));

  s.out.clear();
  s.deliver(peer, Msg{Msg::BlobPull{stored, transfer}}, PeerLane::Relay);
  // The engine emits no chunks itself; it hands out the row id, the length and the transfer for
  // the bytes to be sent by.
  ASSERT_EQ(s.out.size(), 1u);
  auto serve = std::get<EngineOutput::ServeImage>(s.out[0].kind);
  EXPECT_EQ(serve.peer, peer);
  EXPECT_EQ(serve.transfer, transfer);
  EXPECT_EQ(serve.length, int64_t{kChunk} + 1);
  EXPECT_EQ(serve.lane, PeerLane::Relay);
  EXPECT_EQ(s.count(fmt::format("SELECT rowid FROM item_image WHERE id = '{}'", stored)), serve.rowid);

  // One message has a bad transfer and the other a bad image id. Either gives one refusal and
  // nothing else, so no denial echoes an invalid id.
  for (Msg bad : {Msg{Msg::BlobPull{stored, "not-a-ulid"}}, Msg{Msg::BlobPull{"x", transfer}}}) {
    s.out.clear();
    s.deliver(peer, std::move(bad), PeerLane::Lan);
    auto refused = s.notices<EngineNotice::Refused>();
    ASSERT_EQ(s.out.size(), 1u);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].text, "BlobPull 的 image_id / transfer 不是合法 ULID");
  }
}

// --- ticks, links and sessions -----------------------------------------------------------------

TEST(EngineTick, OneIdleTickSurvivesTheSecondAbandons) {
  Puller p;
  const std::string image = p.paste(kChunk + 1);
  auto transfer = p.have(image);
  ASSERT_TRUE(transfer);
  EXPECT_TRUE(tick(p.engine).empty());
  p.chunk(image, *transfer, 0, false, p.slice(image, 0));  // progress resets the idle count
  EXPECT_TRUE(tick(p.engine).empty());
  ASSERT_EQ(p.engine.pulls.size(), 1u);
  auto out = tick(p.engine);
  EXPECT_TRUE(abandoned(p, image, PeerLane::Lan, out));
}

// Releasing everything at the end of a relay session returns each running pull to a broadcast want
// and forgets the relay links, while LAN links and cool-downs stay.
TEST(EngineSession, ReleaseAllPullsAsksAgainForEach) {
  Puller p;
  const std::string first = p.paste(10);
  const std::string second = p.paste(10);
  EXPECT_TRUE(release_all_pulls(p.engine).empty());
  ASSERT_TRUE(p.have(first));
  // Two pulls at once cannot arise from messages; the release must still hand back each.
  InFlightPull extra = p.engine.pulls.at(first);
  // Mirrors what a real start does: an image being pulled is not on the missing list.
  p.engine.missing_images.erase(second);
  p.engine.pulls.emplace(second, extra);
  p.engine.relay_session = 4;
  // No pull runs for this id; the call serves to set a cool-down on device(2)'s relay slot.
  abandon_pull(p.engine, "01K20000000000000000000099", p.other, PeerLane::Relay, p.out);
  auto wants = star_wants(release_all_pulls(p.engine));
  EXPECT_EQ(wants, (std::vector{first, second}));
  EXPECT_TRUE(p.engine.pulls.empty());
  EXPECT_FALSE(p.engine.relay_session);
  EXPECT_FALSE(pull_slot(p.engine, p.peer, PeerLane::Relay));
  // A relay slot without a cool-down is removed outright, whereas the one still resting must stay,
  // or the release would cut the penalty short.
  EXPECT_FALSE(p.engine.pull_slots.contains({p.peer, PeerLane::Relay}));
  EXPECT_TRUE(p.engine.pull_slots.contains({p.other, PeerLane::Relay}));  // still cooling down
  EXPECT_EQ(pull_slot(p.engine, p.peer, PeerLane::Lan), 9u);
}

// A restart begins a new relay session: Hello goes out first and the wants for missing pictures
// come last. Relay state is dropped, while LAN links and waiting ops are kept.
TEST(EngineSession, RestartAfterBootstrapOpensWithHelloEndsWithWants) {
  Puller p;
  const std::string image = p.paste(10);
  ASSERT_TRUE(p.have(image, PeerLane::Lan));
  // One image failed on both lanes and one on the relay only. Afterwards the first keeps its LAN
  // entry and the second is gone entirely, with no empty set left behind.
  p.engine.failed_sources["01K20000000000000000000098"] = {{p.peer, PeerLane::Relay}, {p.peer, PeerLane::Lan}};
  p.engine.failed_sources["01K20000000000000000000097"] = {{p.peer, PeerLane::Relay}};
  // An op that cannot apply yet (its item has not arrived) waits in its origin's slot.
  Origin late(test::device(3));
  late.seq = 1;
  p.ops(p.other, late.id, {late.set_content("01K3000000000000000000LATE", "x")});
  ASSERT_EQ(p.engine.slots.at(late.id).pending.size(), 1u);
  // Set beforehand so that the reset shows: a new session may report clock skew again.
  p.engine.skew_noticed = true;

  auto out = restart_after_bootstrap(p.engine, p.conn, 0);
  ASSERT_FALSE(out.empty());
  auto* first = std::get_if<EngineOutput::Send>(&out.front().kind);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<Msg::Hello>(first->msg.kind));
  EXPECT_EQ(first->to, "*");
  auto* last = std::get_if<EngineOutput::Send>(&out.back().kind);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<Msg::BlobWant>(last->msg.kind).image_id, image);
  EXPECT_EQ(p.engine.relay_session, 1u);
  EXPECT_EQ(p.engine.session_generation, 1u);
  EXPECT_FALSE(p.engine.skew_noticed);
  EXPECT_TRUE(p.engine.pulls.empty());
  EXPECT_FALSE(p.engine.pull_slots.contains({p.peer, PeerLane::Relay}));
  EXPECT_EQ(pull_slot(p.engine, p.peer, PeerLane::Lan), 9u);
  EXPECT_EQ(p.engine.failed_sources,
            (std::map<std::string, std::set<PeerAndLane>>{{"01K20000000000000000000098", {{p.peer, PeerLane::Lan}}}}));
  EXPECT_EQ(p.engine.slots.at(late.id).pending.size(), 1u);
  // The op is still waiting, but the position already asked for is forgotten, so the new session
  // can ask for the gap again.
  EXPECT_FALSE(p.engine.slots.at(late.id).want_from);
}

// Pulls are tied to a peer, a lane and a link number. Only the loss or replacement of that very
// link releases them, and a release is no failure: the image is wanted again without a cool-down.
TEST(EngineSession, LinkLossReleasesANewLinkRebinds) {
  Puller p;
  const std::string image = p.paste(10);
  ASSERT_TRUE(p.have(image));
  // Losing another link number, or the relay session, leaves the LAN pull alone.
  EXPECT_TRUE(release_pulls_on_link_loss(p.engine, p.peer, 8).empty());
  EXPECT_TRUE(release_pulls_of_offline(p.engine, p.peer).empty());
  EXPECT_EQ(p.engine.pulls.size(), 1u);
  // Going offline has dropped the peer's relay binding although no pull ran there, so it is bound
  // again for the relay pull below.
  release_pulls_where(p.engine, p.peer, PeerLane::Relay, 5);
  EXPECT_EQ(star_wants(release_pulls_on_link_loss(p.engine, p.peer, 9)), std::vector{image});
  EXPECT_TRUE(p.engine.pulls.empty());
  EXPECT_FALSE(p.engine.pull_slots.contains({p.peer, PeerLane::Lan}));
  EXPECT_TRUE(p.engine.failed_sources.empty());

  ASSERT_TRUE(p.have(image, PeerLane::Relay));  // over the relay now
  // The peer is bound on the relay only at this point, and only the device with a LAN slot is
  // listed.
  EXPECT_TRUE(pull_slot_keys(p.engine) == std::vector{p.other});
  auto up = hello_and_release(p.engine, p.conn, p.peer, 11);
  ASSERT_FALSE(up.empty());
  auto* hello = std::get_if<EngineOutput::Send>(&up.front().kind);
  ASSERT_TRUE(hello && std::holds_alternative<Msg::Hello>(hello->msg.kind));
  EXPECT_EQ(hello->lane, PeerLane::Lan);
  EXPECT_TRUE(star_wants(up).empty());  // the relay pull is not bound to the LAN
  EXPECT_EQ(p.engine.pulls.size(), 1u);
  // False while both lanes are bound; it turns true below once the relay binding is gone.
  EXPECT_FALSE(pull_slot_of_peer(p.engine, p.peer));  // linked on both lanes
  EXPECT_EQ(star_wants(release_pulls_of_offline(p.engine, p.peer)), std::vector{image});
  EXPECT_TRUE(pull_slot_of_peer(p.engine, p.peer));
  EXPECT_EQ(pull_slot_keys(p.engine), (std::vector{p.peer, p.other}));

  // A pull on LAN link 11 is released when the deck reports link 12 up, or finds no link at all.
  ASSERT_TRUE(p.have(image));
  // The running pull belongs to link 11, so link 12 releases it and takes over the slot.
  EXPECT_EQ(star_wants(hello_and_release(p.engine, p.conn, p.peer, 12)), std::vector{image});
  EXPECT_EQ(pull_slot(p.engine, p.peer, PeerLane::Lan), 12u);
  ASSERT_TRUE(p.have(image));
  EXPECT_EQ(star_wants(release_pulls_of_peer(p.engine, p.peer)), std::vector{image});
  EXPECT_FALSE(pull_slot(p.engine, p.peer, PeerLane::Lan));
  // The server's online report rebinds the relay only inside a session.
  EXPECT_TRUE(release_pulls_of_session(p.engine, p.peer).empty());
  EXPECT_FALSE(pull_slot(p.engine, p.peer, PeerLane::Relay));
  p.engine.relay_session = 2;
  release_pulls_of_session(p.engine, p.peer);
  // Within a session the relay slot takes the session number as its link number.
  EXPECT_EQ(pull_slot(p.engine, p.peer, PeerLane::Relay), 2u);
}

// SQLite calls this for each column a statement reads while compiling it. Denying oplog.kind makes
// the tombstone scan fail, which shows whether it was attempted. The names are null for some
// actions, hence the checks.
int deny_oplog_kind(void*, int action, const char* table, const char* column, const char*, const char*) {
  const bool scan = action == SQLITE_READ && table && column && std::string_view(table) == "oplog" &&
                    std::string_view(column) == "kind";
  return scan ? SQLITE_DENY : SQLITE_OK;
}

// Deletions made on this device reach the engine only through this scan of its own ops. Images so
// deleted leave the missing list, the pulls and the failure records.
TEST(EngineSession, LocalDeletionsLeaveTheMissingList) {
  Puller p;
  const std::string doomed = notes::capture_note(p.conn, *p.clock, "doomed");
  const std::string keep = p.paste(10);
  const std::string pic = p.paste_into(doomed, 10);
  const std::string gone = p.paste(10);
  ASSERT_EQ(p.engine.missing_images, (std::set{keep, pic, gone}));
  // The picture on the doomed note is being fetched, so the deletion has to end a running pull as
  // well.
  ASSERT_TRUE(p.have(pic));
  p.engine.failed_sources[gone] = {{p.peer, PeerLane::Relay}};
  scan_local_tombstones(p.engine, p.conn);  // nothing deleted yet
  EXPECT_EQ(p.engine.pulls.size(), 1u);

  notes::delete_inbox_note(p.conn, *p.clock, doomed);
  {  // the picture never arrived here, so only its tombstone is written
    Transaction tx(p.conn);
    oplog::append(p.conn, *p.clock, "image", gone, "image_tombstone", {{"item_id", p.item}});
    tx.commit();
  }
  scan_local_tombstones(p.engine, p.conn);
  EXPECT_EQ(p.engine.missing_images, std::set{keep});
  EXPECT_TRUE(p.engine.pulls.empty());
  EXPECT_TRUE(p.engine.failed_sources.empty());
  // The scan remembers how far it has read; with the mark at the own watermark, the next call has
  // nothing to look at.
  EXPECT_EQ(p.engine.tombstone_scan_upto, p.watermark(p.self));

  // With nothing new the scan statement is never run: it would be refused here.
  p.conn.set_authorizer(deny_oplog_kind, nullptr);
  EXPECT_NO_THROW(scan_local_tombstones(p.engine, p.conn));
  // Lifted while the note is written, so that the denial can only hit the scan.
  p.conn.set_authorizer(nullptr, nullptr);
  notes::capture_note(p.conn, *p.clock, "new");
  p.conn.set_authorizer(deny_oplog_kind, nullptr);
  // The new op raised the watermark past the mark, so the scan runs again and is refused.
  EXPECT_THROW(scan_local_tombstones(p.engine, p.conn), Error);
  p.conn.set_authorizer(nullptr, nullptr);
}

}  // namespace
}  // namespace qv::sync::engine
