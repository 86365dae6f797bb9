/*
 * Runs several sync engines in one process, each on its own database, and plays the network
 * between them. What an engine puts out is carried out at once, which for a message means encoding
 * it into the queue of each receiver. Nothing is delivered until a step takes a frame from a
 * queue, and that step may drop, duplicate or reorder it. A delivered frame goes into the
 * receiving engine, whose outputs fill the queues again. All random choices here draw from one
 * seeded generator.
 */
#include "util/engine_mesh.h"

#include <fmt/format.h>

#include "base/error.h"
#include "notebook/missing_images.h"
#include "spaces/space_runtime.h"
#include "sync/codec/msg.h"
#include "sync/engine/ops_serve.h"

namespace qv::test {

using sync::engine::EngineNotice;
using sync::engine::EngineOutput;
using sync::engine::EngineOutputs;
using sync::engine::Msg;
using sync::engine::PeerLane;
namespace ops_serve = sync::ops_serve;

EngineMesh::EngineMesh(int n, const std::filesystem::path& dir, uint32_t seed) : rng_(seed) {
  for (int i = 0; i < n; ++i) {
    auto node = std::make_unique<MeshNode>(MeshNode{"", db::open(dir / fmt::format("node{}.sqlite3", i)), {}, {}});
    // Has to come before the id is read and before any peer is addressed by it.
    node->clock.emplace(clock::Clock::load(node->conn));  // mints the node's device id
    node->id = node->clock->device_id();
    node->engine = sync::engine::assemble(node->conn, false, ops_serve::make_works(),
                                          std::make_shared<sync::supervisor::PeerCaps>());
    sync::engine::init_missing_images(node->engine, node->conn);
    nodes_.push_back(std::move(node));
  }
  queues_.resize(nodes_.size());
  // A second pass, because each node needs the ids of all the others. With 3 nodes that makes 6
  // ordered pairs, each released on both lanes.
  for (auto& node : nodes_)
    for (auto& peer : nodes_) {
      if (node == peer) continue;
      sync::engine::release_pulls_where(node->engine, peer->id, PeerLane::Relay, 0);
      sync::engine::release_pulls_where(node->engine, peer->id, PeerLane::Lan, 1);
    }
}

std::optional<size_t> EngineMesh::index_of(const std::string& device) const {
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i]->id == device) return i;
  return std::nullopt;
}

// Encodes the message once and copies the frame to each receiver. A frame addressed to its own
// sender or to an unknown id lands in no queue.
void EngineMesh::enqueue(size_t from, const std::string& to, const Msg& msg, PeerLane lane) {
  Frame frame{from, {}, lane};
  sync::engine::encode_msg(msg, frame.bytes);
  for (size_t j = 0; j < nodes_.size(); ++j) {
    if (j == from) continue;
    if (to != "*" && nodes_[j]->id != to) continue;
    // Tests the argument and not frame.lane, which the first draw overwrites. Each receiver of a
    // broadcast thus gets its own draw, one over Lan and another perhaps over Relay.
    if (lane == PeerLane::Unset) frame.lane = std::bernoulli_distribution(0.5)(rng_) ? PeerLane::Lan : PeerLane::Relay;
    queues_[j].push_back(frame);
  }
}

// The picture goes out whole at once, chunk by chunk on the lane the pull came in on; a row that
// changed under the stream ends it with a refusal, as the deck does.
void EngineMesh::stream_image(size_t i, const EngineOutput::ServeImage& serve) {
  const sync::engine::ImageStream stream{serve.image_id, serve.rowid, serve.length};
  const uint32_t count = sync::engine::image_chunk_count(serve.length);
  for (uint32_t idx = 0; idx < count; ++idx) {
    std::optional<std::vector<uint8_t>> data = sync::engine::read_image_chunk(nodes_[i]->conn, stream, idx);
    if (!data) {
      // Chunks queued before the refusal stay queued, so the receiver may still get them.
      enqueue(i, serve.peer, Msg{Msg::BlobDeny{serve.image_id, serve.transfer}}, serve.lane);
      return;
    }
    enqueue(i, serve.peer, Msg{Msg::BlobChunk{serve.image_id, serve.transfer, idx, idx + 1 == count, std::move(*data)}},
            serve.lane);
    ++stats_.chunks;
  }
}

// Takes the target's batches while it is ready; each goes out as one Ops frame and its credential is
// committed as the frame is queued.
void EngineMesh::serve(size_t i, const std::string& target) {
  MeshNode& node = *nodes_[i];
  // Caps the loop at 10000 batches, so a work that never runs dry cannot hang the test.
  for (int guard = 0; guard < 10000; ++guard) {
    auto works = ops_serve::lock_works(*node.engine.works);
    ops_serve::ServeWork* work = works->find(target);
    if (!work || !work->ready()) return;
    ops_serve::BatchAnswer answer = ops_serve::next_batch(*work, node.conn);
    auto* batch = std::get_if<ops_serve::OpsBatch>(&answer);
    if (!batch) return;
    // An empty batch sends no frame but is still committed below.
    if (!batch->ops.empty()) enqueue(i, target, Msg{Msg::Ops{batch->origin, batch->ops}});
    ops_serve::commit_inflight(*work, batch->work_id, batch->seq);
  }
}

