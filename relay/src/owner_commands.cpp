#include "relay/src/owner_commands.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "relay/src/state_file.h"
#include "relay/src/state_lock.h"

namespace qv::relay {

namespace {

void list_accounts(const AccountMap& accounts, std::ostream& out) {
  size_t devices = 0;
  for (const auto& [id, acc] : accounts) {
    out << fmt::format("account {} (revision {})\n", id, acc.revision);
    for (const auto& [dev, d] : acc.devices)
      out << fmt::format("  device {} {}, {}\n", dev, d.admin ? "admin" : "member",
                         d.logged_in ? "logged in" : "never logged in");
    for (const auto& dev : acc.removed) out << fmt::format("  removed {}\n", dev);
    devices += acc.devices.size();
  }
  out << fmt::format("{} accounts, {} devices\n", accounts.size(), devices);
}

int revoke_device(StateFile& state, const std::string& device, std::ostream& out) {
  int found = 0;
  for (auto [id, acc] : state.load()) {
    if (acc.devices.erase(device) == 0) continue;
    ++found;
    if (acc.devices.empty()) {
      state.put(id, std::nullopt);
      out << fmt::format("device {} revoked; account {} had no other device and is dropped\n", device, id);
      continue;
    }
    acc.removed.insert(device);
    ++acc.revision;
    state.put(id, acc);
    out << fmt::format("device {} revoked from account {}\n", device, id);
  }
  if (found == 0) out << fmt::format("no device {} in the state\n", device);
  return found > 0 ? 0 : 1;
}

int drop_account(StateFile& state, const std::string& account, std::ostream& out) {
  const AccountMap accounts = state.load();
  const auto it = accounts.find(account);
  if (it == accounts.end()) {
    out << fmt::format("no account {} in the state\n", account);
    return 1;
  }
  state.put(account, std::nullopt);
  out << fmt::format("account {} dropped with its {} devices\n", account, it->second.devices.size());
  return 0;
}

// Run by root on the state of a relay that runs as a user of its own (the packaged service), the
// files a command made or rewrote go back to the state's owner: the relay must open them again.
void hand_back(const std::filesystem::path& state, uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return;
  // One it cannot hand back is left as it is: the relay's refusal to start then names it.
  for (const auto& file : {state, lock_file_of(state), carried_over_json(state),
                           std::filesystem::path(state.string() + "-wal"), std::filesystem::path(state.string() + "-shm")})
    [[maybe_unused]] const int ignored = ::chown(file.c_str(), uid, gid);
}

}  // namespace

int run_owner_command(const OwnerCommand& command, std::ostream& out, std::ostream& err) {
  try {
    // Never made from here: a mistyped path would otherwise get an empty state of its own.
    if (!std::filesystem::exists(command.state_file)) {
      err << "quorvel-relay: no relay state at " << command.state_file << "\n";
      return 2;
    }
    struct stat owner {};
    ::stat(command.state_file.c_str(), &owner);
    int code = 0;
    {
      const StateLock lock = StateLock::take(command.state_file);
      StateFile state = StateFile::open(command.state_file);
      if (command.name == "accounts") list_accounts(state.load(), out);
      else if (command.name == "revoke-device") code = revoke_device(state, command.operand, out);
      else code = drop_account(state, command.operand, out);
    }
    hand_back(command.state_file, owner.st_uid, owner.st_gid);
    return code;
  } catch (const std::exception& e) {
    err << "quorvel-relay: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace qv::relay
