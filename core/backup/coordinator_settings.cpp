// The backup settings file and the backup key (coordinator.h).
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>

#include "backup/coordinator.h"
#include "backup/settings_file_int.h"
#include "base/platform/protect.h"
#include "base/util/json_strict.h"
#include "base/util/text.h"

namespace qv::backup {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Comma-separated and for display only: bytes that are not valid UTF-8 are replaced, so the result
// may not name the file exactly.
std::string joined_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += util::lossy_utf8(paths[i].native());
  }
  return out;
}

// Builds the user's text from the kind. paths matters just for HalfWritten and detail just for
// Corrupt and Io; the two texts about a damaged state warn against setting up again, because a new
// key would not open the existing backups.
std::string display(SettingsProblem::Kind kind, const std::string& detail, const std::vector<fs::path>& paths) {
  using Kind = SettingsProblem::Kind;
  switch (kind) {
    case Kind::NotSetUp: return "还没设置备份";
    case Kind::HalfWritten:
      return fmt::format(
          "上次保存备份设置没写完({} 个半成品还在:{})——别删它们,也别重新设置(那会生成一把新钥、让已有备份再也打不开);"
          "先把配置目录恢复好",
          paths.size(), joined_paths(paths));
    case Kind::Corrupt:
      return fmt::format("备份设置读不了({})。⛔ 别重新设置——那会生成一把新的备份钥,已有的备份文件将永远无法解开。先把这个文件修好或找回",
                         detail);
    case Kind::Io: return fmt::format("读写备份设置失败:{}", detail);
  }
  return {};
}

