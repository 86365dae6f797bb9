// dispatch_list_ideas: a page's call of "list_ideas" for 1,000 ideas through the dispatcher (JSON
// text in: payload parse, name lookup, argument frame, the read form's lookup and "db" lock, the
// repository read, the record writer, JSON text out) against the repository call plus one JSON
// serialisation of the same rows. Goal: ratio <= 1.3.
//
// The call goes through the program's own command table, to the notebook's list_ideas body.
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/app.h"
#include "app/config.h"
#include "base/db.h"
#include "base/rt/runtime.h"
#include "commands/dispatcher.h"
#include "commands/guard.h"
#include "notebook/notes.h"
#include "platform/fake_shell.h"
#include "ratio.h"
#include "scratch_dir.h"

namespace {

using namespace qv;

class DropReply : public platform::PageReply {
 public:
  void resolve(std::string value) override { bytes += value.size(); }
  void reject(std::string text) override { throw std::runtime_error(text); }
  size_t bytes = 0;
};

void dispatch_list_ideas(benchmark::State& state) {
  bench::ScratchDir dir;
  rt::Runtime runtime{1, 1};
  auto sup = sync::supervisor::Supervisor::create(
      runtime, 4, nullptr, [](sync::supervisor::SyncTaskInputs) -> rt::Awaitable<std::optional<std::string>> {
        co_return std::nullopt;
      });
  {
    Conn conn = db::open(dir.file("main.sqlite3"));
    clock::Clock clock = clock::Clock::load(conn);
    for (int i = 0; i < 1000; ++i) notes::capture_note(conn, clock, fmt::format("第 {} 条:明天上午十点和设计组对一下交互稿", i));
    auto [events, receiver] = rt::unbounded_channel<sync::SyncEvent>();
    sup->activate({.id = "main", .db_path = dir.file("main.sqlite3"), .boot_dir = dir.file(".boot"),
                   .veto = "off for the benchmark", .events = events},
                  std::move(conn), std::move(clock));
  }
  platform::FakeShell shell;
  app::GeneratedContext config = app::build_generated_context();
  app::App app(shell, config, runtime, {"quorvel"});
  app.spaces = std::make_shared<app::AppSpaces>(sup, dir.file(".boot"), std::nullopt);
  commands::Dispatcher dispatcher(app, nullptr);  // the program's own command table
  auto reply = std::make_shared<DropReply>();
  const platform::PageCall call{"notebook", "list_ideas", R"({"spaceId":"main"})"};
  bench::RatioTimer timer;
  for (auto _ : state) {
    timer.subject([&] { dispatcher.invoke(call, reply); });
    timer.reference([&] {
      auto db = sup->runtime("main")->db;
      auto conn = db->lock();
      std::string text = commands::answer_text(commands::answer_json(repo::list_ideas(*conn)));
      benchmark::DoNotOptimize(text);
    });
  }
  timer.report(state);
}
BENCHMARK(dispatch_list_ideas)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
