// The event hub's cost per item: 100,000 link frames from channel F through the hub to a deck that
// only counts them, against a bare loop receiving the same items from the same kind of channel; a
// feeder task fills the bounded channel in both runs.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/runtime.h"
#include "ratio.h"
#include "sync/transport/event_hub.h"

namespace {

using namespace qv;
namespace asio = boost::asio;
using sync::transport::EventHub;
using sync::transport::HubFrame;
using sync::transport::LinkFrameEvent;

constexpr uint64_t kFrames = 100000;

// Feeds kFrames events into channel F (bounded, so the feeder keeps pace with the reader).
rt::Awaitable<void> feed(rt::BoundedSender<LinkFrameEvent> tx) {
  for (uint64_t i = 0; i < kFrames; ++i) {
    LinkFrameEvent event{"peer", i, {}};  // named: never a temporary beside a co_await
    if (!co_await tx.send(std::move(event))) co_return;
  }
}

rt::Awaitable<uint64_t> count_through_hub(EventHub& hub) {
  uint64_t frames = 0;
  while (frames < kFrames) {
    auto item = co_await hub.next(std::nullopt);
    if (item && std::holds_alternative<HubFrame>(*item)) ++frames;
  }
  co_return frames;
}

rt::Awaitable<uint64_t> count_bare(sync::transport::FrameEventsRx& rx) {
  uint64_t frames = 0;
  while (frames < kFrames)
    if (co_await rx.recv()) ++frames;
  co_return frames;
}

void BM_hub_frames_100k(benchmark::State& state) {
  rt::Runtime runtime(2);
  bench::RatioTimer timer;
  for (auto _ : state) {
    {
      auto [tx, rx] = rt::bounded_channel<LinkFrameEvent>(sync::transport::kFrameEventCapacity);
      timer.reference([&] {
        auto fed = asio::co_spawn(runtime.executor(), feed(std::move(tx)), asio::use_future);
        benchmark::DoNotOptimize(asio::co_spawn(runtime.executor(), count_bare(rx), asio::use_future).get());
        fed.get();
      });
    }
    {
      auto [tx, rx] = rt::bounded_channel<LinkFrameEvent>(sync::transport::kFrameEventCapacity);
      EventHub hub(runtime.executor());
      hub.add_frames(std::move(rx));
      timer.subject([&] {
        auto fed = asio::co_spawn(runtime.executor(), feed(std::move(tx)), asio::use_future);
        benchmark::DoNotOptimize(asio::co_spawn(runtime.executor(), count_through_hub(hub), asio::use_future).get());
        fed.get();
      });
      asio::co_spawn(runtime.executor(), hub.close(), asio::use_future).get();
    }
  }
  timer.report(state);
  double hub_s = state.counters["subject_s"].value;
  state.counters["events_per_s"] = hub_s > 0 ? static_cast<double>(kFrames * state.iterations()) / hub_s : 0;
}

}  // namespace

BENCHMARK(BM_hub_frames_100k)->Name("hub_frames_100k")->Unit(benchmark::kMillisecond)->Iterations(5);
