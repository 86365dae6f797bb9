/*
 * Keeps the relay's accounts in an SQLite database and turns an older JSON state into one. open()
 * looks at the path first: JSON goes through carry_over(), which leaves a database there, and then
 * open_db() serves new, existing and converted states alike. put() and carry_over() share
 * write_account(), each inside its own transaction. load() must run before put() can refuse a
 * damaged account, since it fills the set_aside_ map that put() consults.
 */
#include "relay/src/state_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/log.h"
#include "base/platform/files.h"
#include "base/util/ulid.h"
#include "relay/src/legacy_state.h"

namespace qv::relay {

namespace {

namespace fs = std::filesystem;

// Run at each open: the statements skip what exists, so a state lacking a table gains it and the
// others keep their rows. No foreign key ties devices or removed to accounts, so load() has to
// look for rows without one.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS accounts(id TEXT PRIMARY KEY, revision INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS devices(account TEXT NOT NULL, id TEXT NOT NULL, pubkey BLOB NOT NULL,
  admin INTEGER NOT NULL, logged_in INTEGER NOT NULL, PRIMARY KEY(account, id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS removed(account TEXT NOT NULL, device TEXT NOT NULL,
  PRIMARY KEY(account, device)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS known_addresses(key TEXT PRIMARY KEY, last_login INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS known_addresses_by_login ON known_addresses(last_login);
)";

[[noreturn]] void fail(std::string_view step, const fs::path& path, std::string_view why) {
  throw Error(fmt::format("relay state {} {}: {}", step, path.string(), why));
}

// Runs one step of the state's SQLite work; its failure becomes a qv::Error naming the step.
template <class Step>
decltype(auto) step(std::string_view name, const fs::path& path, Step&& body) {
  // Only SqlError is translated. An Error raised inside the body, by fail() or write_account(),
  // passes with its own text.
  try {
    return body();
  } catch (const SqlError& e) {
    fail(name, path, e.what());
  }
}

// The owner's commands run as root: no name of the state's folder may lead them to a file elsewhere.
// SQLite refuses a link as the database itself; its companions are refused here before it opens them.
void refuse_links(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path name = path.string() + suffix;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) fail("open", name, "it is a link or not a plain file, which is refused");
  }
}

Conn open_db(const fs::path& path) {
  refuse_links(path);
  Conn conn = Conn::open(path.string(),
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  // Waits up to 2 seconds for another connection's lock instead of failing at once as busy.
  sqlite3_busy_timeout(conn.raw(), 2000);
  exec_batch(conn, kSchema);
  return conn;
}

// Opens no transaction itself: the caller must hold one, so that a throw between the deletes and
// the last insert leaves the old rows in place. Deleting first also makes devices absent from the
// new value disappear.
void write_account(const Conn& conn, const std::string& id, const std::optional<StoredAccount>& account) {
  exec(conn, "DELETE FROM devices WHERE account = ?", {id});
  exec(conn, "DELETE FROM removed WHERE account = ?", {id});
  if (!account) {
    exec(conn, "DELETE FROM accounts WHERE id = ?", {id});
    return;
  }
  // The unsigned revision goes in as a signed 64-bit number and load() casts it back, so large
  // values survive: 2^64-1 is stored as -1 and read as 2^64-1.
  exec(conn, "INSERT OR REPLACE INTO accounts(id, revision) VALUES(?, ?)",
       {id, static_cast<int64_t>(account->revision)});
  for (const auto& [dev, d] : account->devices) {
    // What the relay could not read back is never written: it would keep the state from loading.
    if (d.pubkey.size() != 32) throw Error(fmt::format("device {} of account {}: a public key is not 32 bytes", loggable_id(dev), loggable_id(id)));
    if (!ulid::has_shape(dev)) throw Error(fmt::format("account {}: a device id is not a canonical device id", loggable_id(id)));
    exec(conn, "INSERT INTO devices(account, id, pubkey, admin, logged_in) VALUES(?, ?, ?, ?, ?)",
         {id, dev, d.pubkey, d.admin ? 1 : 0, d.logged_in ? 1 : 0});
  }
  for (const auto& dev : account->removed) exec(conn, "INSERT INTO removed(account, device) VALUES(?, ?)", {id, dev});
}

// The file's bytes; nothing when there is no file.
std::optional<std::string> read_whole(const fs::path& path) {
  refuse_links(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    fail("open", path, std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An empty file counts as a database because SQLite opens one as a database without tables.
bool is_database(const std::string& bytes) {
  static constexpr std::string_view kHeader{"SQLite format 3\0", 16};
  return bytes.empty() || std::string_view(bytes).substr(0, kHeader.size()) == kHeader;
}

void write_synced(const fs::path& path, const std::string& bytes) {
  auto& files = platform::real_files();
  files.remove(path);
  std::error_code error;
  auto file = files.create_new(path, error);
  // Runs only if the creation succeeded, so file is not touched after a failure, and the first
  // error is the one reported.
  if (!error) error = platform::write_all(*file, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (!error) error = file->sync();
  if (error) fail("write", path, error.message());
}

// The JSON state at `path` (its text `json_text`) becomes a database at the same path; the JSON text
// is kept beside it. The database takes the path only when complete.
void carry_over(const fs::path& path, const std::string& json_text) {
  const auto state = nlohmann::json::parse(json_text, nullptr, false);
  if (state.is_discarded() || !state.is_object()) fail("read", path, "neither a relay state nor a JSON object");
  // Converted before anything is created or removed, so an error here leaves the disk untouched.
  const AccountMap accounts = accounts_from_json(state);
  const fs::path fresh = path.string() + ".carrying";
  auto& files = platform::real_files();
  files.remove(fresh);
  // SQLite would take a leftover rollback journal as belonging to the new database and play it
  // back.
  files.remove(fresh.string() + "-journal");
  // open_db() does not switch to WAL, so after the commit the database is a single file that one
  // rename moves whole. The connection ends with this block, before the rename.
  step("carry-over", fresh, [&] {
    Conn conn = open_db(fresh);
    Transaction tx(conn);
    for (const auto& [id, account] : accounts) write_account(conn, id, account);
    tx.commit();
  });
  // Must be on disk before the rename, which replaces the JSON text at the path.
  write_synced(carried_over_json(path), json_text);
  if (auto error = files.rename(fresh, path)) fail("rename", fresh, error.message());
  // The rename is sure to survive a power loss only once the folder is synced. A bare name such as
  // state.db has an empty parent path, so the current folder is synced.
  if (auto error = files.sync_dir(path.parent_path().empty() ? "." : path.parent_path()))
    fail("sync", path.parent_path(), error.message());
  log_info(fmt::format("relay state {}: {} accounts carried over from the JSON state, which is kept as {}",
                       path.string(), accounts.size(), carried_over_json(path).string()));
}

}  // namespace

fs::path carried_over_json(const fs::path& state) { return state.string() + ".json-carried-over"; }

StateFile StateFile::open(const fs::path& path) {
  const auto existing = read_whole(path);
  if (existing && !is_database(*existing)) carry_over(path, *existing);
  Conn conn = step("open", path, [&] { return open_db(path); });
  step("write check on", path, [&] {
    // SQLite answers with the mode now in force, which may not be the one asked for, so the answer
    // is compared. The mode cannot change to WAL inside a transaction, so this comes before tx.
    if (query_row(conn, "PRAGMA journal_mode = WAL", {}, first_text) != "wal") fail("open", path, "no WAL");
    // Belongs to the connection and is not kept in the file, so it is needed at every open.
    exec(conn, "PRAGMA synchronous = FULL");
    Transaction tx(conn);
    exec(conn, "INSERT OR REPLACE INTO meta(key, value) VALUES('opened_at', strftime('%Y-%m-%dT%H:%M:%fZ'))");
    tx.commit();
  });
  // Device keys are public, but the account list is the owner's business. On the descriptor: a
  // name may have been swapped for a link since.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    [[maybe_unused]] const int ignored = ::fchmod(fd, 0600);
    ::close(fd);
  }
  return StateFile(path, std::move(conn));
}

AccountMap StateFile::load() {
  return step("read", path_, [&] {
    AccountMap accounts;
    std::map<std::string, std::string> bad;  // per account: why it is set aside
    Stmt all(conn_, "SELECT id, revision FROM accounts");
    while (all.step()) accounts[all.row().text(0)].revision = static_cast<uint64_t>(all.row().integer(1));
    Stmt devices(conn_, "SELECT account, id, pubkey, admin, logged_in FROM devices");
    while (devices.step()) {
      const Row r = devices.row();
      const std::string id = r.text(0);
      auto account = accounts.find(id);
      StoredDevice d{r.bytes(2), r.boolean(3), r.boolean(4)};
      if (account == accounts.end()) bad.try_emplace(id, "it has devices but no account row");
      else if (d.pubkey.size() != 32) bad.try_emplace(id, "a public key is not 32 bytes");
      else account->second.devices.emplace(r.text(1), std::move(d));
    }
    Stmt removed(conn_, "SELECT account, device FROM removed");
    while (removed.step()) {
      const std::string id = removed.row().text(0);
      if (auto account = accounts.find(id); account != accounts.end())
        account->second.removed.insert(removed.row().text(1));
      else bad.try_emplace(id, "it has removals but no account row");
    }
    // One bad row takes the whole account out: with three devices and one 31-byte key, the two
    // good ones are not served either.
    for (const auto& [id, why] : bad) {
      accounts.erase(id);
      log_warn(fmt::format("relay state {}: account {} set aside, it is not served: {}", path_.string(),
                           loggable_id(id), why));
    }
    // Set only after all three tables were read, so a load that throws leaves the former map.
    set_aside_ = std::move(bad);
    return accounts;
  });
}

void StateFile::mark_logged_in(const std::string& account, const std::string& device) {
  // An UPDATE rather than an insert: a device removed meanwhile is not brought back, and matching
  // no row is no error.
  step("write", path_, [&] { exec(conn_, "UPDATE devices SET logged_in = 1 WHERE account = ? AND id = ?", {account, device}); });
}

namespace {
int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

std::vector<KnownAddress> StateFile::known_addresses(std::chrono::system_clock::time_point since, size_t keep) {
  return step("read", path_, [&] {
    std::vector<KnownAddress> known;
    Stmt recent(conn_, "SELECT key, last_login FROM known_addresses WHERE last_login >= ? ORDER BY last_login DESC LIMIT ?");
    recent.bind({unix_ms(since), static_cast<int64_t>(keep)});
    while (recent.step())
      known.push_back({recent.row().text(0), std::chrono::system_clock::time_point(
                                                 std::chrono::milliseconds(recent.row().integer(1)))});
    // The query sorts newest first so that LIMIT drops the oldest. With logins at 10, 20 and 30
    // and keep 2 it yields 30, 20, returned as 20, 30.
    std::reverse(known.begin(), known.end());
    return known;
  });
}

// With keep 2 and logins at 10, 20 and 30, OFFSET 2 finds 10 and the row at 10 goes. With no more
// than keep rows the subquery gives NULL, the comparison matches nothing and no row is deleted.
void StateFile::remember_addresses(const std::vector<KnownAddress>& addresses, size_t keep) {
  step("write", path_, [&] {
    Transaction tx(conn_);
    for (const KnownAddress& a : addresses)
      exec(conn_,
           "INSERT INTO known_addresses(key, last_login) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET "
           "last_login = max(last_login, excluded.last_login)",
           {a.key, unix_ms(a.last_login)});
    // Along the index, at most `keep` steps: bounded however many logins came in.
    exec(conn_,
         "DELETE FROM known_addresses WHERE last_login <= (SELECT last_login FROM known_addresses "
         "ORDER BY last_login DESC LIMIT 1 OFFSET ?)",
         {static_cast<int64_t>(keep)});
    tx.commit();
  });
}

void StateFile::put(const std::string& id, const std::optional<StoredAccount>& account) {
  // Storing would first delete the rows load() could not read. A drop passes, since it is meant to
  // clear them.
  if (account && set_aside_.contains(id)) fail("write", path_, "the account is set aside: drop it first");
  step("write", path_, [&] {
    Transaction tx(conn_);
    write_account(conn_, id, account);
    tx.commit();
  });
  // After the commit, so a failed drop keeps the refusal in force; from here the id can be stored
  // again.
  if (!account) set_aside_.erase(id);
}

}  // namespace qv::relay
