// A mesh of sync engines, each on its own space file, wired through a stand-in deck: every Send
// output is encoded by the peer-message codec and queued for its recipients ("*": every other
// node); ServePeer takes op batches from the node's serving registry and queues them as Ops frames,
// committing each credential as its frame is queued; ServeImage reads the picture in chunks and
// queues them as BlobChunk frames (a row gone meanwhile: BlobDeny). Every pair of nodes is linked
// on both lanes; a frame goes on the lane its output names, an unpinned one on a lane the
// scheduler picks. A seeded scheduler delivers the queued frames
// in a shuffled order, drops and duplicates some, and logs what it did.
//
// Single-threaded: the mesh plays the deck's task of every node, so it holds each node's "db" and
// "clock" for the whole of a delivery simply by being the only user.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/sql.h"
#include "oplog/clock.h"
#include "sync/engine/engine.h"

namespace qv::test {

struct MeshNode {
  std::string id;  // the node's device id
  Conn conn;
  std::optional<clock::Clock> clock;
  sync::engine::SyncEngine engine;
};

struct MeshStats {
  uint64_t delivered = 0, dropped = 0, duplicated = 0;
  uint64_t gap_wants = 0;  // Wants to "*" for a gap, a bound or an eviction
  uint64_t catchups = 0;   // Want frames that made a peer serve
  uint64_t frozen = 0, quarantined = 0, refused = 0;
  uint64_t chunks = 0;  // BlobChunk frames queued
  std::vector<std::string> errors;  // texts of failed calls
};

class EngineMesh {
 public:
  // n nodes with space files in dir; the scheduler's randomness comes from seed.
  EngineMesh(int n, const std::filesystem::path& dir, uint32_t seed);

  size_t size() const { return nodes_.size(); }
  MeshNode& node(size_t i) { return *nodes_[i]; }

  // Fault rates of the scheduler, 0 to 1; `window` is how far ahead of a queue's front a frame may
  // be picked (1: in order).
  double drop_rate = 0, duplicate_rate = 0;
  size_t window = 1;

  // The node wrote local operations: register them and serve them.
  void after_local_write(size_t i);
  // Every node sends its Hello to "*".
  void hello_all();
  // Every node's engine tick (its outputs carried out), then works are refreshed and served.
  void tick_all();
  // Delivers one queued frame; false when every queue is empty.
  bool step();
  // Steps until nothing is queued or `limit` frames were handled.
  void run(uint64_t limit = UINT64_MAX);
  // Faults off; rounds of Hello, ticks and delivery until the queues stay empty.
  void quiet(int rounds = 6);

  const MeshStats& stats() const { return stats_; }
  const std::vector<std::string>& schedule_log() const { return log_; }

 private:
  struct Frame {
    size_t from;
    std::vector<uint8_t> bytes;
    sync::engine::PeerLane lane;
  };
  void carry_out(size_t i, sync::engine::EngineOutputs& outputs, bool from_want);
  void enqueue(size_t from, const std::string& to, const sync::engine::Msg& msg,
               sync::engine::PeerLane lane = sync::engine::PeerLane::Unset);
  void stream_image(size_t i, const sync::engine::EngineOutput::ServeImage& serve);
  void serve(size_t i, const std::string& target);
  void deliver(size_t to, const Frame& frame);
  std::optional<size_t> index_of(const std::string& device) const;

  std::vector<std::unique_ptr<MeshNode>> nodes_;
  std::vector<std::deque<Frame>> queues_;
  std::mt19937 rng_;
  MeshStats stats_;
  std::vector<std::string> log_;
};

}  // namespace qv::test
