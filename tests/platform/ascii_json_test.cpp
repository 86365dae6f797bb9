#include "platform/ascii_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::platform {
namespace {

TEST(AsciiJson, EscapesEveryCharacterPastAsciiAndKeepsTheValue) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,"x\"y\\u00e9"]})", R"({"a":[1,"x\"y\\u00e9"]})"},  // ASCII, escapes included: as it is
      {R"(["想法"])", R"(["\u60f3\u6cd5"])"},
      {R"(["é · 😀"])", R"(["\u00e9 \u00b7 \ud83d\ude00"])"},  // two bytes, two bytes, a surrogate pair
      {"[\"a\xE6\x83\"]", R"(["a\ufffd\ufffd"])"},                   // a sequence cut off
      {"[\"\xC0\xAF\xED\xA0\x80\xF5\x80\x80\x80\"]",                 // overlong, surrogate, past U+10FFFF
       R"(["\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"])"},
  };
  for (const Case& c : cases) {
    const std::string got = ascii_json(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    for (char ch : got) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << c.text;
  }
  const std::string chinese = R"({"ok":true,"value":[{"content":"第 8999 条想法:记下来再说 🌱","topics":["主题 0"]}]})";
  EXPECT_EQ(nlohmann::json::parse(ascii_json(chinese)), nlohmann::json::parse(chinese));
}

// The text is scanned a word of eight bytes at a time: a character past ASCII is found wherever it
// falls in a word, and a sequence cut off by the end of the text after a long ASCII run is replaced.
TEST(AsciiJson, FindsACharacterPastAsciiAtEveryPlaceInAWord) {
  for (size_t before = 0; before < 18; ++before) {
    const std::string head(before, 'a'), tail(9, 'b');
    EXPECT_EQ(ascii_json(head + "\xC3\xA9" + tail), head + "\\u00e9" + tail) << before;
    EXPECT_EQ(ascii_json(head + "\xE6\x83"), head + "\\ufffd\\ufffd") << before;
  }
}

}  // namespace
}  // namespace qv::platform
