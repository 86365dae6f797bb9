#include "sync/lan/lan_pump.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/rt/runtime.h"
#include "lan_fixture.h"
#include "sync/codec/lan_wire.h"
#include "sync/transport/frame_hooks.h"
#include "util/task_outcome.h"

namespace qv::test {
namespace {

namespace lp = sync::transport::lan_pump;

const std::string kPumpPeer = device(0xB), kPumpSelf = device(0xC);

// A link whose near end runs the real pumps and whose far end the test drives with chosen bytes.
struct PumpedLink {
  rt::Runtime runtime{2, 1};
  asio::io_context far_io;
  tcp::socket far{far_io};
  std::pair<tr::FrameEvents, tr::FrameEventsRx> frames = rt::bounded_channel<tr::LinkFrameEvent>(tr::kFrameEventCapacity);
  std::pair<tr::EndedEvents, tr::EndedEventsRx> ended = rt::bounded_channel<tr::LinkEndedEvent>(tr::kEndedEventCapacity);
  std::shared_ptr<tr::LinkQueues> queues = std::make_shared<tr::LinkQueues>();
  tr::PumpTasks tasks;

  // supply: the op supply of the writer; queued: frames in its queue before it starts.
  explicit PumpedLink(std::shared_ptr<tr::OpSupplyContext> supply = nullptr, std::vector<tr::Frame> queued = {}) {
    for (tr::Frame& f : queued) {
      queues->queued_bytes += f->size();
      queues->frames.try_push(std::move(f));
    }
    tcp::acceptor listener(far_io, tcp::endpoint(ip("127.0.0.2"), 0));
    auto near = std::make_shared<tcp::socket>(runtime.executor());
    near->connect(listener.local_endpoint());
    listener.accept(far);
    // Small buffers: a writer whose peer stops reading soon waits inside a write.
    near->set_option(asio::socket_base::send_buffer_size(4096));
    far.set_option(asio::socket_base::receive_buffer_size(4096));
    lp::LanPumps pumps(runtime.executor(), runtime.blocking_executor());
    tasks = pumps.start(tr::PumpStart{near, kPumpPeer, kPumpSelf, 7, queues, supply, frames.first, ended.first});
  }
  // The pumps end before the runtime they run on, or their frames would wait for ever.
  ~PumpedLink() {
    tasks.reader.abort();
    tasks.writer.abort();
    EXPECT_TRUE(ended_within(runtime, tasks.reader, 5s) && ended_within(runtime, tasks.writer, 5s));
  }
  void write_bytes(const std::vector<uint8_t>& bytes) { asio::write(far, asio::buffer(bytes)); }
  void write(const lan::LanWire& wire) { write_bytes(lan::encode_wire(wire)); }
  // The next whole frame from the near end, decoded.
  lan::LanWire read_wire() {
    std::array<uint8_t, 4> p{};
    asio::read(far, asio::buffer(p));
    lan::Bytes body(lan::frame_length(p));
    asio::read(far, asio::buffer(body));
    return lan::decode_wire(body, true);
  }
  std::optional<tr::LinkEndedEvent> ended_event() {
    std::optional<tr::LinkEndedEvent> got;
    eventually([&] { return (got = ended.second.try_recv()).has_value(); });
    return got;
  }
};

lan::LanWire frame(const std::string& from, const std::string& to) {
  return lan::LanWire{lan::LanWire::Frame{from, to, {1, 2, 3}}};
}

std::vector<uint8_t> prefix(uint32_t n) {
  return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

TEST(LanReadLoop, DeliversAddressedFramesAndEndsOnEveryOtherInput) {
  struct Case {
    const char* name;
    std::function<void(PumpedLink&)> send;
    std::string reason;  // a prefix of the reason
  };
  const std::string from_text = "帧地址不符:局域网握手乱序:Frame.from 不是本链路对端";
  const std::string to_text = "帧地址不符:局域网握手乱序:Frame.to 不是本机也不是广播";
  std::vector<Case> cases = {
      {"wrong from and to", [](PumpedLink& l) { l.write(frame(device(9), device(9))); }, from_text},
      {"to **", [](PumpedLink& l) { l.write(frame(kPumpPeer, "**")); }, to_text},
      {"a handshake frame", [](PumpedLink& l) { l.write(lan::LanWire{lan::LanWire::Accept{{1}}}); }, "建链后又收到握手帧"},
      {"prefix 0", [](PumpedLink& l) { l.write_bytes(prefix(0)); }, "局域网帧无法解码"},
      {"prefix over 1 MiB", [](PumpedLink& l) { l.write_bytes(prefix(1048577)); }, "局域网帧超上限(1048577 字节)"},
      {"a trailing byte",
       [](PumpedLink& l) {
         lan::Bytes bytes = lan::encode_wire(lan::LanWire{lan::LanWire::Ping{}});
         bytes.push_back(0);
         bytes[3] += 1;
         l.write_bytes(bytes);
       },
       "局域网帧无法解码"},
      {"clean close", [](PumpedLink& l) { l.far.close(); }, "读长度前缀:"},
      {"close mid-body",
       [](PumpedLink& l) {
         auto bytes = prefix(10);
         bytes.push_back(0xa1);
         l.write_bytes(bytes);
         l.far.close();
       },
       "读帧体:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpedLink link;
    link.write(frame(kPumpPeer, kPumpSelf));
    link.write(frame(kPumpPeer, "*"));
    link.write(lan::LanWire{lan::LanWire::Ping{}});
    c.send(link);
    auto ended = link.ended_event();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason.rfind(c.reason, 0), 0u) << ended->reason;
    EXPECT_EQ(ended->peer_id, kPumpPeer);
    EXPECT_EQ(ended->link_seq, 7u);
    EXPECT_EQ(link.frames.second.size(), 3u);  // the two addressed frames and the Ping, as bodies
    auto first = link.frames.second.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(lan::decode_wire(first->frame, true), frame(kPumpPeer, kPumpSelf));
  }
}

TEST(LanReadLoop, AFullFrameChannelStopsReadingUntilTheDeckTakes) {
  PumpedLink link;
  for (int i = 0; i < 100; ++i) link.write(lan::LanWire{lan::LanWire::Ping{}});
  ASSERT_TRUE(eventually([&] { return link.frames.second.size() == tr::kFrameEventCapacity; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link.frames.second.size(), tr::kFrameEventCapacity);
  int taken = 0;
  EXPECT_TRUE(eventually([&] {
    while (link.frames.second.try_recv()) ++taken;
    return taken == 100;
  }));
}

TEST(LanWriteLoop, WritesQueuedFramesLowersTheCounterAndShutsDownWhenClosed) {
  PumpedLink link;
  std::vector<tr::Frame> sent;
  for (int i = 0; i < 3; ++i) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(lan::encode_wire(frame(kPumpSelf, kPumpPeer)));
    link.queues->queued_bytes += bytes->size();
    ASSERT_EQ(link.queues->frames.try_push(bytes), tr::Push::Accepted);
    link.queues->queued.raise();
    sent.push_back(bytes);
  }
  std::vector<uint8_t> got(sent.size() * sent[0]->size());
  asio::read(link.far, asio::buffer(got));
  EXPECT_TRUE(eventually([&] { return link.queues->queued_bytes.load() == 0; }));
  link.queues->frames.close();
  link.queues->queued.raise();
  std::array<uint8_t, 1> more{};
  boost::system::error_code ec;
  asio::read(link.far, asio::buffer(more), ec);
  EXPECT_EQ(ec, asio::error::eof);  // a quiet end shuts the sending direction
  EXPECT_FALSE(link.ended.second.try_recv());
}

// The writer supplies the peer on its own: the queued frame first, then op batches of the real
// supply without any wake, each committed; a write error rolls the batch in flight back.
TEST(LanWriteLoop, SuppliesOpsAfterQueuedFramesAndRollsBackOnAWriteError) {
  ProtectorScope protector;
  LanDevice self(kPumpSelf, 0xC0, 1200);
  auto supply = std::make_shared<tr::OpSupplyContext>(tr::OpSupplyContext{
      self.identity, self.db, sync::ops_serve::make_works(), std::make_shared<rt::WakeSignal>(), std::nullopt});
  sync::ops_serve::register_catchup(*sync::ops_serve::lock_works(*supply->works), kPumpPeer, device(0x77), 1, 0);
  auto queued = std::make_shared<const std::vector<uint8_t>>(lan::encode_wire(lan::LanWire{lan::LanWire::Ping{}}));
  {
    PumpedLink link(supply, {queued});
    EXPECT_TRUE(std::holds_alternative<lan::LanWire::Ping>(link.read_wire().kind));
    int64_t next_seq = 1;
    while (next_seq <= 1200) {
      lan::LanWire wire = link.read_wire();
      const auto& f = std::get<lan::LanWire::Frame>(wire.kind);
      EXPECT_EQ(f.from, kPumpSelf);
      EXPECT_EQ(f.to, kPumpPeer);
      auto opened = tr::open_frame(kLanAccount, kAccKey, f.from, f.to, f.blob);
      const auto& msg = std::get<tr::OpenedFrame::Message>(opened.kind).msg;
      const auto& ops = std::get<sync::engine::Msg::Ops>(msg.kind);
      ASSERT_FALSE(ops.ops.empty());
      EXPECT_LE(ops.ops.size(), 500u);
      EXPECT_EQ(ops.ops.front().origin_seq, next_seq);
      next_seq += static_cast<int64_t>(ops.ops.size());
    }
    EXPECT_EQ(link.queues->queued_bytes.load(), 0u);
    EXPECT_TRUE(eventually([&] {
      auto answer = tr::take_ops_batch(*supply, kPumpPeer);  // settled: nothing in flight, nothing left
      return std::holds_alternative<tr::OpsBatchOutcome::Idle>(answer.kind);
    }));
  }
  {
    // A peer that stops reading holds the writer inside a write with a batch in flight; removing
    // the link (aborting its pumps) rolls that batch back, so it is offered again.
    supply->works = sync::ops_serve::make_works();
    sync::ops_serve::register_catchup(*sync::ops_serve::lock_works(*supply->works), kPumpPeer, device(0x77), 1, 0);
    PumpedLink link(supply);
    // Not polled with take_ops_batch: a batch taken here would leave the writer without one.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(std::holds_alternative<tr::OpsBatchOutcome::Busy>(tr::take_ops_batch(*supply, kPumpPeer).kind));
    link.tasks.writer.abort();
    EXPECT_TRUE(eventually([&] {
      return std::holds_alternative<tr::OpsBatchOutcome::Batch>(tr::take_ops_batch(*supply, kPumpPeer).kind);
    }));
  }
}

}  // namespace
}  // namespace qv::test
