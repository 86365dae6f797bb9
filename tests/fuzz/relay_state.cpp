// Fuzzes the relay's state at start: a JSON state of an earlier relay is carried over into the
// database whole or refused with a qv::Error and left as it was; what was carried over reads back
// as the accounts the JSON held, with every public key 32 bytes, and again after a reopen.
#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "fuzz_support.h"
#include "relay/src/legacy_state.h"
#include "relay/src/state_file.h"

namespace {

using qv::fuzz::check;

const qv::fuzz::InputFile& input_file() {
  static const qv::fuzz::InputFile file("relay-state");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A file that starts as a database is the state itself, not a JSON state: SQLite's own reading of
  // a damaged file is not this target's subject.
  if (text.empty() || text.starts_with("SQLite format 3")) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(input_file().dir())) std::filesystem::remove(entry);
  const auto& path = input_file().write({data, size});

  std::optional<qv::relay::AccountMap> expected;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_discarded() && json.is_object()) {
    try {
      expected = qv::relay::accounts_from_json(json);
    } catch (const qv::Error&) {
    }
  }
  try {
    const auto carried = qv::relay::StateFile::open(path).load();
    check(expected && carried == *expected);
  } catch (const qv::Error&) {
    check(!expected && qv::fuzz::read_bytes(path) == std::vector<uint8_t>(data, data + size));
    return 0;
  }
  for (const auto& [id, account] : *expected)
    for (const auto& [device, d] : account.devices) check(d.pubkey.size() == 32);
  check(qv::relay::StateFile::open(path).load() == *expected);
  return 0;
}
