/*
 * Reads, checks and writes the automatic backup settings, and decides when the next automatic
 * backup is due. A load clears leftover temporaries, reads the text, parses it strictly into an
 * AutoFile and then applies the value rules, so a caller gets either a record that passed or an
 * AutoFileProblem. Its kind separates text of the wrong shape, values that break a rule, and
 * failures of reading or writing. Saving runs the other way: the record becomes ordered JSON text,
 * which then replaces the file. The value rules run when text is parsed, so whoever saves must
 * pass a record that already keeps them.
 */
#include "backup/automatic.h"

#include "base/util/wallclock.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <unordered_set>

#include "backup/settings_file_int.h"
#include "base/util/json_strict.h"
#include "base/util/text.h"
#include "spaces/spaces.h"

namespace qv::backup {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string display(AutoFileProblem::Kind kind, const std::string& detail) {
  using Kind = AutoFileProblem::Kind;
  switch (kind) {
    case Kind::Corrupt:
      return fmt::format(
          "自动备份设置读不了({})——自动备份已停下。手动备份不受影响;这个文件里没有备份钥,确认无误后可以直接重置它", detail);
    case Kind::Invalid:
      return fmt::format("自动备份设置里有不合法的值({})——自动备份已停下,一个文件都没产、也没删", detail);
    case Kind::Io: return fmt::format("读写自动备份设置失败:{}", detail);
  }
  // Reached only when kind holds none of the three enumerators; without it such a value would run
  // off the end of a function that returns a string.
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reading

[[noreturn]] void corrupt(const std::string& why) {
  throw AutoFileProblem::corrupt(fmt::format("JSON 不合法或有不认识的字段:{}", why));
}

// Parses the text, refusing a member given twice in any object except the map under the top-level
// `ledger` member, whose repeated space ids keep the later list.
json parse_auto_json(std::string_view text) {
  // One entry per container still open at the current point of the parse, outermost first. For an
  // array, last_key and names stay empty.
  struct Open {
    bool is_array;
    bool repeats_allowed;
    std::string last_key;
    std::unordered_set<std::string> names;
  };
  std::vector<Open> open;
  try {
    return qv::json::parse_with_events(text, [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start: {
          // Tested before the push, so a size of 1 means just the top-level object is open and its
          // latest key names the object now starting. In {"ledger":{"A":[]}} the inner object gets
          // repeats_allowed; an entry object inside the list starts at depth 3 and does not.
          const bool ledger_map = open.size() == 1 && !open[0].is_array && open[0].last_key == "ledger";
          open.push_back(Open{false, ledger_map, {}, {}});
          break;
        }
        case json::parse_event_t::array_start: open.push_back(Open{true, false, {}, {}}); break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end: open.pop_back(); break;
        case json::parse_event_t::key: {
          Open& object = open.back();
          // Kept even for a name seen before, because the next object_start reads it to learn
          // which member it belongs to.
          object.last_key = parsed.get<std::string>();
          if (!object.names.insert(object.last_key).second && !object.repeats_allowed)
            throw Error(fmt::format("duplicate member `{}`", object.last_key));
          break;
        }
        default: break;
      }
      // True keeps the value in the result; nothing is filtered out here, a bad document is
      // refused by throwing.
      return true;
    });
  } catch (const Error& e) {
    // Turns the duplicate-member error from the callback into the Corrupt kind. The new exception
    // leaves from inside the handler, so it isn't caught here a second time.
    corrupt(e.what());
  }
}

// Reads one object's members by name; unknown members are refused, missing ones are the caller's.
template <class OnMember>
void read_members(const json& value, std::string_view where, std::initializer_list<std::string_view> names,
                  OnMember&& on_member) {
  // Has to come before the loop: items() also walks an array, handing out "0", "1" and so on as
  // names, which would be reported as unknown members.
  if (!value.is_object()) corrupt(fmt::format("{} is {}, expected an object", where, value.type_name()));
  for (const auto& [name, member] : value.items()) {
    bool known = false;
    for (std::string_view n : names) known = known || n == name;
    if (!known) corrupt(fmt::format("unknown member `{}` in {}", name, where));
    on_member(name, member);
  }
}

// Meant to follow read_members on the same value, which has already refused anything but an
// object.
void require(const json& object, std::string_view where, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (!object.contains(n)) corrupt(fmt::format("missing member `{}` in {}", n, where));
  }
}

