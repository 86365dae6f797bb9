#include "relay/src/state_keeper.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"

namespace qv::relay {

void StateKeeper::save(nlohmann::json state) {
  unsaved_ = std::move(state);
  if (!scheduled_) try_now();  // else the attempt already scheduled saves the newest state
}

void StateKeeper::retry() {
  scheduled_ = false;
  if (unsaved_) try_now();
}

bool StateKeeper::flush() { return !unsaved_ || !attempt(); }

void StateKeeper::try_now() {
  const auto failure = attempt();
  if (!failure) {
    pause_ = kFirstPause;
    return;
  }
  log_warn(fmt::format("relay state not saved ({}); next attempt in {} s", *failure,
                       std::chrono::duration_cast<std::chrono::seconds>(pause_).count()));
  scheduled_ = true;
  schedule_(pause_);
  pause_ = std::min(pause_ * 2, kLongestPause);
}

std::optional<std::string> StateKeeper::attempt() {
  try {
    file_.save(*unsaved_);
  } catch (const std::exception& e) {
    ++failures_;
    return e.what();
  }
  if (failures_ > 0)
    log_info(fmt::format("relay state saved to {} after {} failed attempts", file_.path().string(), failures_));
  unsaved_.reset();
  failures_ = 0;
  return std::nullopt;
}

}  // namespace qv::relay
