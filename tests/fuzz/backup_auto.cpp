// Fuzzes the reading of `.backup-auto.json`, the automatic backup's schedule and ledger: whatever
// reads must write back to a text that reads to the same record, a refusal is one of the three
// problems (Io only for a text that is not UTF-8), and the loader, which reads the file itself,
// agrees with the text's reading.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backup/automatic.h"
#include "base/util/text.h"
#include "fuzz_support.h"

namespace {

using qv::backup::AutoFile;
using qv::backup::AutoFileProblem;
using qv::fuzz::check;

const qv::fuzz::InputFile& input_file() {
  static const qv::fuzz::InputFile file(".backup-auto.json");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace automatic = qv::backup::automatic;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<AutoFile> record;
  std::string refusal;
  try {
    record = automatic::parse_auto_file(text);
  } catch (const AutoFileProblem& problem) {
    check(problem.kind() != AutoFileProblem::Kind::Io || !qv::util::is_valid_utf8(text));
    refusal = problem.text();
  }
  if (record) {
    check(record->every_minutes >= 1 && record->keep >= qv::backup::kMinKeep);
    check(record->released.size() <= qv::backup::kMaxReleased);
    check(automatic::parse_auto_file(automatic::auto_file_text(*record)) == *record);
  }

  const auto& path = input_file().write({data, size});
  try {
    const AutoFile loaded = automatic::load_auto_file(path);
    check(record && loaded == *record);
  } catch (const AutoFileProblem& problem) {
    check(!record && problem.text() == refusal);
  }
  return 0;
}
