// Long page answers, handed to the page by a fetch of the "qv" scheme instead of the script message
// reply. A reply's value is copied whole several times on its way into the page (into a script
// string, an isolated copy, its serialisation, the IPC message, the web process's copy); a fetch
// reads the bytes we keep, in place, as a response body.
//
// The native side keeps the answer's text under a fresh token and replies with a small marker,
// {"long":"<token>"}; the page then fetches qv://app/~answer/<token>. A token is 128 random bits,
// single use, served only to the web view whose call made it, and kept until that view fetches it,
// loads another page or goes. A reply may reach its page long after the answer was made (a busy web
// process reads its messages late), so no clock drops it; a bound per view does: beyond
// kLongAnswersPerView answers or kLongAnswerBytesPerView bytes, the view's oldest answers go (logged
// once for the page, until it loads another). Anything else under that path is refused, and the
// page gets a refusal envelope.
//
// Used on one thread (the shell's main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv::platform {

// Answers at least this long take the fetch path. Below it the reply path is as quick: its copies
// of a few hundred KiB cost less than the extra round trip.
inline constexpr size_t kLongAnswerBytes = 256 * 1024;

// What one view may have kept at once (its newest answer is kept whatever its size).
inline constexpr size_t kLongAnswersPerView = 8;
inline constexpr size_t kLongAnswerBytesPerView = size_t{256} << 20;

// The asset path prefix the answers are fetched under (no embedded page lies there).
inline constexpr std::string_view kLongAnswerPath = "/~answer/";

// What a page is told instead of an answer that is no longer (or never was) there.
inline constexpr const char* kLongAnswerRefused = "回答已失效,请重试";

// The marker the reply carries in place of a long answer.
std::string long_answer_marker(std::string_view token);

// The token of an asset path under kLongAnswerPath; none for any other path.
std::optional<std::string_view> long_answer_token(std::string_view asset_path);

class LongAnswers {
 public:
  // The view is an opaque key (the web view); it is only compared, never followed.
  using View = const void*;

  explicit LongAnswers(size_t per_view = kLongAnswersPerView, size_t bytes_per_view = kLongAnswerBytesPerView)
      : per_view_(per_view), bytes_per_view_(bytes_per_view) {}

  // Keeps the text for the view, dropping the view's oldest answers beyond its bound; returns the
  // token that names it.
  std::string keep(View view, std::string text);

  // The text under the token, handed over once, and only to the view that made it. None for an
  // unknown, used or dropped token, or another view (which leaves the answer to its own view).
  std::unique_ptr<std::string> take(std::string_view token, View view);

  // Everything kept for the view (it loaded another page, or went).
  void drop_view(View view);

  size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    View view;
    uint64_t order;  // when it was kept: the lowest goes first
    std::unique_ptr<std::string> text;
  };
  void bound_view(View view);
  size_t per_view_, bytes_per_view_;
  uint64_t next_order_ = 0;
  std::map<std::string, Kept, std::less<>> kept_;
  std::set<View> warned_;  // views whose dropped answers were logged since their page loaded
};

}  // namespace qv::platform
