/*
 * Parses a call's argument text and passes its one answer to the page; resolve and reject both
 * empty reply_ through take(), and the destructor rejects a call left unanswered.
 */
#include "commands/call.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace qv::commands {

namespace {
std::atomic<uint64_t> g_dropped{0};
}

Payload payload_from_text(const std::string& args_json) {
  // The false turns parse exceptions off: malformed text yields a discarded value, replaced by {}
  // so that key lookups find nothing.
  nlohmann::json value = nlohmann::json::parse(args_json, nullptr, false);
  if (value.is_discarded()) value = nlohmann::json::object();
  return value;
}

Answer::Answer(std::string command, platform::PageReplyRef reply)
    : command_(std::move(command)), reply_(std::move(reply)) {}

// The move leaves other.reply_ empty, so destroying other neither rejects the call nor counts a
// drop.
Answer::Answer(Answer&& other) noexcept : command_(std::move(other.command_)), reply_(std::move(other.reply_)) {}

Answer::~Answer() {
  if (!reply_) return;
  g_dropped.fetch_add(1);
  log_warn(fmt::format("命令 {} 没有作答就结束了(必是 bug)", command_));
  reply_->reject(fmt::format("内部错:命令 {} 没有作答", command_));
}

platform::PageReplyRef Answer::take() {
  if (!reply_) panic(fmt::format("命令 {} 作答两次(必是 bug)", command_));
  return std::move(reply_);
}

void Answer::resolve(std::string json_text) { take()->resolve(std::move(json_text)); }

void Answer::reject(std::string text) { take()->reject(std::move(text)); }

uint64_t dropped_answers() { return g_dropped.load(); }

}  // namespace qv::commands