// A clear key of 64 hex digits (either case).
std::optional<BackupKey> parse_key_hex(const std::string& text) {
  // Exactly 64 characters, so surrounding white space or a newline makes the key invalid.
  if (text.size() != 64) return std::nullopt;
  auto bytes = util::parse_hex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  BackupKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // The decoded bytes are a second copy of the key and are wiped once it is in the array.
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// Base64 of the sealed key. Throws Io with the protector's text.
std::string seal_key(const BackupKey& key) {
  std::vector<uint8_t> sealed;
  try {
    sealed = platform::protect(key);
  } catch (const Error& e) {
    throw SettingsProblem::io(fmt::format("封存备份钥失败:{}", e.what()));
  }
  // The length macro counts the terminating NUL, which sodium_bin2base64 also writes. For 48
  // sealed bytes it gives 65, and 64 characters remain after the resize.
  std::string out(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The key from key_protected: Base64, unsealed by this user's protection, exactly 32 bytes. A
// missing or foreign per-user key file is Corrupt: there is no fallback to a clear key.
BackupKey unseal_key(const std::string& text) {
  // Decoded Base64 is shorter than its text, so the text's size is always room enough; the resize
  // below cuts it to the real length.
  std::vector<uint8_t> sealed(text.size());
  size_t length = 0;
  const char* end = nullptr;
  // When an end pointer is passed, the decoder can stop at a foreign character and still return 0,
  // so end must also have reached the end of the text. No characters are ignored: a trailing
  // newline is refused.
  if (sodium_base642bin(sealed.data(), sealed.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    throw SettingsProblem::corrupt("key_protected 不是合法的 Base64");
  sealed.resize(length);
  std::optional<std::vector<uint8_t>> plain;
  try {
    plain = platform::unprotect(sealed);
  } catch (const Error& e) {
    throw SettingsProblem::corrupt(fmt::format("解封备份钥失败:{}", e.what()));
  }
  // An empty result means the protector ran but could not open the data; an exception above means
  // it failed to run through. Both end as Corrupt.
  if (!plain) throw SettingsProblem::corrupt("备份钥解不开(不是这个用户在这台机器上封存的,或本机密钥文件丢了、换了)");
  // Checked before the copy, which would otherwise write past the key array or leave part of it
  // unset.
  if (plain->size() != 32) {
    sodium_memzero(plain->data(), plain->size());
    throw SettingsProblem::corrupt(fmt::format("解封出的备份钥是 {} 字节,应为 32 字节", plain->size()));
  }
  BackupKey key;
  std::copy(plain->begin(), plain->end(), key.begin());
  sodium_memzero(plain->data(), plain->size());
  return key;
}

// Dispatches on the member the key was read from. Both branches report a bad key as Corrupt, never
// as NotSetUp, so it cannot lead to a new key being made.
BackupKey decode_key(const coordinator::SettingsRecord& record) {
  if (record.key_member == coordinator::SettingsRecord::KeyMember::Protected) return unseal_key(record.key_text);
  auto key = parse_key_hex(record.key_text);
  if (!key) throw SettingsProblem::corrupt("key_hex 不是 32 字节十六进制");
  return *key;
}

// The settings file is absent: NotSetUp, or HalfWritten when temporaries of an interrupted save are
// beside it.
[[noreturn]] void report_absent(const fs::path& settings_path) {
  const fs::path dir = settings_file::parent_of(settings_path);
  if (dir.empty()) throw SettingsProblem::io("配置路径没有父目录");
  platform::DirListing listing = platform::files().list_dir(dir);
  // A missing folder means nothing was ever saved there. Other failures must stay Io: calling them
  // NotSetUp would let setup create a second key.
  if (listing.failure == platform::DirListing::Failure::Open) {
    if (listing.error == std::errc::no_such_file_or_directory) throw SettingsProblem::not_set_up();
    throw SettingsProblem::io(fmt::format("读配置目录失败:{}", listing.error.message()));
  }
  // A listing that broke off might have missed a temporary, so its names are not used to decide.
  if (listing.failure == platform::DirListing::Failure::Read)
    throw SettingsProblem::io(fmt::format("读配置目录项失败:{}", listing.error.message()));
  std::vector<fs::path> leftovers;
  for (const std::string& name : listing.names) {
    if (settings_file::is_temporary_name(name, kSettingsTempPrefix)) leftovers.push_back(dir / name);
  }
  if (leftovers.empty()) throw SettingsProblem::not_set_up();
  // Directory order is arbitrary; sorting gives the same message each time.
  std::sort(leftovers.begin(), leftovers.end());
  throw SettingsProblem::half_written(std::move(leftovers));
}

}  // namespace

// The base class is initialised first, so display reads detail and paths before they are moved
// into the members.
SettingsProblem::SettingsProblem(Kind kind, std::string detail, std::vector<fs::path> paths)
    : Error(display(kind, detail, paths)), kind_(kind), detail_(std::move(detail)), paths_(std::move(paths)) {}

SettingsProblem SettingsProblem::not_set_up() { return SettingsProblem(Kind::NotSetUp, {}, {}); }
SettingsProblem SettingsProblem::half_written(std::vector<fs::path> paths) {
  return SettingsProblem(Kind::HalfWritten, {}, std::move(paths));
}
SettingsProblem SettingsProblem::corrupt(std::string detail) { return SettingsProblem(Kind::Corrupt, std::move(detail), {}); }
SettingsProblem SettingsProblem::io(std::string detail) { return SettingsProblem(Kind::Io, std::move(detail), {}); }

namespace coordinator {

// Accepts an object with exactly one key member and dir, all strings. It checks the shape alone:
// whether the key decodes and whether dir is blank is left to settings_from_text, so save_new_dir
// can still work on a file with such a fault.
SettingsRecord parse_settings(std::string_view text) {
  auto refuse = [](const std::string& why) { return SettingsProblem::corrupt(fmt::format("JSON 不合法:{}", why)); };
  json doc;
  try {
    doc = qv::json::parse_unique_members(text);
  } catch (const Error& e) {
    throw refuse(e.what());
  }
  if (!doc.is_object()) throw refuse(fmt::format("expected an object, found {}", doc.type_name()));
  SettingsRecord parsed;
  bool has_protected = false, has_hex = false, has_dir = false;
  for (const auto& [name, value] : doc.items()) {
    // Unknown members are refused rather than ignored, since settings_text writes back just the
    // known ones and a later save would drop them.
    if (name != "key_protected" && name != "key_hex" && name != "dir")
      throw refuse(fmt::format("unknown member `{}`, expected `key_protected`, `key_hex` or `dir`", name));
    if (!value.is_string()) throw refuse(fmt::format("member `{}` is not a string", name));
    const std::string& s = value.get_ref<const std::string&>();
    if (name == "dir") {
      has_dir = true;
      parsed.dir = s;
    } else {
      (name == "key_hex" ? has_hex : has_protected) = true;
      parsed.key_member =
          name == "key_hex" ? SettingsRecord::KeyMember::Hex : SettingsRecord::KeyMember::Protected;
      parsed.key_text = s;
    }
  }
  // Both kinds of key share key_text, so with both present the later one would silently win. The
  // flags exist to catch this.
  if (has_protected && has_hex) throw refuse("both `key_protected` and `key_hex` are given");
  if (!has_protected && !has_hex) throw refuse("missing member `key_protected` (or `key_hex`)");
  if (!has_dir) throw refuse("missing member `dir`");
  return parsed;
}

// The path goes into JSON, which has to be UTF-8, so other bytes are refused here instead of being
// altered.
std::string dir_text(const fs::path& path) {
  if (!util::is_valid_utf8(path.native())) throw SettingsProblem::io("备份目录路径不是合法 UTF-8");
  return path.native();
}

// The ordered type keeps the key member before dir, as inserted. The key is written under the
// member name it was read from.
std::string settings_text(const SettingsRecord& record) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc[record.key_member == SettingsRecord::KeyMember::Hex ? "key_hex" : "key_protected"] = record.key_text;
  doc["dir"] = record.dir;
  return doc.dump(2);
}

void save_settings(const fs::path& settings_path, const SettingsRecord& record) {
  std::string text;
  // dump throws on a string that is not valid UTF-8; the handler turns that into the Io kind
  // callers expect.
  try {
    text = settings_text(record);
  } catch (const nlohmann::json::exception& e) {
    throw SettingsProblem::io(fmt::format("序列化备份设置失败:{}", e.what()));
  }
  // An empty result means the file was replaced. Otherwise step tells how far the save got and
  // picks the text below.
  const auto failure = settings_file::replace(settings_path, kSettingsTempPrefix, text);
  if (!failure) return;
  const std::string system = failure->error.message();
  switch (failure->step) {
    case settings_file::SaveStep::NoParent: throw SettingsProblem::io("配置路径没有父目录");
    case settings_file::SaveStep::CreateDir: throw SettingsProblem::io(fmt::format("建配置目录失败:{}", system));
    case settings_file::SaveStep::CreateTemp: throw SettingsProblem::io(fmt::format("建临时配置失败:{}", system));
    case settings_file::SaveStep::WriteTemp: throw SettingsProblem::io(fmt::format("写临时配置失败:{}", system));
    case settings_file::SaveStep::Publish: throw SettingsProblem::io(fmt::format("发布备份设置失败:{}", system));
  }
}

BackupSettings load_settings(const fs::path& settings_path) {
  std::string text;
  if (auto error = settings_file::read_whole(settings_path, text)) {
    // Does not return: it throws NotSetUp, HalfWritten or Io, depending on what lies beside the
    // missing file.
    if (error == std::errc::no_such_file_or_directory) report_absent(settings_path);
    throw SettingsProblem::io(fmt::format("读备份设置失败:{}", error.message()));
  }
  return settings_from_text(text);
}

BackupSettings settings_from_text(std::string_view text) {
  const SettingsRecord parsed = parse_settings(text);
  BackupSettings settings;
  settings.key = decode_key(parsed);
  // A stored folder that is not valid UTF-8 cannot come from a JSON text, which the parser checked.
  if (util::is_blank(parsed.dir)) {
    // The key is decoded before dir is checked, so it has to be wiped on this way out.
    sodium_memzero(settings.key.data(), settings.key.size());
    throw SettingsProblem::corrupt("dir 为空");
  }
  settings.dir = fs::path(parsed.dir);
  return settings;
}

// Goes on only if loading fails with NotSetUp; other problems are passed on. A load that succeeds
// falls through to the throw at the end, so an existing key is not overwritten.
BackupKey store_new_key(const fs::path& settings_path, const fs::path& backup_dir, const BackupKey& key) {
  try {
    BackupSettings existing = load_settings(settings_path);
    // Loaded merely to learn that settings exist, so the key is wiped at once.
    sodium_memzero(existing.key.data(), existing.key.size());
  } catch (const SettingsProblem& problem) {
    if (problem.kind() != SettingsProblem::Kind::NotSetUp) throw;
    // Sealing and the path check both finish before save_settings is called, so a failure in
    // either leaves nothing on disk.
    SettingsRecord record{SettingsRecord::KeyMember::Protected, seal_key(key), dir_text(backup_dir)};
    save_settings(settings_path, record);
    return key;
  }
  throw SettingsProblem::corrupt("已经设置过备份了,不能重复生成钥");
}

// Works on the record's text and does not unseal a protected key, which is carried over unchanged.
// The folder can therefore be changed even when this user cannot open the key. A missing file is
// reported as Io here, not NotSetUp.
void save_new_dir(const fs::path& settings_path, const fs::path& backup_dir) {
  std::string text;
  if (auto error = settings_file::read_whole(settings_path, text))
    throw SettingsProblem::io(fmt::format("读备份设置失败:{}", error.message()));
  SettingsRecord record = parse_settings(text);
  record.dir = dir_text(backup_dir);
  if (record.key_member == SettingsRecord::KeyMember::Hex) {
    // A clear key left by a hand-made file is sealed now; one that is not a valid key is kept as
    // it stands, for the user to repair.
    if (auto key = parse_key_hex(record.key_text)) {
      // The member name changes together with the text, or settings_text would write sealed Base64
      // under key_hex. If sealing throws, the record is dropped and the file stays as it was.
      record.key_member = SettingsRecord::KeyMember::Protected;
      try {
        record.key_text = seal_key(*key);
      } catch (...) {
        sodium_memzero(key->data(), key->size());
        throw;
      }
      sodium_memzero(key->data(), key->size());
    }
  }
  save_settings(settings_path, record);
}

}  // namespace coordinator
}  // namespace qv::backup
