// One synced device as a process, for tests that put devices in network namespaces of their own:
// a data directory with its space database bound to the test account, the space's sync task (relay
// session, deck, engine, LAN seat and dial planner) on the harness's short timings (a LAN link
// silent for 3 s is closed), and the
// process's LanNet listening on 0.0.0.0:24618.
//
//   qv_sync_node --dir D --account A --device ID --seed HEX --url ws://10.231.0.254:P/ws
//
// Because it listens on every address, it refuses to start where any IPv4 address outside the
// loopback and the test lab's 10.231.0.0/24 exists: it only ever runs inside a lab namespace.
//
// It prints {"ready":true} once the sync task runs, then answers each JSON command on stdin with
// one JSON line:
//   {"cmd":"capture","n":N}        N notes captured, one write each
//   {"cmd":"counts"}               {"items":…,"oplog":…,"origins":{device: ops}}
//   {"cmd":"status"}               the sync status fields the tests read
//   {"cmd":"lan"}                  the process's LAN tally: {"refused_inbound":{device: n},
//                                  "dials":{device: {"linked":n,"refused":n,...}}}
//   {"cmd":"adverts"}              {"adverts":[device ids with a stored advert]}
//   {"cmd":"remove","device":ID}   the device removed through the relay: {"answer":"done" or text}
//   {"cmd":"quit"}                 stops the sync task and ends
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <string>

#include "base/db.h"
#include "base/platform/protect.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "notebook/notes.h"
#include "oplog/clock.h"
#include "spaces/db_hook.h"
#include "sync/deck/deck_events.h"
#include "sync/lan/lan_hooks.h"
#include "sync/lan/lan_net.h"
#include "sync/lan/lan_pump.h"
#include "sync/front_task.h"
#include "sync/transport/lan_records.h"
#include "syncconf/config.h"
#include "lab_node.h"
#include "util/session_harness.h"

namespace qv::test {
namespace {

namespace asio = boost::asio;
namespace tr = sync::transport;
namespace ln = sync::lan_net;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct Args {
  std::filesystem::path dir;
  std::string account, device, url;
  tr::Key32 seed{};
};

std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--dir") a.dir = value;
    else if (key == "--account") a.account = value;
    else if (key == "--device") a.device = value;
    else if (key == "--url") a.url = value;
    else if (key == "--seed") {
      auto bytes = util::parse_hex(value);
      if (!bytes || bytes->size() != a.seed.size()) return std::nullopt;
      std::copy(bytes->begin(), bytes->end(), a.seed.begin());
    } else {
      return std::nullopt;
    }
  }
  if (a.dir.empty() || a.account.empty() || a.device.empty() || a.url.empty()) return std::nullopt;
  return a;
}

class Node {
 public:
  explicit Node(const Args& args) {
    Conn conn = db::open(args.dir / "space.sqlite3");
    tr::meta_set(conn, "device_id", args.device);
    tr::Key32 k_acc{};
    for (size_t b = 0; b < k_acc.size(); ++b) k_acc[b] = static_cast<uint8_t>(0x40 + b);  // the harness's account key
    tr::store_account(conn, args.account, k_acc, args.seed, args.url, true);
    oplog_ = std::make_shared<tr::OplogSignal>();
    tr::install_db_hook(conn, oplog_);
    clock_ = sync::supervisor::make_shared_clock(clock::Clock::load(conn));
    db_ = sync::supervisor::make_shared_db(std::move(conn));
    lan_ = ln::LanNet::create(runtime_.executor());
    start(args.dir);
  }

  ~Node() {
    stop_->first.send(true);
    asio::co_spawn(runtime_.executor(), task_.join(), asio::use_future).wait_for(5s);
  }

  json handle(const json& cmd) {
    const std::string name = cmd.value("cmd", "");
    if (name == "capture") return capture(cmd.value("n", 1));
    if (name == "counts") return counts();
    if (name == "status") return status();
    if (name == "adverts") return adverts();
    if (name == "lan") return lan_tally_json(lan_->tally());
    if (name == "remove") return remove(cmd.value("device", ""));
    return {{"error", "unknown command"}};
  }

