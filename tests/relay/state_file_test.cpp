// The relay's state on disk against what could keep it from loading: a device the relay could not
// read back is never written, an account that cannot be read is set aside while the rest load, and
// the owner's commands, run as root, follow no link planted in the state's folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/sql.h"
#include "relay/src/owner_commands.h"
#include "relay/src/state_file.h"
#include "relay/src/state_lock.h"
#include "relay_ids.h"
#include "util/temp_dir.h"

namespace qv::relay {
namespace {

using namespace test_ids;

const std::string kSecondAccount = "01HZX3J4K5M6N7P8Q9R0STVWX2";

StoredAccount keyed_account(const std::string& device, size_t key_size) {
  StoredAccount acc;
  acc.devices[device] = StoredDevice{Bytes(key_size, 7), true, false};
  return acc;
}

std::pair<int, std::string> owner_command(const std::string& name, const std::filesystem::path& state,
                                          const std::string& operand = "") {
  std::ostringstream out, err;
  const int code = run_owner_command({name, state.string(), operand}, out, err);
  return {code, out.str() + err.str()};
}

TEST(RelayStateFile, ADeviceTheRelayCouldNotReadBackIsNeverWritten) {
  test::TempDir dir;
  StateFile state = StateFile::open(dir.file("state"));
  state.put(kAccount, keyed_account(kA, 32));
  for (const auto& bad : {keyed_account(kA, 0), keyed_account(kA, 31), keyed_account("d", 32)})
    EXPECT_THROW(state.put(kAccount, bad), Error);
  EXPECT_EQ(state.load(), (AccountMap{{kAccount, keyed_account(kA, 32)}}));
}

TEST(RelayStateFile, AnAccountThatCannotBeReadIsSetAsideAndTheRestLoad) {
  test::TempDir dir;
  const auto path = dir.file("state");
  {
    StateFile state = StateFile::open(path);
    state.put(kAccount, keyed_account(kA, 32));
    state.put(kSecondAccount, keyed_account(kB, 32));
  }
  {  // as an older relay could have left it
    Conn conn = Conn::open(path.string(), SQLITE_OPEN_READWRITE);
    exec(conn, "UPDATE devices SET pubkey = x'00' WHERE account = ?", {kSecondAccount});
  }
  {
    StateFile state = StateFile::open(path);
    EXPECT_EQ(state.load(), (AccountMap{{kAccount, keyed_account(kA, 32)}}));
    EXPECT_EQ(state.set_aside(), (std::map<std::string, std::string>{{kSecondAccount, "a public key is not 32 bytes"}}));
    EXPECT_THROW(state.put(kSecondAccount, keyed_account(kB, 32)), Error) << "it may only be dropped";
  }
  const auto [code, listed] = owner_command("accounts", path);
  EXPECT_EQ(code, 0);
  EXPECT_NE(listed.find("account " + kSecondAccount + " set aside, not served: a public key is not 32 bytes"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("1 accounts, 1 devices\n1 accounts set aside\n"), std::string::npos) << listed;
  EXPECT_EQ(owner_command("drop-account", path, kSecondAccount), std::pair(0, "account " + kSecondAccount + " dropped, it was set aside\n"));
  StateFile state = StateFile::open(path);
  state.load();
  EXPECT_TRUE(state.set_aside().empty());
}

// The folder's owner plants links to files of root's; the owner's command, run as root, truncates
// none, hands none to that user, and refuses a lock file that is a link.
// The known addresses: a later login wins, the least recently seen go past the bound, an old one is
// not loaded, and a state of an older relay, without their table, loads with none.
TEST(RelayStateFile, KnownAddressesAreBoundedAndAnOlderStateLoadsWithout) {
  test::TempDir dir;
  const auto path = dir.file("state");
  const std::chrono::system_clock::time_point t0{std::chrono::hours(500000)};
  const auto at = [&](int hours) { return t0 + std::chrono::hours(hours); };
  const auto keys = [](const std::vector<KnownAddress>& known) {
    std::vector<std::string> out;
    for (const auto& k : known) out.push_back(k.key);
    return out;
  };
  {
    StateFile state = StateFile::open(path);
    state.put(kAccount, keyed_account(kA, 32));
    state.remember_addresses({{"10.0.0.1", at(1)}, {"10.0.0.2", at(2)}, {"10.0.0.3", at(3)}}, 3);
    state.remember_addresses({{"10.0.0.1", at(4)}, {"10.0.0.2", at(0)}}, 3);  // an earlier login does not win
    EXPECT_EQ(keys(state.known_addresses(at(0), 10)), (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.1"}));
    state.remember_addresses({{"10.0.0.4", at(5)}}, 3);
    EXPECT_EQ(keys(state.known_addresses(at(0), 10)), (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.4"}));
    EXPECT_EQ(keys(state.known_addresses(at(4), 10)), (std::vector<std::string>{"10.0.0.1", "10.0.0.4"}));
    EXPECT_EQ(keys(state.known_addresses(at(0), 1)), (std::vector<std::string>{"10.0.0.4"}));
    EXPECT_EQ(state.known_addresses(at(0), 1).front().last_login, at(5));
  }
  {  // as an older relay left it
    Conn conn = Conn::open(path.string(), SQLITE_OPEN_READWRITE);
    exec_batch(conn, "DROP TABLE known_addresses;");
  }
  StateFile state = StateFile::open(path);
  EXPECT_EQ(state.load(), (AccountMap{{kAccount, keyed_account(kA, 32)}}));
  EXPECT_TRUE(state.known_addresses(at(0), 10).empty());
  state.remember_addresses({{"10.0.0.9", at(9)}}, 3);
  EXPECT_EQ(keys(state.known_addresses(at(0), 10)), (std::vector<std::string>{"10.0.0.9"}));
}

TEST(RelayOwnerCommands, LinksPlantedInTheStateFolderAreNotFollowed) {
  test::TempDir dir;
  const auto path = dir.file("state");
  StateFile::open(path).put(kAccount, keyed_account(kA, 32));
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  struct Case {
    std::string planted;  // the name made a link
    int exit_code;
  };
  for (const Case& c : {Case{".lock", 2}, Case{".json-carried-over", 0}, Case{"-wal", 2}}) {
    const auto victim = dir.file("victim");
    { std::ofstream(victim) << "root's file\n"; }
    const std::filesystem::path link = path.string() + c.planted;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(victim, link);
    const auto [code, output] = owner_command("accounts", path);
    EXPECT_EQ(code, c.exit_code) << c.planted << ": " << output;
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's file\n") << c.planted;
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.planted << ": handed to the folder's owner";
    std::filesystem::remove(link);
  }
}

// An owner's command holds the lock for a moment: a starting relay waits for it; a command finds
// it held and is refused at once.
TEST(RelayStateLock, AStartingRelayWaitsForALockHeldForAMoment) {
  test::TempDir dir;
  const auto path = dir.file("state");
  std::optional<StateLock> held = StateLock::take(path, std::chrono::milliseconds(0));
  try {
    StateLock::take(path, std::chrono::milliseconds(0));
    ADD_FAILURE() << "taken twice";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("is in use by the running quorvel-relay (pid " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << e.what();
  }
  std::thread command([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the command's work
    held.reset();
  });
  EXPECT_NO_THROW(StateLock::take(path, std::chrono::seconds(30)));
  command.join();
}

}  // namespace
}  // namespace qv::relay