template <class T>
T read_integer(const json& value, std::string_view name) {
  // A plain non-negative integer only: nlohmann parses "-1" as a signed number and "1.0", "1e3" or a
  // value beyond 64 bits as a float.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<T>::max())
    corrupt(fmt::format("`{}` must be an integer from 0 to {}", name, std::numeric_limits<T>::max()));
  // Cannot truncate, since the range was checked above: with T as uint32_t, 4294967295 passes and
  // 4294967296 is refused.
  return static_cast<T>(value.get<uint64_t>());
}

std::string read_string(const json& value, std::string_view name) {
  if (!value.is_string()) corrupt(fmt::format("`{}` is {}, expected a string", name, value.type_name()));
  return value.get<std::string>();
}

// An explicit null and an absent member are different paths: null sets nullopt here, while absence
// means this is never called and the field keeps its default.
std::optional<std::string> read_optional_string(const json& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  return read_string(value, name);
}

bool read_bool(const json& value, std::string_view name) {
  if (!value.is_boolean()) corrupt(fmt::format("`{}` is {}, expected true or false", name, value.type_name()));
  return value.get<bool>();
}

std::vector<Released> read_released_list(const json& value, std::string_view name) {
  if (!value.is_array()) corrupt(fmt::format("`{}` is {}, expected an array", name, value.type_name()));
  std::vector<Released> out;
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string where = fmt::format("{}[{}]", name, i);
    Released r;
    // read_members lets through just these three names, so the final branch of the choice can only
    // be "why". A name added to the list needs its own branch.
    read_members(value[i], where, {"file", "dir", "why"}, [&](const std::string& member, const json& v) {
      (member == "file" ? r.file : member == "dir" ? r.dir : r.why) = read_string(v, member);
    });
    // Catches what the value rules would not: check_released never looks at why, so an entry
    // lacking it would otherwise pass with an empty text.
    require(value[i], where, {"file", "dir", "why"});
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<LedgerEntry> read_ledger_list(const json& value, const std::string& space) {
  const std::string name = fmt::format("ledger[\"{}\"]", space);
  if (!value.is_array()) corrupt(fmt::format("{} is {}, expected an array", name, value.type_name()));
  std::vector<LedgerEntry> out;
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string where = fmt::format("{}[{}]", name, i);
    LedgerEntry e;
    read_members(value[i], where, {"file", "dir", "salt", "seq"}, [&](const std::string& member, const json& v) {
      // seq is the one number in an entry, so it is split off first; the remaining names are all
      // strings, with salt as the last case.
      if (member == "seq") {
        e.seq = read_integer<uint64_t>(v, member);
      } else {
        (member == "file" ? e.file : member == "dir" ? e.dir : e.salt) = read_string(v, member);
      }
    });
    // Without this, an entry with no seq would be taken with whatever default LedgerEntry gives it
    // and then be judged by the ordering rules.
    require(value[i], where, {"file", "dir", "salt", "seq"});
    out.push_back(std::move(e));
  }
  return out;
}

// No top-level member is required: one that is absent keeps AutoFile's default, so {} is a
// well-formed document. The defaults then go through check_values like values that were read.
AutoFile read_record(const json& doc) {
  AutoFile record;
  read_members(doc, "the top level",
               {"enabled", "every_minutes", "keep", "next_seq", "last_success_at", "last_result", "ledger", "released",
                "last_retry"},
               [&](const std::string& name, const json& v) {
                 if (name == "enabled") record.enabled = read_bool(v, name);
                 if (name == "every_minutes") record.every_minutes = read_integer<uint32_t>(v, name);
                 if (name == "keep") record.keep = read_integer<uint32_t>(v, name);
                 if (name == "next_seq") record.next_seq = read_integer<uint64_t>(v, name);
                 if (name == "last_success_at") record.last_success_at = read_optional_string(v, name);
                 if (name == "last_result") record.last_result = read_optional_string(v, name);
                 if (name == "released") record.released = read_released_list(v, name);
                 if (name == "last_retry") record.last_retry = read_released_list(v, name);
                 if (name == "ledger") {
                   if (!v.is_object()) corrupt(fmt::format("`ledger` is {}, expected an object", v.type_name()));
                   for (const auto& [space, list] : v.items()) record.ledger[space] = read_ledger_list(list, space);
                 }
               });
  return record;
}

