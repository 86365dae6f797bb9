/*
 * Holds at most one LAN link per peer and hands outgoing frames and blobs to that link's bounded
 * queues, which its pumps drain. A new link goes through admit, take_link_seq and attach, in that
 * order; from then on its link_seq tells it apart from earlier links to the same peer, so late
 * events can be recognised as stale. A link that exceeds a limit is dropped rather than waited
 * for, and the outcome tells the caller which links went and why. The map has no lock, so calls
 * must not overlap; only the queues and their byte counters are shared with the pumps.
 */
#include "sync/transport/link_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/error.h"

namespace qv::sync::transport {

namespace {
constexpr std::string_view kTieRefused = "同对端已有链路且它的 link_id 更小(按 §7 二级规则保留在位那条)";
constexpr std::string_view kWriterEnded = "链路写端已收场";
}  // namespace

// last_frame starts at the attach time, so a link that has not yet received anything gets the full
// silence period.
LinkEntry::LinkEntry(LinkId id, uint64_t seq, std::shared_ptr<LinkQueues> link_queues, PumpTasks tasks,
                     std::chrono::steady_clock::time_point now)
    : link_id(id), link_seq(seq), queues(std::move(link_queues)), pumps(std::move(tasks)), last_frame(now) {}

// Erasing an entry is what ends a link: removal, replacement, dropping and clear all rely on this
// destructor to stop the pumps and close the queues.
LinkEntry::~LinkEntry() {
  pumps.reader.abort();
  pumps.writer.abort();
  if (queues) {  // a moved-from entry holds nothing
    queues->frames.close();
    queues->blobs.close();
    queues->queued.raise();  // a writer waiting for work sees the close
  }
}

LinkSet::LinkSet(std::shared_ptr<LinkPumps> pumps, FrameEvents frame_events, EndedEvents ended_events,
                 MonoClock clock)
    : pumps_(std::move(pumps)),
      frame_events_(std::move(frame_events)),
      ended_events_(std::move(ended_events)),
      clock_(std::move(clock)),
      active_view_(std::make_shared<Mutex<std::set<std::string>>>("lan active view")) {}

std::chrono::steady_clock::time_point LinkSet::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Changes nothing itself; attach does the replacing. If the present link has id 5, a new one with
// id 3 is admitted, while 5 or 7 is refused. A replacement skips the limit because the number of
// links does not grow.
std::optional<std::string> LinkSet::admit(const std::string& peer_id, const LinkId& link_id) const {
  if (auto at = links_.find(peer_id); at != links_.end()) {
    // Both devices apply this to the same two links, so both keep the one with the smaller id.
    if (at->second.link_id > link_id) return std::nullopt;
    return std::string(kTieRefused);
  }
  if (links_.size() >= kMaxLinks) return fmt::format("本空间局域网链路已满({} 条):新对端的直连不可用", kMaxLinks);
  return std::nullopt;
}

// Returns nothing at the maximum instead of wrapping: a repeated number would let a stale event
// match a newer link.
std::optional<uint64_t> LinkSet::take_link_seq() {
  if (next_link_seq_ == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return ++next_link_seq_;
}

// Expects that admit allowed this peer and that link_seq came from take_link_seq; neither is
// checked again here.
void LinkSet::attach(uint64_t link_seq, const std::string& own_id, HandshakenLink link,
                     std::shared_ptr<OpSupplyContext> supply) {
  boost::system::error_code ignored;
  // Turns off the delaying of small writes. A failure is ignored because the link works without
  // it, only slower.
  link.stream.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  auto stream = std::make_shared<boost::asio::ip::tcp::socket>(std::move(link.stream));
  auto queues = std::make_shared<LinkQueues>();
  PumpTasks tasks = pumps_->start(PumpStart{std::move(stream), link.peer_id, own_id, link_seq, queues,
                                            std::move(supply), frame_events_, ended_events_});
  // Needed before emplace, which keeps an existing entry: the new LinkEntry would then be
  // destroyed and its just-started pumps aborted.
  links_.erase(link.peer_id);  // the link admit allowed to be replaced: its pumps end here
  links_.emplace(link.peer_id, LinkEntry(link.link_id, link_seq, std::move(queues), std::move(tasks), now()));
}

EnqueueOutcome::LinkDropped LinkSet::drop(std::unordered_map<std::string, LinkEntry>::iterator at,
                                          std::string reason) {
  // Read before the erase, which destroys the entry.
  uint64_t seq = at->second.link_seq;
  links_.erase(at);
  return {std::move(reason), seq};
}

// Equal loads go to the smaller peer id, so the map's unspecified order does not pick the victim.
// Links with nothing queued are not candidates; if none has bytes, heaviest stays empty.
Heaviest LinkSet::heaviest() const {
  Heaviest out;
  for (const auto& [peer, entry] : links_) {
    uint64_t bytes = entry.queues->queued_bytes.load();
    out.total += bytes;
    if (bytes == 0) continue;
    if (!out.heaviest || bytes > out.heaviest->bytes || (bytes == out.heaviest->bytes && peer < out.heaviest->peer_id))
      out.heaviest = Heaviest::Link{peer, entry.link_seq, bytes};
  }
  return out;
}

// Checks the link's own byte limit first, then makes room in the space's budget by dropping the
// heaviest links, then pushes. With a budget of 100, 90 queued and a frame of 20, dropping a link
// that holds 60 leaves 30 + 20, which fits. The evicted list is filled even when the target link
// itself is dropped afterwards.
EnqueueOutcome LinkSet::enqueue(const std::string& peer_id, Frame frame) {
  EnqueueOutcome result{{}, EnqueueOutcome::Sent{}};
  const uint64_t n = frame->size();
  auto at = links_.find(peer_id);
  if (at == links_.end()) {
    result.outcome = EnqueueOutcome::NoLink{};
    return result;
  }
  if (at->second.queues->queued_bytes.load() + n > kLinkBytes) {
    result.outcome = drop(at, fmt::format("链路发送队列超字节上界({} MiB)", kLinkBytes >> 20));
    return result;
  }
  // The pumps drain while we look: a victim is only taken when two samples agree on it.
  for (;;) {
    Heaviest first = heaviest();
    if (first.total + n <= kSpaceLanBytes || !first.heaviest) break;
    Heaviest second = heaviest();
    if (second.total + n <= kSpaceLanBytes) break;
    // The load shifted between the samples, so measure again rather than drop a link that may have
    // just drained.
    if (second.heaviest != first.heaviest) continue;
    std::string reason = fmt::format("本空间 lan 发送预算耗尽({} MiB):摘的是积压最多的那条", kSpaceLanBytes >> 20);
    auto victim = links_.find(first.heaviest->peer_id);
    EnqueueOutcome::LinkDropped dropped = drop(victim, reason);
    // The target was itself the heaviest: the frame has nowhere to go, so this is the outcome and
    // not an eviction.
    if (first.heaviest->peer_id == peer_id) {
      result.outcome = std::move(dropped);
      return result;
    }
    result.evicted.push_back(Evicted{first.heaviest->peer_id, std::move(reason), dropped.link_seq});
  }
  // Still present: evictions removed only other peers, and losing the target returned above.
  at = links_.find(peer_id);
  LinkQueues& queues = *at->second.queues;
  // Counted before the push, because the writer may take the frame at once; if its subtraction
  // came first, the unsigned counter would wrap.
  queues.queued_bytes += n;
  switch (queues.frames.try_push(std::move(frame))) {
    case Push::Accepted:
      queues.queued.raise();
      return result;
    case Push::Full:
      // Must precede drop, which erases the entry that queues was reached through.
      queues.queued_bytes -= n;
      result.outcome = drop(at, fmt::format("链路发送队列已满({} 帧)", kLinkFrames));
      return result;
    case Push::Closed:
      queues.queued_bytes -= n;
      result.outcome = drop(at, std::string(kWriterEnded));
      return result;
  }
  return result;
}

// Blobs are limited by number only; this path does not touch queued_bytes, so they do not weigh in
// the choice of the heaviest link. A full or closed queue ends the whole link, frames included.
BlobOutcome LinkSet::send_blob_bytes(const std::string& peer_id, BlobItem item) {
  auto at = links_.find(peer_id);
  if (at == links_.end()) return BlobNoLink{};
  switch (at->second.queues->blobs.try_push(std::move(item))) {
    case Push::Accepted:
      at->second.queues->queued.raise();
      return BlobSent{};
    case Push::Full: {
      auto dropped = drop(at, fmt::format("图字节供流队列已满({} 笔)", kLinkBlobs));
      return BlobLinkClosed{std::move(dropped.reason), dropped.link_seq};
    }
    case Push::Closed: {
      auto dropped = drop(at, std::string(kWriterEnded));
      return BlobLinkClosed{std::move(dropped.reason), dropped.link_seq};
    }
  }
  return BlobNoLink{};
}

// Only reports: the caller closes the silent links, using the returned link_seq. Both lists follow
// the sorted order of peer_ids.
SilentLinks LinkSet::silent_links() const {
  SilentLinks out;
  const auto current = now();
  for (const std::string& peer : peer_ids()) {
    const LinkEntry& entry = links_.at(peer);
    // Whole seconds elapsed: 89.9 s is 89, not yet silent.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(current - entry.last_frame);
    if (elapsed >= silence_limit_)
      out.silent.emplace_back(peer, entry.link_seq);
    else
      out.others.push_back(peer);
  }
  return out;
}

// If link 4 was replaced by link 5, a late end event for 4 returns false and leaves 5 running.
bool LinkSet::remove(const std::string& peer_id, uint64_t link_seq) {
  auto at = links_.find(peer_id);
  if (at == links_.end() || at->second.link_seq != link_seq) return false;
  links_.erase(at);
  return true;
}

bool LinkSet::is_current(const std::string& peer_id, uint64_t link_seq) const {
  auto at = links_.find(peer_id);
  return at != links_.end() && at->second.link_seq == link_seq;
}

// A frame from a replaced link returns false and does not extend its successor's silence period.
bool LinkSet::touch(const std::string& peer_id, uint64_t link_seq) {
  auto at = links_.find(peer_id);
  if (at == links_.end() || at->second.link_seq != link_seq) return false;
  at->second.last_frame = now();
  return true;
}

std::vector<std::string> LinkSet::peer_ids() const {
  std::vector<std::string> ids;
  ids.reserve(links_.size());
  for (const auto& [peer, entry] : links_) ids.push_back(peer);
  // The map has no fixed order; sorting makes results built from this list repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void LinkSet::wake(const std::string& peer_id) {
  if (auto at = links_.find(peer_id); at != links_.end()) at->second.queues->wake.raise();
}

bool LinkSet::has_link(const std::string& peer_id) const { return links_.contains(peer_id); }

// peer_ids must come from this set with no link removed since, or the lookup panics. Peers outside
// devices are skipped before that lookup, and the input order is kept.
std::vector<std::pair<std::string, uint64_t>> LinkSet::linked_in(const std::vector<std::string>& peer_ids,
                                                                 const std::set<std::string>& devices) const {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const std::string& peer : peer_ids) {
    if (!devices.contains(peer)) continue;
    auto at = links_.find(peer);
    if (at == links_.end()) panic("linked_in 的输入取自 peer_ids,每个都有链路");
    out.emplace_back(peer, at->second.link_seq);
  }
  return out;
}

void LinkSet::clear() { links_.clear(); }

}  // namespace qv::sync::transport
