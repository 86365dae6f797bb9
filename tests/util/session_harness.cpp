/*
 * Runs several sync devices inside the test process against one relay. The constructor creates the
 * devices' keys, registers them with the relay and prepares a database for each; start then builds
 * fresh channels and spawns the sync task on the shared runtime, and stop signals it and waits.
 * Requests travel to a running task with a one-shot reply sender inside, and the test thread
 * blocks for the answer up to a deadline. Devices are addressed by index, and database and clock
 * survive a stop, so a device can be started again where it left off.
 */
#include "util/session_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <thread>

#include "base/db.h"
#include "base/platform/protect.h"
#include "base/rt/oneshot.h"
#include "base/rt/race.h"
#include "oplog/clock.h"
#include "sync/front_task.h"
#include "syncconf/config.h"
#include "util/test_time.h"

namespace qv::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes i in base 32, right-aligned in 22 digits after a fixed prefix, 26 characters in all. 1
// ends in "01" and 33 ends in "11". The alphabet is in ASCII order, so ids sort by number.
std::string harness_device_id(size_t i) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string tail(22, '0');
  for (int k = 21; k >= 0 && i; --k, i /= 32) tail[k] = kAlphabet[i % 32];
  return "01HS" + tail;
}

// Spans short enough for a test to sit through a timeout. Five keepalive intervals fit into one
// silence span. Fields not set here keep the defaults of SyncTimings.
sync::transport::SyncTimings SessionHarness::short_timings() {
  sync::transport::SyncTimings t;
  t.backoff_unit = 20ms;
  t.backoff_cap = 4;
  t.keepalive = 200ms;
  t.silence = 1000ms;
  t.pair_slot_wait = 1000ms;
  t.pair_lifetime = 3000ms;
  t.admin_wait = 1000ms;
  t.roster_wait = 500ms;
  t.boot_wait = 1000ms;
  t.hello_round = 1000ms;
  return t;
}

// Fixed bytes counting up from 0x40 (byte 5 is 0x45), so that the devices of the account hold the
// same key.
sync::transport::Key32 SessionHarness::account_key() {
  sync::transport::Key32 k_acc{};
  for (size_t b = 0; b < k_acc.size(); ++b) k_acc[b] = static_cast<uint8_t>(0x40 + b);
  return k_acc;
}

SessionHarness::SessionHarness(Options options) : options_(std::move(options)) {
  // Installed before any account is stored and removed by the destructor after the tasks have
  // stopped.
  platform::set_protector(platform::fake_protector());
  std::vector<TestDevice> keys;
  // Numbering starts at 1, so the device at index 0 has the id ending in 1. It is also the admin,
  // being first in the list.
  for (size_t i = 0; i < options_.devices; ++i) keys.push_back(make_device(options_.account, harness_device_id(i + 1)));
  seed_account(relay_, keys);
  for (TestDevice& k : keys) {
    // devices_ grows at the end of each pass, so its size is the index of the device being built.
    const bool joins = std::ranges::count(options_.joining, devices_.size()) > 0;
    auto d = std::make_unique<Device>();
    d->keys = std::move(k);
    const auto other_dir = options_.data_dirs.find(devices_.size());
    d->data_dir = other_dir == options_.data_dirs.end() ? d->dir.path() : other_dir->second;
    Conn conn = db::open(d->data_dir / "space.sqlite3");
    sync::transport::meta_set(conn, "device_id", d->keys.device);
    const sync::transport::Key32 k_acc = account_key();
    sync::transport::store_account(conn, options_.account, k_acc, d->keys.seed, relay_.url(),
                                   options_.bootstrapped && !joins);
    // The clock is loaded from the connection before the next line moves the connection into the
    // shared handle.
    d->clock = supervisor::make_shared_clock(clock::Clock::load(conn));
    d->db = supervisor::make_shared_db(std::move(conn));
    devices_.push_back(std::move(d));
  }
}

SessionHarness::~SessionHarness() {
  // The tasks use the relay, runtime and databases, so they are stopped before those members are
  // destroyed.
  for (size_t i = 0; i < devices_.size(); ++i) stop(i);
  platform::set_protector(nullptr);
}

// Stopping first makes a second start a restart. Events still unread from the earlier run are
// dropped with the old channel, but errors_shown is not cleared.
void SessionHarness::start(size_t i) {
  Device& d = device(i);
  stop(i);
  d.status = std::make_shared<Mutex<SyncStatus>>("sync status");
  d.events.emplace(rt::unbounded_channel<SyncEvent>());
  auto [req_tx, req_rx] = sync::session_request_channel(runtime_.executor());
  d.requests.emplace(std::move(req_tx));
  d.stop.emplace(rt::watch(false));
  d.oplog = std::make_shared<sync::transport::OplogSignal>();
  supervisor::SyncTaskInputs in{d.data_dir, std::nullopt, 1, d.db, d.clock, d.status, d.events->first,
                                std::move(req_rx), d.stop->second, d.oplog, nullptr,
                                std::make_shared<Mutex<std::optional<std::string>>>("restart"),
                                std::make_shared<std::atomic<bool>>(false),
                                std::make_shared<supervisor::PeerCaps>()};
  sync::transport::FrontHooks hooks;
  hooks.session = sync::transport::session_loop::session_runner(options_.seams);
  hooks.timings = options_.timings;
  // The last point at which a test can change the inputs or hooks, since both are moved into the
  // task below.
  if (options_.before_start) options_.before_start(i, in, hooks);
  // The lambda captures nothing and takes its values as parameters, which the coroutine frame
  // keeps. Captures would die with the temporary lambda while the coroutine still ran.
  d.task = rt::spawn(runtime_.executor(), [](supervisor::SyncTaskInputs inputs, sync::transport::FrontHooks given)
                                              -> rt::Awaitable<void> {
    co_await sync::transport::run_space_sync(std::move(inputs), std::move(given));
  }(std::move(in), std::move(hooks)));
}

