// Keeps the accounts on disk through a StateFile, with retries: a save that fails is logged and
// tried again after a pause that doubles from 1 s up to a minute, always with the newest state, so
// a full disk or a passing error loses nothing the relay still holds. The relay calls retry() when
// the pause it was asked for has passed, and flush() once more when it stops.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "relay/src/state_file.h"

namespace qv::relay {

class StateKeeper {
 public:
  using Schedule = std::function<void(std::chrono::milliseconds)>;
  // `schedule` asks for one call of retry() after the given pause.
  StateKeeper(StateFile file, Schedule schedule) : file_(std::move(file)), schedule_(std::move(schedule)) {}

  // Saves `state` now, or at the attempt already scheduled; what fails is kept for the next one.
  void save(nlohmann::json state);
  // The scheduled attempt: saves what is still unsaved, if anything.
  void retry();
  // A last attempt; true when nothing is left unsaved.
  bool flush();
  bool pending() const { return unsaved_.has_value(); }

  static constexpr std::chrono::milliseconds kFirstPause{1000};
  static constexpr std::chrono::milliseconds kLongestPause{60000};

 private:
  void try_now();
  // Writes the unsaved state; the failure's text, or none when it is saved.
  std::optional<std::string> attempt();

  StateFile file_;
  Schedule schedule_;
  std::optional<nlohmann::json> unsaved_;
  std::chrono::milliseconds pause_ = kFirstPause;
  bool scheduled_ = false;
  unsigned failures_ = 0;  // since the last save that worked
};

}  // namespace qv::relay
