// The keyed arguments of the commands: one reader per argument type.
//
// A key is looked up as is, case-sensitive, in the payload's top-level object; other members are
// ignored, and a payload that is not an object has no members. Optional types take an absent key
// and JSON null alike as absent. A refused argument throws ArgRefusal with its key and the detail:
//   raw bytes    "command {} expected a value for key {} but the IPC call used a bytes payload"
//   absent key   "command {} missing required key {}"
//   wrong type   "invalid type: {found}, expected {expected}", where found is one of null,
//                boolean `true`, integer `5`, floating point `2.0`, string "2", sequence, map, and
//                expected names the type (a string, i64, a sequence, a tuple of size 2, a boolean,
//                variant identifier)
//   out of range "invalid value: integer `9223372036854775808`, expected i64"
//   wrong length "invalid length 3, expected a tuple of size 2"
//   unknown name "unknown variant `X`, expected one of `Remove`, `GrantAdmin`, `RevokeAdmin`"
// An integer is an integer token of the JSON text: 2.0 and 1e0 are floating point numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/call.h"
#include "spaces/sync_status.h"

namespace qv::commands {

class ArgRefusal : public std::runtime_error {
 public:
  ArgRefusal(std::string key, std::string detail) : std::runtime_error(detail), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// The member of the payload under key, or null when absent. Throws ArgRefusal for a raw-bytes
// payload.
const nlohmann::json* find_member(const Call& call, const std::string& key);

struct Text {
  using value_type = std::string;
  std::string key;
  value_type read(const Call& call) const;
};

struct OptText {
  using value_type = std::optional<std::string>;
  std::string key;
  value_type read(const Call& call) const;
};

struct OptInt {
  using value_type = std::optional<int64_t>;
  std::string key;
  value_type read(const Call& call) const;
};

// A count: an integer from 0 to 2^32 - 1.
struct OptCount {
  using value_type = std::optional<size_t>;
  std::string key;
  value_type read(const Call& call) const;
};

struct TextList {
  using value_type = std::vector<std::string>;
  std::string key;
  value_type read(const Call& call) const;
};

struct OptTextPair {
  using value_type = std::optional<std::pair<std::string, std::string>>;
  std::string key;
  value_type read(const Call& call) const;
};

// A tuple of a string and an i64 (a list row's key: its order text and rowid).
struct OptTextIntPair {
  using value_type = std::optional<std::pair<std::string, int64_t>>;
  std::string key;
  value_type read(const Call& call) const;
};

struct Flag {
  using value_type = bool;
  std::string key;
  value_type read(const Call& call) const;
};

struct Action {
  using value_type = sync::DeviceAction;
  std::string key;
  value_type read(const Call& call) const;
};

}  // namespace qv::commands
