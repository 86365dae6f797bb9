#include "platform/long_answers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// Two views, as the shell's opaque keys.
struct AnswerViews {
  int notebook_view = 0, capture_view = 0;
} answer_views;
const void* const notebook = &answer_views.notebook_view;
const void* const capture = &answer_views.capture_view;

TEST(LongAnswers, TokenIsLongRandomAndNamesItsAnswerOnceForItsViewOnly) {
  LongAnswers answers;
  const auto t0 = LongAnswers::Clock::now();
  std::set<std::string> tokens;
  for (int i = 0; i < 64; ++i) tokens.insert(answers.keep(notebook, "x", t0));
  EXPECT_EQ(tokens.size(), 64u);
  for (const std::string& token : tokens) {
    ASSERT_EQ(token.size(), 32u);  // 128 bits, in hex
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }

  const std::string token = answers.keep(notebook, "{\"ok\":true,\"value\":[1,2]}", t0);
  // Another view is refused and leaves the answer to its own view.
  EXPECT_EQ(answers.take(token, capture, t0), nullptr);
  auto text = answers.take(token, notebook, t0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "{\"ok\":true,\"value\":[1,2]}");
  // Single use.
  EXPECT_EQ(answers.take(token, notebook, t0), nullptr);
  // Unknown tokens, a prefix of a real one among them, are refused.
  const std::string other = *tokens.begin();
  for (const std::string& unknown : {std::string(), std::string(32, '0'), other.substr(0, 31), other + "0"}) {
    EXPECT_EQ(answers.take(unknown, notebook, t0), nullptr) << unknown;
  }
  EXPECT_NE(answers.take(other, notebook, t0), nullptr);
}

TEST(LongAnswers, DroppedWhenTheViewLoadsAnotherPageAndAfterTheirLifetime) {
  LongAnswers answers(10s);
  const auto t0 = LongAnswers::Clock::now();
  const std::string mine = answers.keep(notebook, "a", t0);
  const std::string theirs = answers.keep(capture, "b", t0);
  answers.drop_view(notebook);  // the notebook reloaded
  EXPECT_EQ(answers.take(mine, notebook, t0), nullptr);
  EXPECT_NE(answers.take(theirs, capture, t0), nullptr);

  const std::string early = answers.keep(capture, "c", t0);
  const std::string late = answers.keep(capture, "d", t0 + 5s);
  EXPECT_EQ(answers.size(), 2u);
  answers.expire(t0 + 10s);  // the first has lived its 10 s, unfetched
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.take(early, capture, t0 + 10s), nullptr);
  EXPECT_EQ(answers.take(late, capture, t0 + 15s), nullptr);  // a take past its lifetime is refused too
  EXPECT_EQ(answers.size(), 0u);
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