 private:
  void start(const std::filesystem::path& dir) {
    status_ = std::make_shared<Mutex<sync::SyncStatus>>("sync status");
    events_.emplace(rt::unbounded_channel<sync::SyncEvent>());
    auto [req_tx, req_rx] = sync::session_request_channel(runtime_.executor());
    requests_.emplace(std::move(req_tx));
    stop_.emplace(rt::watch(false));
    sync::supervisor::SyncTaskInputs in{dir, sync::supervisor::LanSeatParams{"main", lan_}, 1, db_, clock_,
                                        status_, events_->first, std::move(req_rx), stop_->second, oplog_, nullptr,
                                        std::make_shared<Mutex<std::optional<std::string>>>("restart"),
                                        std::make_shared<std::atomic<bool>>(false),
                                        std::make_shared<sync::supervisor::PeerCaps>()};
    in.lan_enabled = true;
    tr::FrontHooks hooks;
    hooks.session = ln::lan_session_runner();
    hooks.deck = tr::deck::make_sessionless_deck();
    hooks.lan = ln::planner_seat_maker(runtime_.executor());
    hooks.pumps = std::make_shared<tr::lan_pump::LanPumps>(runtime_.executor(), runtime_.blocking_executor());
    hooks.timings = SessionHarness::short_timings();
    hooks.timings.lan_silence = std::chrono::seconds(3);  // the watchdog of a stopped peer's link
    task_ = rt::spawn(runtime_.executor(),
                      [](sync::supervisor::SyncTaskInputs inputs, tr::FrontHooks given) -> rt::Awaitable<void> {
                        co_await tr::run_space_sync(std::move(inputs), std::move(given));
                      }(std::move(in), std::move(hooks)));
  }

  json capture(int n) {
    for (int i = 0; i < n; ++i) {
      auto conn = db_->lock();
      auto clock = clock_->lock();
      notes::capture_note(*conn, *clock, "note " + std::to_string(i));
    }
    return {{"ok", true}};
  }

  json counts() {
    auto conn = db_->lock();
    json origins = json::object();
    query_rows(*conn, "SELECT origin, COUNT(*) FROM oplog GROUP BY origin", {},
               [&](const Row& row) { origins[row.text(0)] = row.integer(1); return 0; });
    return {{"items", query_int(*conn, "SELECT COUNT(*) FROM items")},
            {"oplog", query_int(*conn, "SELECT COUNT(*) FROM oplog")},
            {"origins", origins}};
  }

  json status() {
    sync::SyncStatus s = *status_->lock();
    return {{"state", s.state},
            {"peers_online", s.peers_online},
            {"lan_peers", s.lan_peers},
            {"lan_warning", s.lan_warning.value_or("")},
            {"error", s.error.value_or("")}};
  }


  json adverts() {
    auto conn = db_->lock();
    json ids = json::array();
    for (const auto& [device, ad] : tr::list_lan_peer_ads(*conn)) ids.push_back(device);
    return {{"adverts", ids}};
  }

  json remove(const std::string& device) {
    auto [tx, rx] = rt::oneshot<sync::DoneAnswer>();
    requests_->try_send(sync::SessionRequest{sync::SessionRequest::AdminDevice{device, std::move(tx),
                                                                                sync::DeviceAction::Remove}});
    auto answer = asio::co_spawn(runtime_.executor(), rx.recv(), asio::use_future);
    if (answer.wait_for(10s) != std::future_status::ready) return {{"answer", "(none)"}};
    return {{"answer", SessionHarness::text_of(answer.get())}};
  }

  rt::Runtime runtime_{2};
  sync::supervisor::SharedDb db_;
  sync::supervisor::SharedClock clock_;
  std::shared_ptr<tr::OplogSignal> oplog_;
  std::shared_ptr<ln::LanNet> lan_;
  sync::supervisor::StatusCell status_;
  std::optional<std::pair<tr::EventSender, rt::UnboundedReceiver<sync::SyncEvent>>> events_;
  std::optional<sync::SessionRequestSender> requests_;
  std::optional<std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>>> stop_;
  rt::TaskHandle task_;
};

int run(int argc, char** argv) {
  std::optional<Args> args = parse_args(argc, argv);
  if (!args) {
    std::cerr << "usage: qv_sync_node --dir D --account A --device ID --seed HEX --url URL\n";
    return 2;
  }
  if (!inside_lab()) {
    std::cerr << "qv_sync_node: runs only inside a test lab namespace (it listens on 0.0.0.0:24618)\n";
    return 2;
  }
  platform::set_protector(platform::fake_protector());
  {
    Node node(*args);
    serve_json_lines([&](const json& cmd) { return node.handle(cmd); });
  }
  platform::set_protector(nullptr);
  return 0;
}

}  // namespace
}  // namespace qv::test

int main(int argc, char** argv) { return qv::test::run(argc, argv); }
