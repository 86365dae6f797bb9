// Fuzzes the reading of `.backup.json`, the backup folder and key: the text as a record (whatever
// reads must write back to a text that reads to the same record), the text as settings (the key
// decoded, the folder not blank) and the file itself through the loader, which must agree with the
// text's reading. The fake protector seals and opens the key, so kept inputs with a sealed key read.
#include <algorithm>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "backup/coordinator.h"
#include "base/platform/protect.h"
#include "base/util/text.h"
#include "fuzz_support.h"

namespace {

using qv::backup::BackupSettings;
using qv::backup::SettingsProblem;
using qv::backup::coordinator::SettingsRecord;
using qv::fuzz::check;

const qv::fuzz::InputFile& input_file() {
  static const qv::fuzz::InputFile file(".backup.json");
  return file;
}

// Every refusal of a text is Corrupt: nothing here reads the disk. The refusal's text goes to
// `refusal`.
template <class F>
auto refused_as_corrupt(F&& read, std::string* refusal = nullptr) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const SettingsProblem& problem) {
    check(problem.kind() == SettingsProblem::Kind::Corrupt);
    if (refusal) *refusal = problem.text();
    return std::nullopt;
  }
}

bool same(const BackupSettings& a, const BackupSettings& b) { return a.dir == b.dir && a.key == b.key; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::platform::set_protector(qv::platform::fake_protector());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace coordinator = qv::backup::coordinator;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto record = refused_as_corrupt([&] { return coordinator::parse_settings(text); });
  if (record) check(coordinator::parse_settings(coordinator::settings_text(*record)) == *record);

  std::string refusal;
  const auto settings = refused_as_corrupt([&] { return coordinator::settings_from_text(text); }, &refusal);
  if (settings) {
    check(record.has_value());
    check(settings->dir.native() == record->dir && !qv::util::trim_white_space(record->dir).empty());
    if (record->key_member == SettingsRecord::KeyMember::Hex) {
      const auto hex = qv::util::parse_hex(record->key_text);
      check(hex && std::equal(hex->begin(), hex->end(), settings->key.begin(), settings->key.end()));
    }
  }

  // The loader reads what the text reads, and refuses it with the same text.
  const auto& path = input_file().write({data, size});
  try {
    const BackupSettings loaded = coordinator::load_settings(path);
    check(settings && same(loaded, *settings));
  } catch (const SettingsProblem& problem) {
    check(!settings && problem.kind() == SettingsProblem::Kind::Corrupt && problem.text() == refusal);
  }
  return 0;
}
