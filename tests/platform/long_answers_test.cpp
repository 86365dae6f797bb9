#include "platform/long_answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace qv::platform {
namespace {

// Two views, as the shell's opaque keys.
struct AnswerViews {
  int notebook_view = 0, capture_view = 0;
} answer_views;
const void* const notebook = &answer_views.notebook_view;
const void* const capture = &answer_views.capture_view;

TEST(LongAnswers, TokenIsLongRandomAndNamesItsAnswerOnceForItsViewOnly) {
  LongAnswers answers(1000);
  std::set<std::string> tokens;
  for (int i = 0; i < 64; ++i) tokens.insert(answers.keep(notebook, "x"));
  EXPECT_EQ(tokens.size(), 64u);
  for (const std::string& token : tokens) {
    ASSERT_EQ(token.size(), 32u);  // 128 bits, in hex
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }

  const std::string token = answers.keep(notebook, "{\"ok\":true,\"value\":[1,2]}");
  // Another view is refused and leaves the answer to its own view.
  EXPECT_EQ(answers.take(token, capture), nullptr);
  auto text = answers.take(token, notebook);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "{\"ok\":true,\"value\":[1,2]}");
  // Single use.
  EXPECT_EQ(answers.take(token, notebook), nullptr);
  // Unknown tokens, a prefix of a real one among them, are refused.
  const std::string other = *tokens.begin();
  for (const std::string& unknown : {std::string(), std::string(32, '0'), other.substr(0, 31), other + "0"}) {
    EXPECT_EQ(answers.take(unknown, notebook), nullptr) << unknown;
  }
  EXPECT_NE(answers.take(other, notebook), nullptr);
}

TEST(LongAnswers, KeptUntilFetchedOrTheViewLoadsAnotherPage) {
  LongAnswers answers;
  const std::string mine = answers.keep(notebook, "a");
  const std::string theirs = answers.keep(capture, "b");
  answers.drop_view(notebook);  // the notebook reloaded
  EXPECT_EQ(answers.take(mine, notebook), nullptr);
  EXPECT_NE(answers.take(theirs, capture), nullptr);
  // No clock: an answer waits however long its reply takes to reach the page.
  const std::string slow = answers.keep(capture, "c");
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_NE(answers.take(slow, capture), nullptr);
}

// Beyond its bound a view loses its oldest answers, never another view's and never the newest.
TEST(LongAnswers, AViewKeepsAtMostItsCountAndBytes) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;  // kept in this order by the notebook
    std::vector<bool> left;     // which of them can still be fetched
  };
  const std::vector<Case> cases = {
      {"within both bounds", {10, 10, 10}, {true, true, true}},
      {"a fourth answer over the count", {1, 1, 1, 1}, {false, true, true, true}},
      {"bytes over the bound", {60, 30, 30}, {false, true, true}},
      {"one answer alone over the bytes", {30, 200}, {false, true}},
  };
  for (const Case& c : cases) {
    LongAnswers answers(3, 100);
    const std::string others = answers.keep(capture, std::string(90, 'c'));
    std::vector<std::string> tokens;
    for (size_t size : c.sizes) tokens.push_back(answers.keep(notebook, std::string(size, 'n')));
    for (size_t i = 0; i < tokens.size(); ++i) {
      auto text = answers.take(tokens[i], notebook);
      EXPECT_EQ(text != nullptr, c.left[i]) << c.what << ", answer " << i;
      if (text) {
        EXPECT_EQ(text->size(), c.sizes[i]) << c.what;
      }
    }
    EXPECT_NE(answers.take(others, capture), nullptr) << c.what;
  }
}

// A drop is logged once for the page, until it loads another: a page that lets its answers pile
// up does not log at every answer.
TEST(LongAnswers, DroppedAnswersAreLoggedOncePerPage) {
  LongAnswers answers(2, 100);
  const auto lines_while = [&](auto&& keep) {
    testing::internal::CaptureStderr();
    keep();
    const std::string out = testing::internal::GetCapturedStderr();
    return std::count(out.begin(), out.end(), '\n');
  };
  EXPECT_EQ(lines_while([&] { for (int i = 0; i < 2; ++i) answers.keep(notebook, "a"); }), 0);
  EXPECT_EQ(lines_while([&] { for (int i = 0; i < 5; ++i) answers.keep(notebook, "a"); }), 1);
  EXPECT_EQ(lines_while([&] { answers.keep(notebook, std::string(300, 'b')); }), 0);
  EXPECT_EQ(lines_while([&] { for (int i = 0; i < 3; ++i) answers.keep(capture, "c"); }), 1);  // its own line
  answers.drop_view(notebook);  // the notebook loaded again
  EXPECT_EQ(lines_while([&] { for (int i = 0; i < 3; ++i) answers.keep(notebook, "a"); }), 1);
}

TEST(LongAnswers, MarkerAndPath) {
  EXPECT_EQ(long_answer_marker("ab12"), "{\"long\":\"ab12\"}");
  EXPECT_EQ(long_answer_token("/~answer/ab12"), "ab12");
  EXPECT_EQ(long_answer_token("/~answer/"), "");
  for (const char* path : {"/index.html", "/assets/~answer/ab12", "/~answerab12", "~answer/ab12"}) {
    EXPECT_EQ(long_answer_token(path), std::nullopt) << path;
  }
}

}  // namespace
}  // namespace qv::platform
