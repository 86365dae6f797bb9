#include "sync/lan/lan_pump.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "base/rt/race.h"
#include "base/rt/run_on.h"
#include "base/sql.h"
#include "notebook/missing_images.h"
#include "sync/lan/frame_io.h"
#include "sync/transport/lan_records.h"
#include "sync/transport/status_publish.h"
#include "syncconf/epoch_gate.h"

namespace qv::sync::transport::lan_pump {

namespace asio = boost::asio;
using Socket = boost::asio::ip::tcp::socket;

namespace {

constexpr auto kAwait = asio::use_awaitable_t<rt::Executor>{};
constexpr auto kTuple = asio::as_tuple(kAwait);

constexpr std::string_view kHandshakeAfterSetup = "建链后又收到握手帧";
constexpr std::string_view kAddressMismatch = "帧地址不符:{}";
constexpr std::string_view kFromNotPeer = "Frame.from 不是本链路对端";
constexpr std::string_view kToNotUs = "Frame.to 不是本机也不是广播";

std::string address_mismatch(std::string_view detail) {
  return fmt::format(fmt::runtime(kAddressMismatch), lan::LanError::out_of_order(detail).text());
}

// Why a frame that decoded ends the link, or nothing when it goes to the deck.
std::optional<std::string> refusal(const lan::LanWire& wire, const std::string& peer, const std::string& own_id) {
  return std::visit(
      [&](const auto& kind) -> std::optional<std::string> {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, lan::LanWire::Frame>) {
          if (kind.from != peer) return address_mismatch(kFromNotPeer);
          if (kind.to != own_id && kind.to != "*") return address_mismatch(kToNotUs);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, lan::LanWire::Ping> || std::is_same_v<T, lan::LanWire::Pong>) {
          return std::nullopt;
        } else {
          return std::string(kHandshakeAfterSetup);
        }
      },
      wire.kind);
}

// What a job on the blocking pool gave: its value, or the text of the exception that ended it.
template <class R>
struct PoolResult {
  std::optional<R> value;
  std::string failure;
};

// Runs f on the blocking pool and hands its result back. A panic there is reported as the job's
// failure (its text); the panic mark of the pool thread is cleared.
template <class F>
rt::Awaitable<PoolResult<std::invoke_result_t<F&>>> on_pool(rt::Executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto job = [f = std::move(f)]() mutable {
    PoolResult<R> out;
    try {
      out.value.emplace(f());
    } catch (const Panic& p) {
      clear_panicking();
      out.failure = p.what();
    } catch (const std::exception& e) {
      out.failure = e.what();
    }
    return out;
  };
  auto on_the_pool = rt::run_on(std::move(pool), std::move(job));  // named: see run_on.h
  co_return co_await std::move(on_the_pool);
}

void warn(const OpSupplyContext& ctx, const std::string& text) {
  if (!ctx.sink) return;
  EventSender events = ctx.sink->events;
  update_status(ctx.sink->status, events, [&](SyncStatus& s) { s.lan_warning = text; });
}

// One whole buffer onto the stream; the I/O error's text on failure.
rt::Awaitable<std::optional<std::string>> write_all(Socket& stream, std::span<const uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// The write loop's state between passes.
struct Writer {
  WriteLoop& w;
  std::optional<BlobItem> held_job;
  uint32_t next_idx = 0;
  bool wake_pending = true;  // a new link makes one ops pass at once
  bool ops_turn = false;
  unsigned passes = 0;
  std::optional<std::pair<std::string, int64_t>> skipped_segment;

  const OpSupplyContext& ctx() const { return *w.supply; }

  // Writes a frame built here (not queued): the reason on failure.
  rt::Awaitable<std::optional<std::string>> send(const Frame& frame) {
    if (auto error = co_await write_all(*w.stream, *frame)) co_return fmt::format("写链路:{}", *error);
    co_return std::nullopt;
  }

  rt::Awaitable<std::optional<std::string>> ops_pass() {
    ops_turn = true;
    ++passes;
    if (!w.supply) {
      wake_pending = false;
      co_return std::nullopt;
    }
    // Named: this compiler destroys a temporary that shares a full expression with co_await twice.
    auto take = [supply = w.supply, peer = w.peer] { return take_ops_batch(*supply, peer); };
    PoolResult<OpsBatchOutcome> taken = co_await on_pool(w.blocking, std::move(take));
    if (!taken.value) co_return fmt::format("ops 供流取数任务异常:{}", taken.failure);
    std::optional<OpsBatchOutcome>& outcome = taken.value;
    auto& kind = outcome->kind;
    if (std::holds_alternative<OpsBatchOutcome::Idle>(kind) || std::holds_alternative<OpsBatchOutcome::Busy>(kind)) {
      wake_pending = false;
      co_return std::nullopt;
    }
    if (std::holds_alternative<OpsBatchOutcome::Settled>(kind)) co_return std::nullopt;
    if (std::holds_alternative<OpsBatchOutcome::IdentityChanged>(kind))
      co_return std::string("本机身份已换代:ops 供流中止并拆链");
    if (auto* failed = std::get_if<OpsBatchOutcome::Failed>(&kind)) co_return fmt::format("ops 供流取数失败:{}", failed->text);
    OpSupply& supply = std::get<OpsBatchOutcome::Batch>(kind).supply;
    std::pair<std::string, int64_t> segment(supply.ops.origin,
                                             supply.ops.ops.empty() ? 0 : supply.ops.ops.front().origin_seq);
    if (skipped_segment == segment) {  // sealing it failed before: the relay leg serves it
      wake_pending = false;
      co_return std::nullopt;  // the credential rolls back here
    }
    skipped_segment.reset();
    Frame frame;
    try {
      const SyncIdentity& id = ctx().identity;
      frame = seal_lan_frame(id.k_acc, id.account_id, id.device_id, w.peer, engine::Msg{std::move(supply.ops)});
    } catch (const Error& e) {
      warn(ctx(), fmt::format("局域网 ops 帧封不出({});这一段改由中转腿供,本链跳过它", e.what()));
      skipped_segment = std::move(segment);
      wake_pending = false;
      co_return std::nullopt;
    }
    if (auto reason = co_await send(frame)) co_return reason;  // the credential rolls back
    try {
      supply.credential.commit();
    } catch (const Error& e) {
      co_return fmt::format("ops 供流凭据交不回:{}", e.what());
    }
    co_return std::nullopt;
  }

  rt::Awaitable<std::optional<std::string>> chunk_pass() {
    ops_turn = false;
    BlobItem job = *held_job;
    const uint32_t idx = next_idx;
    held_job.reset();
    if (!w.supply) co_return std::nullopt;
    auto read_chunk = [supply = w.supply, job, idx] { return read_chunk_blocking(*supply, job, idx); };
    PoolResult<ChunkRead> taken = co_await on_pool(w.blocking, std::move(read_chunk));
    if (!taken.value) co_return fmt::format("供流取数任务异常:{}", taken.failure);
    ChunkRead& read = *taken.value;
    if (std::holds_alternative<ChunkIdentityChanged>(read)) co_return std::string("本机身份已换代:供流中止并拆链");
    if (auto* error = std::get_if<ChunkError>(&read))
      warn(ctx(), fmt::format("读 {} 的第 {} 块失败:{}", job.image_id, idx, error->text));
    engine::Msg answer{engine::Msg::BlobDeny{job.image_id, job.transfer}};
    bool more = false;
    if (auto* bytes = std::get_if<ChunkBytes>(&read)) {
      const bool last = idx + 1 >= engine::image_chunk_count(job.length);
      answer = engine::Msg{engine::Msg::BlobChunk{job.image_id, job.transfer, idx, last, std::move(bytes->data)}};
      more = !last;
    }
    Frame frame;
    try {
      const SyncIdentity& id = ctx().identity;
      frame = seal_lan_frame(id.k_acc, id.account_id, id.device_id, job.peer, answer);
    } catch (const Error& e) {
      warn(ctx(), fmt::format("局域网供流帧封不出({})", e.what()));
      co_return std::nullopt;  // the job is dropped; the puller's deadline takes over
    }
    if (auto reason = co_await send(frame)) co_return reason;
    if (more) {
      held_job = std::move(job);
      next_idx = idx + 1;
    }
    co_return std::nullopt;
  }

  // Writes every queued frame; true when the frame queue is closed.
  rt::Awaitable<std::variant<bool, std::string>> drain_frames() {
    LinkQueues& q = *w.queues;
    while (std::optional<Frame> frame = q.frames.try_pop()) {
      if (auto error = co_await write_all(*w.stream, **frame)) co_return fmt::format("写链路:{}", *error);
      q.queued_bytes.fetch_sub((*frame)->size());
    }
    co_return q.frames.closed();
  }

  // The loop; the reason that ended the link, or none for a quiet end.
  rt::Awaitable<std::optional<std::string>> run() {
    LinkQueues& q = *w.queues;
    for (;;) {
      auto drained = co_await drain_frames();
      if (auto* reason = std::get_if<std::string>(&drained)) co_return std::move(*reason);
      if (std::get<bool>(drained)) co_return std::nullopt;
      if (!held_job) {
        if (std::optional<BlobItem> job = q.blobs.try_pop()) {
          held_job = std::move(*job);
          next_idx = 0;
        } else if (q.blobs.closed()) {
          co_return std::nullopt;
        }
      }
      std::optional<std::string> reason;
      if (wake_pending && (!held_job || !ops_turn)) {
        reason = co_await ops_pass();
        if (!reason && passes >= kPassesBeforeYield) {
          passes = 0;
          rt::Executor here = co_await asio::this_coro::executor;
          co_await asio::post(here, kAwait);  // let other tasks run
        }
      } else if (held_job) {
        reason = co_await chunk_pass();
      } else {
        // Nothing to do: wait for a queued item or a wake. A wake that loses the race is kept by
        // its signal, and queued items stay in their queues.
        auto won = co_await rt::race(q.queued.wait(), q.wake.wait());
        if (won.index() == 1) wake_pending = true;
      }
      if (reason) co_return reason;
    }
  }
};

// Shuts the sending direction whenever the write loop ends, so the peer's read loop sees the end.
struct ShutdownSend {
  Socket& stream;
  ~ShutdownSend() {
    boost::system::error_code ignored;
    stream.shutdown(Socket::shutdown_send, ignored);
  }
};

}  // namespace

ChunkRead read_chunk_blocking(const OpSupplyContext& context, const BlobItem& job, uint32_t idx) {
  auto conn = context.db->lock();
  const SyncIdentity& id = context.identity;
  if (!identity_unchanged(*conn, id.account_id, id.device_id, id.k_acc, id.device_key)) return ChunkIdentityChanged{};
  if (idx >= engine::image_chunk_count(job.length)) return NoSuchChunk{};
  try {
    std::optional<std::vector<uint8_t>> data =
        engine::read_image_chunk(*conn, engine::ImageStream{job.image_id, job.rowid, job.length}, idx);
    if (!data) return NoSuchChunk{};
    return ChunkBytes{std::move(*data)};
  } catch (const Error& e) {
    return ChunkError{e.what()};
  } catch (const SqlError& e) {
    return ChunkError{e.what()};
  }
}

rt::Awaitable<void> read_loop(ReadLoop r) {
  std::string reason;
  for (;;) {
    auto body = co_await lan_net::read_frame_body(*r.stream, true);
    if (auto* text = std::get_if<std::string>(&body)) {
      reason = std::move(*text);
      break;
    }
    lan::Bytes& bytes = std::get<lan::Bytes>(body);
    std::optional<std::string> refused;
    try {
      refused = refusal(lan::decode_wire(bytes, true), r.peer, r.own_id);
    } catch (const lan::LanError& e) {
      refused = e.text();
    }
    if (refused) {
      reason = std::move(*refused);
      break;
    }
    // Waits for room: while the deck is behind nothing more is read from the peer.
    LinkFrameEvent event{r.peer, r.link_seq, std::move(bytes)};
    if (!co_await r.frame_events.send(std::move(event))) co_return;
  }
  LinkEndedEvent ended{r.peer, r.link_seq, std::move(reason)};
  co_await r.ended_events.send(std::move(ended));
}

rt::Awaitable<void> write_loop(WriteLoop w) {
  ShutdownSend shutdown{*w.stream};
  Writer writer{w};
  std::optional<std::string> reason = co_await writer.run();
  if (!reason) co_return;
  LinkEndedEvent ended{w.peer, w.link_seq, std::move(*reason)};
  co_await w.ended_events.send(std::move(ended));
}

LanPumps::LanPumps(rt::Executor io, rt::Executor blocking) : io_(std::move(io)), blocking_(std::move(blocking)) {}

PumpTasks LanPumps::start(PumpStart s) {
  // Both loops on one strand: their handlers never run at once on the shared socket.
  rt::Executor strand = asio::make_strand(io_);
  PumpTasks tasks;
  tasks.reader = rt::spawn(strand, read_loop(ReadLoop{s.peer_id, s.own_id, s.link_seq, s.stream, s.frame_events,
                                                      s.ended_events}));
  tasks.writer = rt::spawn(strand, write_loop(WriteLoop{s.peer_id, s.link_seq, s.stream, s.queues, s.supply,
                                                        s.ended_events, blocking_}));
  return tasks;
}

}  // namespace qv::sync::transport::lan_pump