// Does nothing for a device without a task. The wait is limited to 5 s so that a stuck task cannot
// hang the test. The request channel goes too, so the request methods need a new start first.
void SessionHarness::stop(size_t i) {
  Device& d = device(i);
  if (!d.task) return;
  d.stop->first.send(true);
  asio::co_spawn(runtime_.executor(), d.task.join(), asio::use_future).wait_for(5s);
  d.task = {};
  d.requests.reset();
}

sync::SyncStatus SessionHarness::status(size_t i) { return *device(i).status->lock(); }

bool SessionHarness::eventually(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  // The qualifier picks the free function; unqualified, the member would call itself.
  return test::eventually(pred, within);
}

// Drains the events into errors_shown on each poll, so an error that a later status has already
// replaced is still found, also by a later call asking for another text. The current status is
// checked as well.
bool SessionHarness::showed_error(size_t i, const std::string& text, std::chrono::milliseconds within) {
  Device& d = device(i);
  return eventually(
      [&] {
        while (auto event = d.events->second.try_recv()) {
          if (const auto* s = std::get_if<SyncEvent::Status>(&event->kind); s && s->status.error)
            d.errors_shown.push_back(*s->status.error);
        }
        return std::find(d.errors_shown.begin(), d.errors_shown.end(), text) != d.errors_shown.end() ||
               status(i).error == text;
      },
      within);
}

bool SessionHarness::online(size_t i, std::chrono::milliseconds within) {
  return eventually([&] { return status(i).state == "online"; }, within);
}

namespace {
// The wait owns the receiver and gives up by itself at the deadline, so nothing of it outlives this
// call: a late answer, or the end of the session that holds the reply, finds the requester gone.
template <class A>
rt::Awaitable<std::optional<A>> answer_within(rt::OneShotReceiver<A> rx, std::chrono::milliseconds within) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, within);
  auto first = co_await rt::race(rx.recv(), deadline.async_wait(asio::use_awaitable));
  // Index 1 is the timer, the second argument of race; index 0 is the answer.
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

template <class A>
std::optional<A> await_answer(rt::Runtime& runtime, rt::OneShotReceiver<A> rx, std::chrono::milliseconds within) {
  // Blocks the calling thread while the wait runs on the runtime, so it belongs on the test's
  // thread, not on one of the runtime's. The limit is scaled by the test time factor.
  return asio::co_spawn(runtime.executor(), answer_within(std::move(rx), scaled(within)), asio::use_future).get();
}
}  // namespace

// The reply sender travels inside the request and the receiver stays here. An empty result means
// that no answer came in time, which differs from an answer that reports failure.
std::optional<DoneAnswer> SessionHarness::roster_refresh(size_t i, std::chrono::milliseconds within) {
  auto [tx, rx] = rt::oneshot<DoneAnswer>();
  device(i).requests->try_send(SessionRequest{SessionRequest::RosterRefresh{std::move(tx)}});
  return await_answer(runtime_, std::move(rx), within);
}

std::optional<DoneAnswer> SessionHarness::admin(size_t i, std::string target, DeviceAction action,
                                                std::chrono::milliseconds within) {
  auto [tx, rx] = rt::oneshot<DoneAnswer>();
  device(i).requests->try_send(SessionRequest{SessionRequest::AdminDevice{std::move(target), std::move(tx), action}});
  return await_answer(runtime_, std::move(rx), within);
}

std::optional<PairCodeAnswer> SessionHarness::pair_start(size_t i, std::chrono::milliseconds within) {
  auto [tx, rx] = rt::oneshot<PairCodeAnswer>();
  device(i).requests->try_send(SessionRequest{SessionRequest::PairStart{std::move(tx)}});
  return await_answer(runtime_, std::move(rx), within);
}

// Carries no reply sender, so there is nothing to wait for; a test sees the effect through status
// or events.
void SessionHarness::server_changed(size_t i) {
  device(i).requests->try_send(SessionRequest{SessionRequest::ServerChanged{}});
}

// Flattens the three outcomes to one string for comparison: "(none)" for no answer, the failure's
// text, or "done".
std::string SessionHarness::text_of(const std::optional<DoneAnswer>& answer) {
  if (!answer) return "(none)";
  if (auto* failed = std::get_if<RequestFailed>(&*answer)) return failed->text;
  return "done";
}

// One inner list for each connection the relay reports for this device, in the order of its
// answer.
std::vector<std::vector<std::string>> SessionHarness::frames(size_t i) {
  nlohmann::json answer = relay_.control({{"cmd", "frames"}, {"device", id(i)}});
  std::vector<std::vector<std::string>> out;
  for (const auto& c : answer["connections"]) out.push_back(c.get<std::vector<std::string>>());
  return out;
}

}  // namespace qv::test
