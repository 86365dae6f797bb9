// The two pumps of one LAN link, started by the link set when the deck attaches the link.
//
// The read loop turns each frame on the TCP stream into a LinkFrameEvent (its undecoded body) for
// the deck, after checking that it is no handshake message and that a Frame comes from the link's
// peer and goes to this device or "*". It waits for room on the space's frame channel, so a slow
// deck slows the peer down through TCP. The write loop writes what the deck queued first, then on
// its own supplies the peer with op batches (take_ops_batch) and picture chunks (read_chunk_blocking),
// one for one while both wait, both on the blocking pool. It waits on the link's two signals (an
// item was queued; supply may be waiting) and drains its queues without waiting, so no item is ever
// lost in a losing branch of a multi-way wait; the queued-bytes counter falls after each write.
//
// Either loop that meets a fatal condition sends one LinkEndedEvent with its reason and ends; the
// write loop then shuts its sending direction. A loop whose channel or queue is closed ends
// quietly. Removing the link aborts both; a batch credential held or still in a pool result then
// rolls back when it is dropped.
//
// Both loops of a link run on one strand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/rt/fwd.h"
#include "sync/transport/frame_hooks.h"
#include "sync/transport/link_set.h"

namespace qv::sync::transport::lan_pump {

inline constexpr unsigned kPassesBeforeYield = 8;

// One chunk read for a picture pull.
struct ChunkBytes {
  std::vector<uint8_t> data;
};
struct NoSuchChunk {};  // the row is gone or changed, or the index is past the last chunk
struct ChunkError {
  std::string text;
};
struct ChunkIdentityChanged {};
using ChunkRead = std::variant<ChunkBytes, NoSuchChunk, ChunkError, ChunkIdentityChanged>;

// Takes "db" (poisoned: "db mutex poisoned"), checks the identity, reads chunk idx of the job's
// picture. Runs on the blocking pool. REQUIRES: the caller does not hold "db".
ChunkRead read_chunk_blocking(const OpSupplyContext& context, const BlobItem& job, uint32_t idx);

struct ReadLoop {
  std::string peer;
  std::string own_id;
  uint64_t link_seq = 0;
  std::shared_ptr<boost::asio::ip::tcp::socket> stream;
  FrameEvents frame_events;
  EndedEvents ended_events;
};
rt::Awaitable<void> read_loop(ReadLoop loop);

struct WriteLoop {
  std::string peer;
  uint64_t link_seq = 0;
  std::shared_ptr<boost::asio::ip::tcp::socket> stream;
  std::shared_ptr<LinkQueues> queues;
  std::shared_ptr<OpSupplyContext> supply;  // none: nothing is supplied, queued frames only
  EndedEvents ended_events;
  rt::Executor blocking;  // the blocking pool
};
rt::Awaitable<void> write_loop(WriteLoop loop);

// The link set's pumps: both loops of a link on one strand of io, pool work on blocking.
class LanPumps final : public LinkPumps {
 public:
  LanPumps(rt::Executor io, rt::Executor blocking);
  PumpTasks start(PumpStart start) override;

 private:
  rt::Executor io_;
  rt::Executor blocking_;
};

}  // namespace qv::sync::transport::lan_pump
