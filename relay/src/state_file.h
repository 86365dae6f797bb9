// The relay's accounts on disk, so that a relay killed and started again still knows every account,
// device key, admin flag and removal. The file holds one JSON object (relay_rules.h's
// stored_accounts); queued envelopes are not kept: the devices' sync protocol asks again for what
// it misses.
//
// Every save writes PATH.tmp, flushes it to the disk and renames it over PATH, so a relay killed in
// the middle of a save leaves the previous state or the new one, never a part of either.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qv::relay {

class StateFile {
 public:
  explicit StateFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The stored state; nothing when no file exists yet. Throws qv::Error naming the file when it
  // cannot be read or is not a JSON object: a relay must not start empty over accounts it had.
  std::optional<nlohmann::json> load() const;
  // Replaces the stored state. Throws qv::Error with the failing step.
  void save(const nlohmann::json& state) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qv::relay
