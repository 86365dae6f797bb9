// One device as a process running the program's own core, for tests that put each device in a
// network namespace of its own: a data directory whose main space runs the program's sync task
// (relay session, deck, engine, LAN seat, dial planner and link pumps, the harness's short timings;
// a LAN link silent for 3 s is closed), the program's command table on a recording shell, and the
// process's LanNet listening on 0.0.0.0:24618 as the program sets it up.
//
//   qv_app_node [--device-id ID]
//
// --device-id gives the main space that device id before it first starts (a test chooses which
// device has the smaller id, and so which one dials); without it the space mints its own.
//
// Because it listens on every address, it refuses to start where any IPv4 address outside the
// loopback and the test lab's 10.231.0.0/24 exists: it only ever runs inside a lab namespace.
//
// It prints {"ready":true} once the main space runs, then answers each JSON command on stdin with
// one JSON line:
//   {"cmd":"call","name":N,"args":{...}}   the command N of the program's table with those
//                                          arguments: {"ok":bool,"text":answer JSON or refusal}
//   {"cmd":"status","space":S}             the sync status fields the tests read
//   {"cmd":"contents","space":S}           {"contents":[the items' contents, in text order]}
//   {"cmd":"device","space":S}             {"device":the space's device id}
//   {"cmd":"lan"}                          the process's LAN tally: {"refused_inbound":{device: n},
//                                          "dials":{peer: {"linked": n, "refused": n, ...}}}
//   {"cmd":"quit"}                         stops the sync tasks and ends (so does the end of stdin)
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/join_space.h"
#include "app/setup.h"
#include "base/db.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "commands/harness.h"
#include "commands/table.h"
#include "oplog/clock.h"
#include "sync/lan/lan_hooks.h"
#include "sync/lan/lan_net.h"
#include "sync/lan/lan_pump.h"
#include "sync/front_task.h"
#include "syncconf/config.h"
#include "lab_node.h"
#include "util/session_harness.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
namespace ln = sync::lan_net;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The program's sync hooks with its LAN side, on the harness's short timings, with room for a
// pairing's default lifetime and the slower steps of a snapshot join.
sync::transport::FrontHooks node_hooks(rt::Runtime& runtime) {
  sync::transport::FrontHooks hooks = app::sync_front_hooks();
  hooks.lan = ln::planner_seat_maker(runtime.executor());
  hooks.session = ln::lan_session_runner();
  if (!hooks.pumps)
    hooks.pumps = std::make_shared<sync::transport::lan_pump::LanPumps>(runtime.executor(), runtime.blocking_executor());
  auto& t = hooks.timings = SessionHarness::short_timings();
  t.pair_lifetime = sync::transport::SyncTimings{}.pair_lifetime;
  t.silence = t.pair_slot_wait = t.admin_wait = t.boot_wait = 2000ms;
  t.lan_silence = 3s;
  return hooks;
}

class AppNode {
 public:
  explicit AppNode(const std::optional<std::string>& device_id) : h_(commands::command_table()) {
    fs::create_directories(data() / ".boot");
    lan_ = ln::LanNet::create(h_.runtime.executor(), ln::LanNetConfig{});
    app::set_staging_sync_body_for_tests(sync::transport::make_sync_task_body(node_hooks(h_.runtime)));
    auto sup = sync::supervisor::Supervisor::create(h_.runtime, 16, lan_,
                                                    sync::transport::make_sync_task_body(node_hooks(h_.runtime)));
    h_.app.spaces = std::make_shared<app::AppSpaces>(sup, data() / ".boot", data());
    h_.app.handle.shell_runtime = &h_.runtime;
    h_.app.fg.emplace();
    const fs::path path = data() / "notebook.sqlite3";
    Conn conn = db::open(path);
    if (device_id) sync::transport::meta_set(conn, "device_id", *device_id);
    clock::Clock clock = clock::Clock::load(conn);
    app::start_space(h_.app.handle, *h_.app.spaces, "main", path, std::move(conn), std::move(clock), std::nullopt);
  }

  // The program's way out: the sync tasks are asked to stop and waited for, then the process ends
  // without tearing the runtime down (its pools may still hold the spaces' event forwarders).
  [[noreturn]] void end() {
    app::stop_sync_tasks(h_.runtime, h_.app.spaces->sup->running_spaces());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }

  json handle(const json& cmd) {
    const std::string name = cmd.value("cmd", "");
    if (name == "call") return call(cmd.value("name", ""), cmd.value("args", json::object()));
    const std::string space = cmd.value("space", "main");
    auto runtime = h_.app.spaces->sup->runtime(space);
    if (!runtime) return {{"error", "no such space"}};
    if (name == "status") return status(*runtime);
    if (name == "contents") return {{"contents", contents(*runtime)}};
    if (name == "device")
      return {{"device", sync::transport::meta_get(*runtime->db->lock(), "device_id").value_or("")}};
    if (name == "lan") return lan_tally_json(lan_->tally());
    return {{"error", "unknown command"}};
  }

 private:
  fs::path data() const { return h_.dir.file("data"); }

  json call(const std::string& name, const json& args) {
    auto reply = h_.reply();
    if (!h_.dispatcher.invoke(platform::PageCall{"notebook", name, args.dump()}, reply))
      return {{"ok", false}, {"text", "not handled"}};
    if (!reply->wait(90s)) return {{"ok", false}, {"text", "no answer"}};
    const auto answer = reply->answers().at(0);
    return {{"ok", answer.ok}, {"text", answer.text}};
  }

  static json status(sync::supervisor::SpaceRuntime& runtime) {
    const sync::SyncStatus s = runtime.status_snapshot();
    return {{"state", s.state},
            {"peers_online", s.peers_online},
            {"lan_peers", s.lan_peers},
            {"lan_warning", s.lan_warning.value_or("")},
            {"error", s.error.value_or("")}};
  }

  static std::vector<std::string> contents(sync::supervisor::SpaceRuntime& runtime) {
    auto conn = runtime.db->lock();
    std::vector<std::string> out;
    Stmt stmt(*conn, "SELECT content FROM items ORDER BY content");
    while (stmt.step()) out.push_back(stmt.row().text(0));
    return out;
  }

  commands::test::CommandHarness h_;
  std::shared_ptr<ln::LanNet> lan_;
};

int run(int argc, char** argv) {
  std::optional<std::string> device_id;
  for (int i = 1; i < argc; i += 2) {
    if (std::string(argv[i]) != "--device-id" || i + 1 >= argc || !clock::is_canonical_device_id(argv[i + 1])) {
      std::cerr << "usage: qv_app_node [--device-id ID]\n";
      return 2;
    }
    device_id = argv[i + 1];
  }
  if (!inside_lab()) {
    std::cerr << "qv_app_node: runs only inside a test lab namespace (it listens on 0.0.0.0:24618)\n";
    return 2;
  }
  platform::set_protector(platform::fake_protector());
  AppNode node(device_id);
  serve_json_lines([&](const json& cmd) { return node.handle(cmd); });
  node.end();
}

}  // namespace
}  // namespace qv::test

int main(int argc, char** argv) { return qv::test::run(argc, argv); }