// from_want is true only for the outputs of a delivered Want, so catchups leaves out peers served
// after a tick or a local write.
void EngineMesh::carry_out(size_t i, EngineOutputs& outputs, bool from_want) {
  for (EngineOutput& out : outputs) {
    if (auto* send = std::get_if<EngineOutput::Send>(&out.kind)) {
      if (auto* want = std::get_if<Msg::Want>(&send->msg.kind); want && send->to == "*") ++stats_.gap_wants;
      enqueue(i, send->to, send->msg, send->lane);
    } else if (auto* image = std::get_if<EngineOutput::ServeImage>(&out.kind)) {
      stream_image(i, *image);
    } else if (auto* peer = std::get_if<EngineOutput::ServePeer>(&out.kind)) {
      if (from_want) ++stats_.catchups;
      serve(i, peer->peer);
    } else if (auto* notice = std::get_if<EngineOutput::Notice>(&out.kind)) {
      const auto& kind = notice->notice.kind;
      if (std::holds_alternative<EngineNotice::Frozen>(kind)) ++stats_.frozen;
      if (std::holds_alternative<EngineNotice::Quarantined>(kind)) ++stats_.quarantined;
      if (auto* refused = std::get_if<EngineNotice::Refused>(&kind)) {
        ++stats_.refused;
        log_.push_back(fmt::format("node{} refused: {}", i, refused->text));
      }
    }
  }
  outputs.clear();
}

// Call this after writing to the node's database directly. It only queues frames; delivery waits
// for a step.
void EngineMesh::after_local_write(size_t i) {
  MeshNode& node = *nodes_[i];
  EngineOutputs outputs;
  sync::engine::scan_local_tombstones(node.engine, node.conn);
  ops_serve::register_local_outbound(node.engine, node.conn, outputs);
  carry_out(i, outputs, false);
}

void EngineMesh::hello_all() {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    EngineOutputs outputs;
    ops_serve::hello_frames(nodes_[i]->engine, nodes_[i]->conn, "*", PeerLane::Unset, outputs);
    carry_out(i, outputs, false);
  }
}

void EngineMesh::tick_all() {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    MeshNode& node = *nodes_[i];
    EngineOutputs outputs = sync::engine::tick(node.engine);
    ops_serve::refresh_works(node.engine, node.conn, outputs);
    carry_out(i, outputs, false);
    std::vector<std::string> targets;
    {
      // Copies the target names and lets go of the lock at the end of this block, because serve
      // takes the same lock itself.
      auto works = ops_serve::lock_works(*node.engine.works);
      targets = ops_serve::pending_works(*works);
    }
    for (const std::string& target : targets) serve(i, target);
  }
}

void EngineMesh::deliver(size_t to, const Frame& frame) {
  MeshNode& node = *nodes_[to];
  // Decoding stands outside the try, so a frame that cannot be decoded throws out to the caller,
  // while an engine error is only recorded in the stats.
  Msg msg = sync::engine::decode_msg(frame.bytes);
  // Read before msg is moved into the engine.
  const bool is_want = std::holds_alternative<Msg::Want>(msg.kind);
  EngineOutputs outputs;
  try {
    sync::engine::on_peer_msg(node.engine, node.conn, *node.clock, nodes_[frame.from]->id, frame.lane,
                              std::move(msg), outputs);
  } catch (const std::exception& e) {
    stats_.errors.push_back(e.what());
  }
  ++stats_.delivered;
  // Also runs after an engine error, so outputs added before the throw are still carried out.
  carry_out(to, outputs, is_want);
}

// True means that a frame was taken, even if it was then dropped; false means that all queues are
// empty.
bool EngineMesh::step() {
  std::vector<size_t> busy;
  for (size_t i = 0; i < queues_.size(); ++i)
    if (!queues_[i].empty()) busy.push_back(i);
  if (busy.empty()) return false;
  // Each receiver with waiting frames is equally likely, however long its queue is.
  size_t to = busy[std::uniform_int_distribution<size_t>(0, busy.size() - 1)(rng_)];
  auto& queue = queues_[to];
  // With a window of 4 and 10 frames waiting, one of the first 4 is picked. The window must be at
  // least 1, or reach - 1 below would wrap around.
  size_t reach = std::min(window, queue.size());
  size_t pick = std::uniform_int_distribution<size_t>(0, reach - 1)(rng_);
  Frame frame = std::move(queue[pick]);
  queue.erase(queue.begin() + static_cast<long>(pick));
  std::uniform_real_distribution<double> chance(0, 1);
  if (chance(rng_) < drop_rate) {
    ++stats_.dropped;
    log_.push_back(fmt::format("drop {}->{} #{}", frame.from, to, pick));
    return true;
  }
  if (chance(rng_) < duplicate_rate) {
    ++stats_.duplicated;
    log_.push_back(fmt::format("dup {}->{} #{}", frame.from, to, pick));
    // The copy goes to the back of the queue, where a later step may drop or duplicate it again.
    queue.push_back(frame);
  }
  if (pick) log_.push_back(fmt::format("reorder {}->{} #{}", frame.from, to, pick));
  deliver(to, frame);
  return true;
}

void EngineMesh::run(uint64_t limit) {
  for (uint64_t n = 0; n < limit && step(); ++n) {
  }
}

// Turns the faults off for good, as the old rates are not restored. A window of 1 makes each queue
// first in, first out. Every round drains the hellos and their answers before the tick, then
// drains what the tick sent.
void EngineMesh::quiet(int rounds) {
  drop_rate = 0;
  duplicate_rate = 0;
  window = 1;
  for (int r = 0; r < rounds; ++r) {
    hello_all();
    run();
    tick_all();
    run();
  }
}

}  // namespace qv::test
