// Fuzzes the test relay's state file: the loader takes a JSON object or refuses the file with a
// qv::Error, the accounts it holds are taken or refused whole, and what was taken is written and
// read back to the same accounts.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "fuzz_support.h"
#include "relay/src/relay_rules.h"
#include "relay/src/state_file.h"

namespace {

using qv::fuzz::check;

const qv::fuzz::InputFile& input_file() {
  static const qv::fuzz::InputFile file("relay-state.json");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::relay::StateFile file(input_file().write({data, size}));
  std::optional<nlohmann::json> stored;
  try {
    stored = file.load();
  } catch (const qv::Error&) {
    return 0;
  }
  check(stored && stored->is_object());

  qv::relay::RelayRules rules{qv::relay::Limits{}, false};
  try {
    rules.restore_accounts(*stored);
  } catch (const qv::Error&) {
    check(rules.stored_accounts() == nlohmann::json{{"accounts", nlohmann::json::object()}});
    return 0;
  }
  const nlohmann::json kept = rules.stored_accounts();
  file.save(kept);
  qv::relay::RelayRules restarted{qv::relay::Limits{}, false};
  restarted.restore_accounts(*file.load());
  check(restarted.stored_accounts() == kept);
  return 0;
}
