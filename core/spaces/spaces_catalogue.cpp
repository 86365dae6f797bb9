// The read-only side of the space catalogue: listing, probing, file identity and the conflict check.
#include <fmt/format.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "base/db.h"
#include "base/error.h"
#include "spaces/spaces.h"
#include "base/sql.h"
#include "syncconf/config.h"
#include "base/util/text.h"
#include "base/util/ulid.h"
#include "oplog/clock.h"
#include "notebook/write_frame.h"

namespace qv::spaces {

// Finds the space databases of a data directory, reads each one over a read-only connection and
// decides whether they can be used side by side. Discovery lists the files, probes each for
// schema, device identity and sync settings, then reduces the results to bindings that are
// compared with one another. Listing order matters, because the earlier of two clashing spaces
// keeps its claim and the later one is reported. Problems surface as thrown errors, except that
// the conflict check returns its findings and leaves the decision to its caller.
bool is_canonical_ulid(std::string_view text) { return ulid::is_strict(text); }

// Carries over the four fields the conflict check uses; the name and path of a space play no part
// in it.
AccountBinding binding_of(const SpaceIdentity& identity) {
  return {identity.space_id, identity.device_id, identity.account_id, identity.file_identity};
}

// ---- Row readers ----

std::optional<std::optional<std::string>> select_space_name(const Conn& conn) {
  // The outer optional is empty when the row is missing, the inner one when the row exists but its
  // name is NULL.
  return query_row_opt(conn, "SELECT name FROM space_profile WHERE key = 'profile'", {},
                       [](const Row& r) { return r.text_or_null(0); });
}

std::string pragma_journal_mode(const Conn& conn) {
  return query_row(conn, "PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); });
}

// Binds one placeholder per expected table, so three names would give "?,?,?". Tables outside
// CORE_TABLES are not counted, which lets check_schema compare the result with the size of that
// list.
int64_t count_core_tables(const Conn& conn) {
  std::string marks;
  Params names;
  for (std::string_view name : CORE_TABLES) {
    if (!marks.empty()) marks += ",";
    marks += "?";
    names.emplace_back(name);
  }
  return query_int(conn, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ({})", marks),
                   names);
}

// ---- Listing ----

namespace {

// Accepts a name only if everything before the suffix is a canonical ULID. A creation staging name
// is thereby passed over, since its prefix stays in the stem.
std::optional<std::string> space_id_of_entry(std::string_view name) {
  if (!util::is_valid_utf8(name) || !name.ends_with(kSpaceFileSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSpaceFileSuffix.size());
  if (!is_canonical_ulid(stem)) return std::nullopt;
  return std::string(stem);
}

std::string joined_ids(const std::vector<SpaceFile>& files) {
  std::string out;
  for (const SpaceFile& f : files) {
    if (!out.empty()) out += ", ";
    out += f.space_id;
  }
  return out;
}

}  // namespace

// Main comes first and is listed without checking that its file exists; a missing one shows up
// later, in the probe. Without a data directory, main is the only entry.
std::vector<SpaceFile> list_space_files(const Path& main_db, const std::optional<Path>& data_dir,
                                        std::optional<std::size_t> max_count) {
  std::vector<SpaceFile> files{{std::string(kMainSpaceId), main_db}};
  if (data_dir) {
    std::vector<SpaceFile> found;
    for (const std::string& name : read_data_dir(*data_dir))
      if (auto id = space_id_of_entry(name)) found.push_back({*id, *data_dir / name});
    // Directory order is not dependable, and the conflict check favours earlier entries, so
    // sorting keeps its outcome the same from run to run.
    std::sort(found.begin(), found.end(),
              [](const SpaceFile& a, const SpaceFile& b) { return a.space_id < b.space_id; });
    files.insert(files.end(), found.begin(), found.end());
  }
  // The count includes main: a limit of 3 admits main and two ULID-named files.
  if (max_count && files.size() > *max_count)
    throw Error(
        fmt::format("发现 {} 个空间库,超过本版本上限 {}:{}。多出的库文件不是本版本创建的——请把多余的 <ULID>.sqlite3 "
                    "移出数据目录再启动",
                    files.size(), *max_count, joined_ids(files)));
  return files;
}

// ---- File identity ----

FileIdentity file_identity(const Path& path) {
  std::error_code error;
  FileIdentity id = platform::files().identity(path, error);
  if (error) throw Error(fmt::format("读文件身份失败 {}:{}", path.string(), error.message()));
  return id;
}

// Builds a binding from a connection that is already open, without the checks of probe_space. The
// file identity comes from the path, so path must name the file conn was opened on.
AccountBinding read_account_binding(std::string_view space_id, const Path& path, const Conn& conn,
                                    std::string_view device_id) {
  FileIdentity id = file_identity(path);
  std::optional<std::string> account = with_storage_text([&] { return sync::transport::meta_get(conn, "account_id"); });
  return {std::string(space_id), std::string(device_id), std::move(account), id};
}

// ---- Probe ----

namespace {

// Runs one read of the probe; a database failure is shown in the step's context ("{}": the space id).
template <class Fn>
auto probe_step(std::string_view context_template, std::string_view space_id, Fn&& fn) {
  return step_or_error([&] { return fmt::format(fmt::runtime(context_template), space_id); }, std::forward<Fn>(fn));
}

// The version must match exactly, as a read-only probe cannot migrate. It is tested before the
// tables because CORE_TABLES describes only the current version.
void check_schema(std::string_view id, const Conn& conn) {
  int64_t version =
      probe_step("空间 {} 读 user_version 失败", id, [&] { return pragma_int(conn, std::nullopt, "user_version"); });
  if (version > db::kCurrentVersion)
    throw Error(
        fmt::format("空间 {} 的数据版本({})比本程序({})新——请安装新版澄屿;不要清除数据", id, version, db::kCurrentVersion));
  if (version < db::kCurrentVersion)
    throw Error(
        fmt::format("空间 {} 的数据版本({})与本程序({})不符——库未经启动升级(扫描途中被替换?),请清本地数据后重新配对",
                    id, version, db::kCurrentVersion));
  int64_t tables = probe_step("空间 {} 读表清单失败", id, [&] { return count_core_tables(conn); });
  const int64_t expected = static_cast<int64_t>(std::size(CORE_TABLES));
  if (tables != expected)
    throw Error(fmt::format("空间 {} 缺核心表({}/{})——库结构残缺(版本号却声称当前),请清本地数据后重新配对", id, tables,
                            expected));
}

// An absent key yields an empty optional, while a failed read throws, so callers can tell the two
// apart.
std::optional<std::string> probe_meta(std::string_view id, const Conn& conn, std::string_view key) {
  return step_or_error([&] { return fmt::format("空间 {} 读 sync_meta[{}] 失败", id, key); },
                       [&] { return clock::read_sync_meta(conn, key); });
}

// The key is parsed only to learn whether it is well-formed; its bytes are wiped at once.
void check_key_shape(std::string_view id, std::string_view key_name, const std::string& stored) {
  try {
    sync::transport::Key32 key = sync::transport::parse_hex_key(stored);
    // Unlike a plain memset, sodium_memzero is not optimised away when the buffer is about to go
    // out of scope.
    sodium_memzero(key.data(), key.size());
  } catch (const Error& e) {
    throw Error(
        fmt::format("空间 {} 的同步配置损坏({} 不是合法密钥形态:{})——请清本地数据后重新配对", id, key_name, e.what()));
  }
}

// Returns (device id, account id).
std::pair<std::string, std::optional<std::string>> check_sync_meta(std::string_view id, const Conn& conn) {
  std::optional<std::string> device = probe_meta(id, conn, "device_id");
  if (!device) throw Error(fmt::format("空间 {} 缺设备身份(device_id)——库不完整,请清本地数据后重新配对", id));
  if (!is_canonical_ulid(*device))
    throw Error(fmt::format("空间 {} 的设备身份不是规范 ULID(「{}」)——库被改动过,请清本地数据后重新配对", id, *device));
  std::optional<std::string> account = probe_meta(id, conn, "account_id");
  std::optional<std::string> k_acc = probe_meta(id, conn, "k_acc");
  std::optional<std::string> device_key = probe_meta(id, conn, "device_key");
  std::optional<std::string> server_url = probe_meta(id, conn, "server_url");
  // Each !! turns an optional into 0 or 1. A sum of 0 is a space without sync settings and 4 a
  // complete set; an account and URL without the two keys give 2 and are refused.
  const int present = !!account + !!k_acc + !!device_key + !!server_url;
  if (present != 0 && present != 4)
    throw Error(fmt::format("空间 {} 的同步配置残缺(四键只有部分在)——写入中断的库,请清本地数据后重新配对", id));
  if (present == 4) {
    check_key_shape(id, "k_acc", *k_acc);
    check_key_shape(id, "device_key", *device_key);
  }
  if (k_acc) sodium_memzero(k_acc->data(), k_acc->size());
  if (device_key) sodium_memzero(device_key->data(), device_key->size());
  return {std::move(*device), std::move(account)};
}

}  // namespace

SpaceIdentity probe_space(std::string_view space_id, const Path& path) {
  // Taken before the open, so that a file swapped in afterwards differs from it in the later
  // comparison.
  const FileIdentity before = file_identity(path);
  SpaceIdentity found;
  {
    Conn conn;
    // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database.
    // NOMUTEX means the connection must not be used by two threads at once.
    conn = step_or_error([&] { return fmt::format("空间 {} 库打不开(只读){}", space_id, path.string()); },
                         [&] { return Conn::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX); });
    check_schema(space_id, conn);
    auto [device, account] = check_sync_meta(space_id, conn);
    if (file_identity(path) != before)
      throw Error(fmt::format("空间 {} 的库文件在读取途中被替换({})", space_id, path.string()));
    auto name = probe_step("空间 {} 读 space_profile 失败", space_id, [&] { return select_space_name(conn); });
    // A missing row and a NULL name both end up as no name.
    found.name = name ? *name : std::nullopt;
    found.device_id = std::move(device);
    found.account_id = std::move(account);
  }
  found.space_id = std::string(space_id);
  found.path = path;
  found.file_identity = before;
  return found;
}

// ---- Conflicts and discovery ----

SpaceConflicts check_space_conflicts(const std::vector<AccountBinding>& bindings) {
  // The maps lead from a file, device or account to the space that claimed it first, whose id then
  // appears in the message.
  std::unordered_map<FileIdentity, std::string, platform::FileIdentityHash> by_file;
  std::unordered_map<std::string, std::string> by_device, by_account;
  std::unordered_map<std::string, bool> seen_ids;
  SpaceConflicts conflicts;
  for (const AccountBinding& b : bindings) {
    // Conflicts are keyed by space id, so a repeated id would make the result ambiguous.
    if (!seen_ids.emplace(b.space_id, true).second) panic(fmt::format("space_id 重复:{}(发现层失守)", b.space_id));
    // The file test precedes the device test because one file opened twice also has one device id,
    // and would otherwise get only the milder DisableSync.
    if (auto it = by_file.find(b.file_identity); it != by_file.end()) {
      conflicts.emplace(
          b.space_id, SpaceConflict{ConflictKind::DoNotMount,
                                    fmt::format("与「{}」实际是同一个库文件(符号链接/硬链接?)——同库两开会破坏写入次序",
                                                it->second)});
      continue;
    }
    if (auto it = by_device.find(b.device_id); it != by_device.end()) {
      conflicts.emplace(
          b.space_id,
          SpaceConflict{
              ConflictKind::DisableSync,
              fmt::format(
                  "此空间与「{}」的设备身份(device_id)相同——库文件是整库复制出来的?两库同身份上线会互相顶替、历史分叉",
                  it->second)});
      continue;
    }
    // Spaces without an account are not compared here, so any number of them may coexist.
    if (b.account_id) {
      if (auto it = by_account.find(*b.account_id); it != by_account.end()) {
        conflicts.emplace(
            b.space_id,
            SpaceConflict{ConflictKind::DisableSync,
                          fmt::format("此空间与「{}」配的是同一个同步账户——空间=账户,一空间一账户", it->second)});
        continue;
      }
      by_account.emplace(*b.account_id, b.space_id);
    }
    by_file.emplace(b.file_identity, b.space_id);
    by_device.emplace(b.device_id, b.space_id);
  }
  return conflicts;
}

// Stricter than the check it calls: even a DisableSync conflict ends discovery, as does one failed
// probe.
std::vector<SpaceIdentity> discover_spaces(const Path& main_db, const std::optional<Path>& data_dir,
                                           std::optional<std::size_t> max_count) {
  std::vector<SpaceIdentity> identities;
  for (const SpaceFile& f : list_space_files(main_db, data_dir, max_count))
    identities.push_back(probe_space(f.space_id, f.path));
  std::vector<AccountBinding> bindings;
  for (const SpaceIdentity& identity : identities) bindings.push_back(binding_of(identity));
  SpaceConflicts conflicts = check_space_conflicts(bindings);
  // Walking the identities instead of the conflicts makes the reported space the first one in
  // listing order.
  for (const SpaceIdentity& identity : identities)
    if (auto it = conflicts.find(identity.space_id); it != conflicts.end())
      throw Error(fmt::format("空间 {}:{}", identity.space_id, it->second.text));
  return identities;
}

}  // namespace qv::spaces