// ---------------------------------------------------------------------------------------------
// The value rules, checked in order; the first broken one is the answer.

// The first n code points of a text (the ledger's keys are JSON texts, so valid UTF-8).
std::string_view first_characters(std::string_view text, size_t n) {
  // pos counts bytes while i counts code points, so the cut never splits a character: eight
  // letters of which one is "é" give 9 bytes. A text shorter than n comes back whole.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) util::decode_utf8_at(text, pos);
  return text.substr(0, pos);
}

// 32 digits stand for 16 bytes; upper and lower case are both accepted.
bool is_hex_salt(const std::string& salt) {
  if (salt.size() != 32) return false;
  for (char c : salt) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void check_released(const std::vector<Released>& list) {
  for (const Released& r : list) {
    if (!automatic::is_bare_file_name(r.file))
      throw AutoFileProblem::invalid(fmt::format("交还清单里的文件名不是单纯的文件名:{}", r.file));
    if (util::is_blank(r.dir)) throw AutoFileProblem::invalid(fmt::format("交还清单里 {} 没有目录", r.file));
  }
}

void check_ledger(const AutoFile& record) {
  // Where each (dir, file) pair was first seen, across all spaces.
  std::map<std::pair<std::string, std::string>, std::string> owner;
  for (const auto& [space, entries] : record.ledger) {
    // Declared per space, so a seq may appear in two spaces but not twice in one.
    std::set<uint64_t> seqs;
    for (const LedgerEntry& e : entries) {
      if (!automatic::is_bare_file_name(e.file))
        throw AutoFileProblem::invalid(fmt::format("账里的文件名不是单纯的文件名:{}", e.file));
      if (!automatic::follows_naming_rule(e.file, space))
        throw AutoFileProblem::invalid(fmt::format("账里的 {} 不符合空间 {} 的备份文件命名形", e.file, space));
      if (!is_hex_salt(e.salt)) throw AutoFileProblem::invalid(fmt::format("账里 {} 的 salt 不是 {} 字节十六进制", e.file, 16));
      if (util::is_blank(e.dir)) throw AutoFileProblem::invalid(fmt::format("账里 {} 没有落点目录", e.file));
      if (!seqs.insert(e.seq).second)
        throw AutoFileProblem::invalid(fmt::format("空间 {} 的账里 seq {} 重复了", space, e.seq));
      // next_seq must lie above every seq in the ledger: with next_seq 5, an entry with seq 4
      // passes and one with seq 5 is refused. An empty ledger accepts any next_seq.
      if (e.seq >= record.next_seq)
        throw AutoFileProblem::invalid(
            fmt::format("账里 seq {} 不小于 next_seq {} —— 序号回退过,产出先后不可信了", e.seq, record.next_seq));
      // emplace leaves an existing pair untouched, so on a repeat it points at the space that
      // listed the file first, which picks between the two messages below.
      auto [it, fresh] = owner.emplace(std::make_pair(e.dir, e.file), space);
      if (!fresh) {
        if (it->second == space)
          throw AutoFileProblem::invalid(fmt::format("{} 在同一个空间的账里出现了两次", e.file));
        throw AutoFileProblem::invalid(fmt::format("{} 同时记在空间 {} 与 {} 名下", e.file, it->second, space));
      }
    }
  }
}

// Order matters when several rules are broken, because just the first one is reported: the plain
// numbers, then the two released lists, then the ledger, whose seq check relies on next_seq.
void check_values(const AutoFile& record) {
  if (record.every_minutes == 0) throw AutoFileProblem::invalid("every_minutes 至少是 1");
  if (record.keep < kMinKeep)
    throw AutoFileProblem::invalid(fmt::format(
        "keep 至少是 {}(留 1 份等于每次把该空间的历史删光,而新产出那份可能恰好是数据被删之后的空库)", kMinKeep));
  check_released(record.released);
  check_released(record.last_retry);
  if (record.released.size() > kMaxReleased)
    throw AutoFileProblem::invalid(fmt::format("交还清单有 {} 条,超过上界 {}", record.released.size(), kMaxReleased));
  check_ledger(record);
}

// Deletes every leftover temporary beside the file; every failure here is ignored.
void sweep_temporaries(const fs::path& settings_path) {
  // Runs at the start of each load. It looks for kAutoTempPrefix, the same prefix save_auto_file
  // hands to replace; if the two differed, leftovers would stay behind.
  const fs::path dir = settings_file::parent_of(settings_path);
  if (dir.empty()) return;
  platform::Files& files = platform::files();
  const platform::DirListing listing = files.list_dir(dir);
  for (const std::string& name : listing.names) {
    if (settings_file::is_temporary_name(name, kAutoTempPrefix)) files.remove(dir / name);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

nlohmann::ordered_json released_json(const std::vector<Released>& list) {
  // Made an array explicitly so that an empty list is written as [] and not as null, which
  // read_released_list would refuse.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Released& r : list) out.push_back({{"file", r.file}, {"dir", r.dir}, {"why", r.why}});
  return out;
}

// Writes null for an empty optional instead of leaving the member out; read_optional_string turns
// it back into nullopt.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The base class is initialised first, so display still sees the full detail before it is moved
// into detail_.
AutoFileProblem::AutoFileProblem(Kind kind, std::string detail)
    : Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

namespace automatic {

// Both separators are refused on every platform, so a name that passes, joined to a directory,
// stays directly inside it. "C:x" is refused as a drive form, while "1:x" and "ab:x" pass.
bool is_bare_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // A drive letter and a colon in front make a name that is not its own final component elsewhere.
  const bool drive = name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
  return !drive;
}

bool follows_naming_rule(std::string_view file, std::string_view space_id) {
  constexpr std::string_view kPrefix = "quorvel-", kSuffix = ".qvbak";
  // 14 is the 8 characters of the prefix plus the 6 of the suffix, so the length computed for the
  // middle cannot drop below zero.
  if (file.size() < 14 || !file.starts_with(kPrefix) || !file.ends_with(kSuffix)) return false;
  std::string_view middle = file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size());
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so "a--b" counts as three parts and is refused later by the stamp
  // check, not by the count.
  for (size_t start = 0;;) {
    const size_t dash = middle.find('-', start);
    parts.push_back(middle.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 3) return false;
  // The first 8 characters of the id (the whole id when shorter), compared exactly.
  if (parts[0] != first_characters(space_id, 8)) return false;
  const std::string_view stamp = parts[1];
  // The form is eight digits, T, six digits, Z. Only the shape is tested, not the calendar:
  // 00000000T000000Z passes.
  if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(stamp[i]))) return false;
  }
  return spaces::is_canonical_ulid(parts[2]);
}

