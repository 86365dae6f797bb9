#include "relay/src/owner_commands.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "relay/src/state_file.h"
#include "relay/src/state_lock.h"

namespace qv::relay {

namespace {

void list_accounts(StateFile& state, std::ostream& out) {
  const AccountMap accounts = state.load();
  size_t devices = 0;
  for (const auto& [id, acc] : accounts) {
    out << fmt::format("account {} (revision {})\n", id, acc.revision);
    for (const auto& [dev, d] : acc.devices)
      out << fmt::format("  device {} {}, {}\n", dev, d.admin ? "admin" : "member",
                         d.logged_in ? "logged in" : "never logged in");
    for (const auto& dev : acc.removed) out << fmt::format("  removed {}\n", dev);
    devices += acc.devices.size();
  }
  for (const auto& [id, why] : state.set_aside())
    out << fmt::format("account {} set aside, not served: {} (drop-account drops it)\n", loggable_id(id), why);
  out << fmt::format("{} accounts, {} devices\n", accounts.size(), devices);
  if (!state.set_aside().empty()) out << fmt::format("{} accounts set aside\n", state.set_aside().size());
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
  if (it == accounts.end() && !state.set_aside().contains(account)) {
    out << fmt::format("no account {} in the state\n", account);
    return 1;
  }
  state.put(account, std::nullopt);
  if (it == accounts.end()) out << fmt::format("account {} dropped, it was set aside\n", account);
  else out << fmt::format("account {} dropped with its {} devices\n", account, it->second.devices.size());
  return 0;
}

// Run by root on the state of a relay that runs as a user of its own (the packaged service), the
// files a command made or rewrote go back to the state's owner: the relay must open them again.
// Each on its descriptor, opened without following a link: a link the folder's owner planted must
// not hand them a file of root's.
void hand_back(const std::filesystem::path& state, uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return;
  // One it cannot hand back is left as it is: the relay's refusal to start then names it.
  for (const auto& file : {state, lock_file_of(state), carried_over_json(state),
                           std::filesystem::path(state.string() + "-wal"), std::filesystem::path(state.string() + "-shm")}) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
      [[maybe_unused]] const int ignored = ::fchown(fd, uid, gid);
    ::close(fd);
  }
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
    if (::lstat(command.state_file.c_str(), &owner) != 0 || !S_ISREG(owner.st_mode)) {
      err << "quorvel-relay: the relay state " << command.state_file << " is not a plain file\n";
      return 2;
    }
    int code = 0;
    {
      const StateLock lock = StateLock::take(command.state_file, std::chrono::milliseconds(0));
      StateFile state = StateFile::open(command.state_file);
      if (command.name == "accounts") list_accounts(state, out);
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
