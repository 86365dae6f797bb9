// One command call as the dispatcher sees it, and the answer that every matched call gets exactly
// once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace qv::commands {

// Raw bytes in place of a JSON payload: every keyed argument refuses them.
struct RawBytes {
  std::vector<uint8_t> bytes;
};
using Payload = std::variant<nlohmann::json, RawBytes>;

struct Call {
  std::string name;   // the command
  std::string label;  // the window whose page made the call
  Payload payload;    // normally an object of camelCase members
};

// The call's payload as the bridge delivers it: the JSON text parsed with integers and floats kept
// apart (2, 2.0 and 1e0 differ). A text that is not JSON is a payload without members.
Payload payload_from_text(const std::string& args_json);

// The answer of one call. Exactly one resolve or reject reaches the page; a second is a panic (the
// frame answers once on every path, so it cannot happen). An Answer destroyed unanswered rejects the
// call itself, so the page never waits forever, writes a WARN line and counts the fault in
// dropped_answers() (tests expect it to stay 0).
class Answer {
 public:
  Answer(std::string command, platform::PageReplyRef reply);
  Answer(Answer&& other) noexcept;
  Answer& operator=(Answer&&) = delete;
  Answer(const Answer&) = delete;
  ~Answer();

  void resolve(std::string json_text);
  void reject(std::string text);
  bool answered() const { return !reply_; }
  // Whether the page receives its answers in ASCII (PageReply::sends_ascii).
  bool sends_ascii() const { return reply_ && reply_->sends_ascii(); }
  const std::string& command() const { return command_; }

 private:
  platform::PageReplyRef take();
  std::string command_;
  platform::PageReplyRef reply_;  // empty once answered (or moved from)
};

uint64_t dropped_answers();

}  // namespace qv::commands