// Splits "/b/x.qvbak" into file "x.qvbak" and dir "/b". A path without a parent, or one ending in
// a slash, has no usable half and gives nullopt.
std::optional<Released> released_from_path(const fs::path& path, std::string why) {
  const fs::path parent = path.parent_path();
  const fs::path name = path.filename();
  if (parent.empty() || name.empty() || name == "." || name == "..") return std::nullopt;
  // The name must be exact, since a repaired one would point to a different file; the directory is
  // made valid UTF-8 instead, because the JSON writer throws on invalid text.
  if (!util::is_valid_utf8(name.native())) return std::nullopt;
  return Released{name.native(), util::lossy_utf8(parent.native()), std::move(why)};
}

AutoFile load_auto_file(const fs::path& settings_path) {
  sweep_temporaries(settings_path);
  std::string text;
  if (auto error = settings_file::read_whole(settings_path, text)) {
    // A file that doesn't exist yet is not a failure: the defaults are returned directly, without
    // passing check_values.
    if (error == std::errc::no_such_file_or_directory) return AutoFile{};
    throw AutoFileProblem::io(fmt::format("读自动备份设置失败:{}", error.message()));
  }
  return parse_auto_file(text);
}

AutoFile parse_auto_file(std::string_view text) {
  // Checked before parsing, so bad bytes are reported as Io and not as Corrupt, and the code-point
  // walk over ledger keys can rely on valid text.
  if (!util::is_valid_utf8(text)) throw AutoFileProblem::io("读自动备份设置失败:内容不是合法 UTF-8");
  AutoFile record = read_record(parse_auto_json(text));
  check_values(record);
  return record;
}

