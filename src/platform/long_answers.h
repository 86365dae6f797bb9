// Long page answers, handed to the page by a fetch of the "qv" scheme instead of the script message
// reply. A reply's value is copied whole several times on its way into the page (into a script
// string, an isolated copy, its serialisation, the IPC message, the web process's copy); a fetch
// reads the bytes we keep, in place, as a response body.
//
// The native side keeps the answer's text under a fresh token and replies with a small marker,
// {"long":"<token>"}; the page then fetches qv://app/~answer/<token>. A token is 128 random bits,
// single use, served only to the web view whose call made it, dropped when that view loads another
// page or goes, and after a short lifetime if it is never fetched. Anything else under that path is
// refused, and the page gets a refusal envelope.
//
// Used on one thread (the shell's main thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// Answers at least this long take the fetch path. Below it the reply path is as quick: its copies
// of a few hundred KiB cost less than the extra round trip.
inline constexpr size_t kLongAnswerBytes = 256 * 1024;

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
  using Clock = std::chrono::steady_clock;
  // The view is an opaque key (the web view); it is only compared, never followed.
  using View = const void*;

  explicit LongAnswers(Clock::duration lifetime = std::chrono::seconds(20)) : lifetime_(lifetime) {}

  // Keeps the text for the view; returns the token that names it.
  std::string keep(View view, std::string text, Clock::time_point now = Clock::now());

  // The text under the token, handed over once, and only to the view that made it. None for an
  // unknown, used or expired token, or another view (which leaves the answer to its own view).
  std::unique_ptr<std::string> take(std::string_view token, View view, Clock::time_point now = Clock::now());

  // Everything kept for the view (it loaded another page, or went).
  void drop_view(View view);

  // Drops what has outlived the lifetime unfetched.
  void expire(Clock::time_point now = Clock::now());

  Clock::duration lifetime() const { return lifetime_; }
  size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    View view;
    Clock::time_point made;
    std::unique_ptr<std::string> text;
  };
  Clock::duration lifetime_;
  std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace qv::platform
