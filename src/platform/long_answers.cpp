/*
 * Keeps long answer texts in memory, each under a random token, until the view they belong to
 * collects them. keep stores a text and returns its token, take hands the text over once, and
 * drop_view forgets whatever a view left behind. After each keep, bound_view discards that view's
 * oldest texts until its limits hold.
 */
#include "platform/long_answers.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace qv::platform {

namespace {

constexpr size_t kTokenBytes = 16;  // 128 bits

std::string fresh_answer_token() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) panic("libsodium could not start");
  std::array<uint8_t, kTokenBytes> raw;
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex also writes a closing NUL, so 16 bytes need 33 characters; pop_back then leaves
  // 32.
  std::string hex(kTokenBytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

}  // namespace

std::string long_answer_marker(std::string_view token) {
  std::string marker = "{\"long\":\"";
  marker.append(token);
  marker.append("\"}");
  return marker;
}

// The result points into asset_path and is valid only as long as that text is.
std::optional<std::string_view> long_answer_token(std::string_view asset_path) {
  if (!asset_path.starts_with(kLongAnswerPath)) return std::nullopt;
  return asset_path.substr(kLongAnswerPath.size());
}

std::string LongAnswers::keep(View view, std::string text) {
  std::string token = fresh_answer_token();
  kept_.emplace(token, Kept{view, next_order_++, std::make_unique<std::string>(std::move(text))});
  bound_view(view);
  return token;
}

// An unknown token and one of another view both give null, and the latter's entry stays for its
// owner.
std::unique_ptr<std::string> LongAnswers::take(std::string_view token, View view) {
  auto it = kept_.find(token);
  if (it == kept_.end() || it->second.view != view) return nullptr;
  std::unique_ptr<std::string> text = std::move(it->second.text);
  kept_.erase(it);
  return text;
}

void LongAnswers::drop_view(View view) {
  std::erase_if(kept_, [view](const auto& entry) { return entry.second.view == view; });
  warned_.erase(view);
}

// A view keeps a handful at most, so a scan over what is kept is cheap.
void LongAnswers::bound_view(View view) {
  for (;;) {
    size_t count = 0, bytes = 0;
    auto oldest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second.view != view) continue;
      ++count;
      bytes += it->second.text->size();
      if (oldest == kept_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    // The newest text always survives, even when it alone exceeds the byte limit, so the token
    // keep returns is still valid. Each pass drops one text and counts again.
    if (count <= 1 || (count <= per_view_ && bytes <= bytes_per_view_)) return;
    kept_.erase(oldest);
    // Once per page: a page that lets its answers pile up would otherwise log at every answer.
    if (warned_.insert(view).second) {
      log_warn(fmt::format("页面的长回答超出上限({} 个或 {} MiB),最早的回答已丢弃,页面再取它们会被拒绝", per_view_,
                           bytes_per_view_ >> 20));
    }
  }
}

}  // namespace qv::platform
