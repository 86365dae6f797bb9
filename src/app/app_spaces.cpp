#include "app/app_spaces.h"

#include "app/sync_events.h"

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/db.h"
#include "base/error.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/unbounded_channel.h"
#include "notebook/write_frame.h"
#include "syncconf/config.h"

namespace qv::app {

namespace {

constexpr std::string_view kReservedText =
    "这个账户正在(或刚刚)被「加入空间」使用——空间=账户,一空间一账户;若刚才加入失败,重启澄屿后再试";
constexpr std::string_view kBoundOnDiskText = "这个账户已被空间「{}」使用——空间=账户,一空间一账户";
constexpr std::string_view kBoundLiveText =
    "这个账户已被空间「{}」使用——空间=账户,一空间一账户;要同步这个空间就直接创建新账户,要进那个账户就到对应空间里配对";

std::string name_or_default(const std::optional<std::string>& name, std::string_view space_id) {
  return name ? *name : default_display_name(space_id);
}


// Steps 2 and 3 of the account check: the spaces themselves, without the reserved set.
void check_spaces_for_account(AppSpaces& spaces, const std::optional<std::string>& except,
                              const std::string& account_id) {
  if (spaces.data_dir) {
    const Path main_db = *spaces.data_dir / spaces::kMainFileName;
    for (const spaces::SpaceFile& file : spaces::list_space_files(main_db, spaces.data_dir)) {
      if (except && file.space_id == *except) continue;
      spaces::SpaceIdentity identity = spaces::probe_space(file.space_id, file.path);
      if (identity.account_id == account_id) {
        throw Error(fmt::format(fmt::runtime(kBoundOnDiskText), name_or_default(identity.name, file.space_id)));
      }
    }
    return;
  }
  for (const RuntimeRef& runtime : spaces.sup->running_spaces()) {
    if (except && runtime->id == *except) continue;
    auto conn = runtime->db->lock();
    if (with_storage_text([&] { return sync::transport::account_id(*conn); }) != account_id) continue;
    std::optional<std::string> name = with_storage_text([&] { return spaces::read_space_name(*conn); });
    throw Error(fmt::format(fmt::runtime(kBoundLiveText), name_or_default(name, runtime->id)));
  }
}

// The catalogue's verdict for a file that is already the file of a live space, read before any
// open. A path that cannot be identified (not there yet) is left to the open.
std::optional<std::string> same_file_conflict(std::vector<spaces::AccountBinding> bindings,
                                              const std::string& space_id, const Path& db_path) {
  std::error_code error;
  if (!std::filesystem::exists(db_path, error)) return std::nullopt;
  spaces::FileIdentity identity;
  try {
    identity = spaces::file_identity(db_path);
  } catch (const Error&) {
    return std::nullopt;
  }
  bindings.push_back(spaces::AccountBinding{space_id, {}, std::nullopt, identity});
  spaces::SpaceConflicts conflicts = spaces::check_space_conflicts(bindings);
  auto found = conflicts.find(space_id);
  if (found == conflicts.end() || found->second.kind != spaces::ConflictKind::DoNotMount) return std::nullopt;
  return found->second.text;
}

}  // namespace

std::string default_display_name(std::string_view space_id) {
  return space_id == spaces::kMainSpaceId ? std::string("默认空间") : std::string(space_id);
}

RuntimeRef start_space(const AppHandle& app, AppSpaces& spaces, const std::string& space_id, const Path& db_path,
                       Conn conn, clock::Clock clock, std::optional<std::string> veto) {
  if (!app.shell_runtime) panic("start_space without the shell's runtime");
  auto [sender, receiver] = rt::unbounded_channel<sync::SyncEvent>();
  sync::supervisor::RuntimeSpec spec{.id = space_id,
                                     .db_path = db_path,
                                     .boot_dir = spaces.boot_dir,
                                     .veto = std::move(veto),
                                     .events = std::move(sender),
                                     .staging_task = false,
                                     .lan_enabled = true};
  // A refusal drops the receiving end here: the channel closes and no forwarder starts.
  RuntimeRef runtime = spaces.sup->activate(std::move(spec), std::move(conn), std::move(clock));
  // Not awaited, handle not kept: the forwarder ends when the space's channel closes.
  rt::spawn(app.shell_runtime->executor(), forward_sync_events(app.events, runtime->id, std::move(receiver)));
  return runtime;
}

std::variant<OpenedSpace, NewSpaceError> open_new_space(AppSpaces& spaces, const std::string& space_id,
                                                        const Path& db_path) {
  auto failed = [](std::string text) { return NewSpaceError{NewSpaceError::Kind::Failed, std::move(text)}; };
  std::vector<spaces::AccountBinding> bindings;
  try {
    bindings = collect_space_accounts(spaces);
  } catch (const Error& e) {
    return failed(e.what());
  }
  // A second name of a live space's file must not be opened read-write at all: SQLite names the WAL
  // after the path, so two names are two logs of one database. So the file identity is compared
  // before the open; the device and the account can only be read after it.
  if (auto text = same_file_conflict(bindings, space_id, db_path)) {
    return NewSpaceError{NewSpaceError::Kind::Conflict, std::move(*text)};
  }
  Conn conn;
  try {
    conn = db::open(db_path);
  } catch (const SqlError& e) {
    return failed(db::failure_text("打开新空间库失败", e));
  }
  // From here every return that gives no OpenedSpace closes the connection by dropping it.
  std::optional<clock::Clock> clock;
  try {
    clock.emplace(clock::Clock::load(conn));
  } catch (const std::runtime_error& e) {  // Error or SqlError
    return failed(fmt::format("初始化空间时钟失败:{}", e.what()));
  }
  try {
    bindings.push_back(spaces::read_account_binding(space_id, db_path, conn, clock->device_id()));
  } catch (const Error& e) {
    return failed(e.what());
  }
  // The live spaces come first, so a collision is reported on the new space, naming the live one.
  spaces::SpaceConflicts conflicts = spaces::check_space_conflicts(bindings);
  if (auto found = conflicts.find(space_id); found != conflicts.end()) {
    return NewSpaceError{NewSpaceError::Kind::Conflict, found->second.text};
  }
  return OpenedSpace{std::move(conn), std::move(*clock)};
}

MountOutcome mount_space(AppSpaces& spaces, const AppHandle& app, const std::string& space_id, const Path& db_path) {
  auto opened = open_new_space(spaces, space_id, db_path);
  if (auto* error = std::get_if<NewSpaceError>(&opened)) {
    auto kind = error->kind == NewSpaceError::Kind::Conflict ? MountOutcome::Kind::Conflict : MountOutcome::Kind::Failed;
    return {kind, std::move(error->text), {}};
  }
  auto& [conn, clock] = std::get<OpenedSpace>(opened);
  try {
    RuntimeRef runtime = start_space(app, spaces, space_id, db_path, std::move(conn), std::move(clock), std::nullopt);
    return {MountOutcome::Kind::Mounted, {}, std::move(runtime)};
  } catch (const Error& e) {
    return {MountOutcome::Kind::Failed, e.what(), {}};
  }
}

std::vector<spaces::AccountBinding> collect_space_accounts(AppSpaces& spaces) {
  std::vector<spaces::AccountBinding> bindings;
  for (const RuntimeRef& runtime : spaces.sup->running_spaces()) {
    sync::supervisor::DbClockGuards guards = runtime->lock_db_and_clock();
    bindings.push_back(
        spaces::read_account_binding(runtime->id, runtime->db_path, guards.conn(), guards.clock().device_id()));
  }
  return bindings;
}

void ensure_account_unbound(AppSpaces& spaces, const std::optional<std::string>& except,
                            const std::string& account_id) {
  if (spaces.reserved.lock()->contains(account_id)) throw Error(std::string(kReservedText));
  check_spaces_for_account(spaces, except, account_id);
}

void reserve_unbound_account(AppSpaces& spaces, AccountReservationSlot& slot, const std::optional<std::string>& except,
                             const std::string& account_id) {
  {
    auto held = slot.lock();
    if (held->has_value()) panic("a join attempt reserves a second account");
    auto reserved = spaces.reserved.lock();
    if (!reserved->insert(account_id).second) throw Error(std::string(kReservedText));
    *held = account_id;
  }
  // The account is now ours alone; a space that already uses it gives it back.
  try {
    check_spaces_for_account(spaces, except, account_id);
  } catch (...) {
    release_reserved_account(spaces, slot);
    throw;
  }
}

void release_reserved_account(AppSpaces& spaces, AccountReservationSlot& slot) {
  auto held = slot.lock();
  std::optional<std::string> account = std::exchange(*held, std::nullopt);
  if (account) spaces.reserved.lock()->erase(*account);
}

}  // namespace qv::app