std::string auto_file_text(const AutoFile& record) {
  // An explicit object, so an empty ledger is written as {}; a null would be refused by
  // read_record on the next load.
  nlohmann::ordered_json ledger = nlohmann::ordered_json::object();
  for (const auto& [space, entries] : record.ledger) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const LedgerEntry& e : entries) list.push_back({{"file", e.file}, {"dir", e.dir}, {"salt", e.salt}, {"seq", e.seq}});
    ledger[space] = std::move(list);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["enabled"] = record.enabled;
  doc["every_minutes"] = record.every_minutes;
  doc["keep"] = record.keep;
  doc["next_seq"] = record.next_seq;
  doc["last_success_at"] = optional_json(record.last_success_at);
  doc["last_result"] = optional_json(record.last_result);
  doc["ledger"] = std::move(ledger);
  doc["released"] = released_json(record.released);
  doc["last_retry"] = released_json(record.last_retry);
  // Throws a nlohmann exception when a string is not valid UTF-8; save_auto_file translates it, a
  // direct caller has to handle it.
  return doc.dump(2);
}

void save_auto_file(const fs::path& settings_path, const AutoFile& record) {
  std::string text;
  try {
    // The whole text is built before the disk is touched, so a record that cannot be serialised
    // leaves the present file as it was.
    text = auto_file_text(record);
  } catch (const nlohmann::json::exception& e) {
    throw AutoFileProblem::io(fmt::format("序列化自动备份设置失败:{}", e.what()));
  }
  const auto failure = settings_file::replace(settings_path, kAutoTempPrefix, text);
  if (!failure) return;
  const std::string system = failure->error.message();
  // There is no default case: a step added to SaveStep needs its own line here, or its failure
  // would return as if the save had worked.
  switch (failure->step) {
    case settings_file::SaveStep::NoParent: throw AutoFileProblem::io("配置路径没有父目录");
    case settings_file::SaveStep::CreateDir: throw AutoFileProblem::io(fmt::format("建配置目录失败:{}", system));
    case settings_file::SaveStep::CreateTemp: throw AutoFileProblem::io(fmt::format("建临时设置失败:{}", system));
    case settings_file::SaveStep::WriteTemp: throw AutoFileProblem::io(fmt::format("写临时设置失败:{}", system));
    case settings_file::SaveStep::Publish: throw AutoFileProblem::io(fmt::format("发布自动备份设置失败:{}", system));
  }
}

bool is_due(timefmt::Instant now, const std::optional<timefmt::Instant>& last_success, uint32_t every_minutes) {
  // With no success on record a backup is due at once. The same holds when now lies before the
  // last success, as after the clock is set back; otherwise backups would wait until the clock
  // caught up.
  if (!last_success || now < *last_success) return true;
  // Widened before multiplying, because a large uint32_t times 60 would wrap. With a last success
  // at 1000 s and 30 minutes, due is 2800 s with the same nanos, and that exact instant already
  // counts.
  timefmt::Instant due{last_success->secs + int64_t{every_minutes} * 60, last_success->nanos};
  return now >= due;
}

std::string now_text() { return timefmt::format_instant(wallclock::now_ns()); }

}  // namespace automatic
}  // namespace qv::backup
