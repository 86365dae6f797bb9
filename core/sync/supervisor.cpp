/*
 * Moves a space id through the live map: reserve enters it as Starting, start_runtime turns that
 * into Running, begin_reset into Resetting, and end_reset erases it. The ticket drawn by reserve
 * becomes the runtime's generation, and release_reservation and end_reset erase an entry only if
 * their number still matches it. Refusals are thrown, so a failed start is undone by destructors,
 * chiefly the Reservation's. The config-transition guards are separate: they only count themselves
 * up and down in an atomic.
 */
#include "sync/supervisor.h"

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/rt/runtime.h"
#include "notebook/write_frame.h"
#include "syncconf/config.h"

namespace qv::sync::supervisor {

namespace {

// The task wrapper: a restart reason the body returns stays in the runtime's restart cell.
rt::Awaitable<void> run_sync_task(SyncTaskBody body, SyncTaskInputs inputs) {
  // Copied out first, because the next statement moves the inputs, this handle included, into the
  // body, and the cell is needed after the body has ended.
  RestartCell restart = inputs.restart;
  // The body lives in this coroutine's frame, so a lambda's captures last as long as the task
  // does. An exception from it skips the store below.
  std::optional<std::string> reason = co_await body(std::move(inputs));
  if (reason) *restart->lock() = std::move(*reason);
}


}  // namespace

Reservation::Reservation(std::shared_ptr<Supervisor> sup, SpaceId id, uint64_t ticket)
    : sup_(std::move(sup)), id_(std::move(id)), ticket_(ticket) {}

// Disarms the source, so that of all the objects a reservation passes through only the last one
// releases the entry.
Reservation::Reservation(Reservation&& other) noexcept
    : sup_(std::move(other.sup_)),
      id_(std::move(other.id_)),
      ticket_(other.ticket_),
      armed_(std::exchange(other.armed_, false)) {}

Reservation::~Reservation() {
  // The release takes the live write lock, so an armed reservation must not be dropped while that
  // lock is held.
  if (armed_ && sup_) sup_->release_reservation(id_, ticket_);
}

ConfigTransitionGuard::ConfigTransitionGuard(std::shared_ptr<Supervisor> sup) : sup_(std::move(sup)) {
  sup_->transitions_.fetch_add(1);
}

// The move leaves the source's sup_ null and its destructor then skips the decrement, so one
// transition stays counted once.
ConfigTransitionGuard::ConfigTransitionGuard(ConfigTransitionGuard&& other) noexcept
    : sup_(std::move(other.sup_)) {}

ConfigTransitionGuard::~ConfigTransitionGuard() {
  if (sup_) sup_->transitions_.fetch_sub(1);
}

Supervisor::Supervisor(rt::Runtime& runtime, std::size_t max_live, std::shared_ptr<LanState> lan,
                       SyncTaskBody sync_task)
    : rt_(runtime), max_live_(max_live), lan_(std::move(lan)), sync_task_(std::move(sync_task)), live_("live") {}

std::shared_ptr<Supervisor> Supervisor::create(rt::Runtime& runtime, std::size_t max_live,
                                               std::shared_ptr<LanState> lan, SyncTaskBody sync_task) {
  // With a limit of 0 every reserve would refuse, since an empty map already satisfies 0 >= 0.
  if (max_live == 0) panic("max_live 至少 1");
  if (!sync_task) panic("supervisor built without a sync task body");
  // The constructor is private, which rules out make_shared. A shared_ptr must own the object
  // because reserve and begin_config_transition call shared_from_this.
  return std::shared_ptr<Supervisor>(new Supervisor(runtime, max_live, std::move(lan), std::move(sync_task)));
}

Reservation Supervisor::reserve(const SpaceId& id) {
  auto live = live_.write();
  if (live->contains(id)) throw Error(fmt::format("空间 {} 已激活或正在启动/停止(重复激活是编排 bug)", id));
  // Starting and Resetting entries count too. The test is >= because begin_reset adds entries
  // without a limit check: with max_live 1, one running space and a reset of another id give size
  // 2.
  if (live->size() >= max_live_) {
    throw Error(fmt::format("live 空间已达上限 {}(先停当前空间、等它真退出,再激活)", max_live_));
  }
  uint64_t ticket = take_ticket();
  live->emplace(id, Starting{ticket});
  return Reservation(shared_from_this(), id, ticket);
}

void Supervisor::release_reservation(const SpaceId& id, uint64_t ticket) {
  auto live = live_.write();
  auto found = live->find(id);
  if (found == live->end()) return;
  // Null for a Running or Resetting slot, which is then left alone. An entry Starting with ticket
  // 5 likewise survives a release with ticket 3.
  const auto* starting = std::get_if<Starting>(&found->second);
  if (starting && starting->ticket == ticket) live->erase(found);
}

RuntimeRef Supervisor::activate(RuntimeSpec spec, Conn conn, clock::Clock clock) {
  Reservation reservation = reserve(spec.id);  // a refusal drops (closes) the connection
  return start_runtime(std::move(reservation), std::move(spec), std::move(conn), std::move(clock));
}

std::optional<rt::TaskHandle> Supervisor::spawn_sync_task(SyncTaskInputs inputs) {
  // Passes a copy of sync_task_, so the running task does not use the supervisor's member.
  return rt::spawn(rt_.executor(), run_sync_task(sync_task_, std::move(inputs)));
}

RuntimeRef Supervisor::start_runtime(Reservation reservation, RuntimeSpec spec, Conn conn, clock::Clock clock) {
  // Every refusal below leaves through the parameters' destructors: the connection closes and the
  // still-armed reservation removes its Starting entry.
  if (spec.id != reservation.id()) {
    throw Error(fmt::format("commit 的 spec.id={} 与预留 id={} 不符(编排 bug)", spec.id, reservation.id()));
  }
  // Read before the live lock is taken and while conn is still held here. Only the vetoed branch
  // below uses the result.
  const bool configured = with_storage_text([&] { return transport::meta_get(conn, "account_id").has_value(); });

  RuntimeRef runtime;
  {
    // The guard belongs to this inner block: an exception unlocks live before the reservation
    // parameter is destroyed, whose release takes the same lock.
    auto live = live_.write();
    auto found = live->find(spec.id);
    const auto* starting = found == live->end() ? nullptr : std::get_if<Starting>(&found->second);
    if (!starting || starting->ticket != reservation.ticket()) {
      throw Error(fmt::format("空间 {} 的预留已不在(编排 bug:错传 spec.id?)", spec.id));
    }

    auto oplog = std::make_shared<transport::OplogSignal>();
    // Must precede make_shared_db, which takes conn away, and the spawn, so that the hook is in
    // place before the sync task can write.
    with_storage_text([&] { transport::install_db_hook(conn, oplog); });
    SharedDb db = make_shared_db(std::move(conn));
    SharedClock shared_clock = make_shared_clock(std::move(clock));
    auto status = std::make_shared<Mutex<SyncStatus>>("sync status");
    auto [requests, request_receiver] = session_request_channel(rt_.executor(), kSessionRequestCapacity);
    auto [stop, stop_receiver] = rt::watch(false);
    auto restart = std::make_shared<Mutex<std::optional<std::string>>>("restart");
    auto engine_ready = std::make_shared<std::atomic<bool>>(false);
    auto peer_caps = std::make_shared<PeerCaps>();
    // Reusing the ticket gives each start its own generation: a space started with ticket 7 runs
    // as generation 7, and a later start of the same id gets a larger number.
    const uint64_t generation = reservation.ticket();
    auto boot_commit = std::make_shared<Mutex<std::any>>("boot_commit");

    std::optional<rt::TaskHandle> join;
    if (!spec.veto) {
      std::optional<LanSeatParams> lan;
      if (lan_) lan = LanSeatParams{spec.id, lan_};
      // The task may begin before the slot says Running, but a lookup made meanwhile waits for the
      // write lock held here. Handles the runtime also needs are copied in; the receiving ends are
      // moved.
      join = spawn_sync_task(SyncTaskInputs{
          .boot_dir = spec.boot_dir,
          .lan = std::move(lan),
          .generation = generation,
          .db = db,
          .clock = shared_clock,
          .status = status,
          .events = spec.events,
          .requests = std::move(request_receiver),
          .stop = std::move(stop_receiver),
          .oplog = std::move(oplog),
          .cell = boot_commit,
          .restart = restart,
          .engine_ready = engine_ready,
          .peer_caps = peer_caps,
          .staging_task = spec.staging_task,
          .lan_enabled = spec.lan_enabled,
      });
    } else {
      // No sync task: the receiving ends and the task's reference to the signal go now; the hook
      // keeps its own.
      *status->lock() = vetoed_status(*spec.veto, configured);
    }

    // These moves come after the last other use: the task inputs already hold their copies, and
    // both branches above have read spec.veto.
    runtime = RuntimeRef::make(spec.id, spec.db_path, std::move(db), std::move(shared_clock), std::move(status),
                               std::move(requests), std::move(stop), std::move(restart), std::move(engine_ready),
                               std::move(peer_caps), generation, std::move(spec.veto), std::move(join));
    // This and boot_commit are set before the slot becomes Running, so a lookup cannot return a
    // runtime without them.
    runtime->serves_snapshots = !spec.staging_task;
    runtime->boot_commit = std::move(boot_commit);
    found->second = Running{runtime};
  }
  // Reached only on success. A release from here on would find Running and do nothing, so
  // disarming just spares the lock.
  reservation.armed_ = false;
  return runtime;
}

RuntimeRef Supervisor::runtime(const SpaceId& id) {
  auto live = live_.read();
  auto found = live->find(id);
  if (found == live->end()) throw Error(fmt::format("未知空间:{}", id));
  if (const auto* running = std::get_if<Running>(&found->second)) return running->runtime;
  if (std::holds_alternative<Starting>(found->second)) throw Error(fmt::format("空间 {} 正在启动", id));
  throw Error(fmt::format("空间 {} 正在重置(本机副本清除中)", id));
}

std::vector<RuntimeRef> Supervisor::running_spaces() {
  std::vector<RuntimeRef> out;
  auto live = live_.read();
  for (const auto& [id, slot] : *live) {
    // Copies the references, so the list is a snapshot: a space in it may be taken by a reset as
    // soon as the lock is gone.
    if (const auto* running = std::get_if<Running>(&slot)) out.push_back(running->runtime);
  }
  return out;
}

bool Supervisor::is_not_live(const SpaceId& id) { return !live_.read()->contains(id); }

ResetTakeover Supervisor::begin_reset(const SpaceId& id) {
  const uint64_t generation = take_ticket();
  auto live = live_.write();
  auto found = live->find(id);
  if (found == live->end()) {
    // Even an id that is not live gets an entry, which makes reserve refuse it until end_reset.
    live->emplace(id, Resetting{generation});
    return {generation, std::nullopt};
  }
  if (std::holds_alternative<Starting>(found->second)) throw Error(fmt::format("空间 {} 正在启动,无法重置", id));
  if (std::holds_alternative<Resetting>(found->second)) throw Error(fmt::format("空间 {} 已在重置中", id));
  // Moved out before the slot is overwritten, since the assignment destroys the Running value.
  // Nothing here stops the runtime; the caller receives it still as it was.
  RuntimeRef runtime = std::move(std::get<Running>(found->second).runtime);
  found->second = Resetting{generation};
  return {generation, std::move(runtime)};
}

void Supervisor::end_reset(const SpaceId& id, uint64_t generation) {
  auto live = live_.write();
  auto found = live->find(id);
  if (found == live->end()) return;
  const auto* resetting = std::get_if<Resetting>(&found->second);
  // A late call with an older generation leaves a newer reset's entry in place.
  if (resetting && resetting->generation == generation) live->erase(found);
}

void Supervisor::close_lan_seat(const SpaceId& id, uint64_t generation) {
  if (lan_) lan_->close_runtime_seat(id, generation);
}

ConfigTransitionGuard Supervisor::begin_config_transition() { return ConfigTransitionGuard(shared_from_this()); }

}  // namespace qv::sync::supervisor
