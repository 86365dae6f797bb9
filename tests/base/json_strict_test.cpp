#include "base/util/json_strict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/util/json.h"
#include "util/errors.h"
#include "util/nested_json.h"

namespace qv {
namespace {

using Json = nlohmann::json;

TEST(JsonStrictEqual, NumberFormCounts) {
  struct Case {
    Json a, b;
    bool equal;
  };
  const Case cases[] = {
      {Json(1), Json(1.0), false},
      {Json(1.0), Json(1.0), true},
      {Json(int64_t{5}), Json(uint64_t{5}), true},  // signed and unsigned of the same value
      {Json(int64_t{-1}), Json(UINT64_MAX), false},
      {Json(int64_t{0}), Json(uint64_t{0}), true},
      {Json(2.5), Json(2.5), true},
      {Json(nullptr), Json(nullptr), true},
      {Json(nullptr), Json(false), false},
      {Json(true), Json(true), true},
      {Json("1"), Json(1), false},
      {Json::array({1, 2}), Json::array({uint64_t{1}, uint64_t{2}}), true},
      {Json::array({1, 2}), Json::array({1, 2.0}), false},
      {Json::array({1}), Json::array({1, 1}), false},
      {Json::object({{"a", 1}}), Json::object({{"a", 1.0}}), false},
      {Json::object({{"a", 1}}), Json::object({{"b", 1}}), false},
      {Json::parse(R"({"x":[1,{"y":null}]})"), Json::object({{"x", Json::array({1, Json::object({{"y", nullptr}})})}}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::strict_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(json::strict_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
  // nlohmann's own equality calls 1 and 1.0 equal; that is why the strict one exists.
  EXPECT_TRUE(Json(1) == Json(1.0));
}

TEST(JsonCompactText, FloatsReReadAsFloats) {
  // The payload text must keep a float a float across a write and a re-read, or a re-delivered
  // op would no longer compare equal with the stored one.
  const double values[] = {1.0, 2.0, -0.0, 0.0, 100000.0, 1e16, 1e300, 0.1, -2.5e-8, 9007199254740993.0};
  for (double v : values) {
    const std::string text = json::compact_text(Json(v));
    const Json back = Json::parse(text);
    EXPECT_TRUE(back.is_number_float()) << text;
    EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(v)) << text;
    EXPECT_EQ(back.get<double>(), v) << text;
  }
  EXPECT_EQ(json::compact_text(Json(1.0)), "1.0");
  EXPECT_EQ(json::compact_text(Json(-0.0)), "-0.0");
  EXPECT_EQ(json::compact_text(Json::object({{"b", 2}, {"a", 1.5}})), R"({"a":1.5,"b":2})");
  EXPECT_EQ(json::compact_text(Json(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonParseUniqueMembers, RefusesARepeatedMemberAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":{"x":1},"b":{"x":2}})", nullptr},  // the same name in two objects
      {R"([{"a":1},{"a":2}])", nullptr},
      {R"({"a":1,"a":1})", "duplicate member `a`"},
      {R"({"a":{"x":1,"y":{"z":1,"z":2}}})", "duplicate member `z`"},
      {R"([1,{"k":[],"k":null}])", "duplicate member `k`"},
  };
  for (const Case& c : cases) {
    if (!c.error) {
      EXPECT_NO_THROW(json::parse_unique_members(c.text)) << c.text;
      continue;
    }
    try {
      json::parse_unique_members(c.text);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
  EXPECT_EQ(json::parse_unique_members(" \t\r\n{\"a\":[1.0]}\n"), Json::parse(R"({"a":[1.0]})"));
}

TEST(JsonParseUniqueMembers, RefusesWhatIsNotOneValue) {
  // 3E1201 overflows a double: nlohmann reports it as out_of_range, not as a syntax error.
  for (const char* text : {"", " ", "{\"a\":1} {}", "{\"a\":1}x", "\xEF\xBB\xBF{}", "{\"a\":\"\xC3\x28\"}", "[1,]", "// c\n1",
                           "3E1201", "{\"a\":-1e999}"}) {
    try {
      json::parse_unique_members(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("invalid JSON: ")) << e.what();
    }
  }
}

// Every later walk of a value recurses once per level, so depth is bounded where the text is read.
TEST(JsonParseUniqueMembers, NestingIsBoundedAtTheReader) {
  const std::string refusal = "invalid JSON: nested deeper than 256 levels";
  for (int levels : {1, 255, 256}) {
    const std::string text = test::nested_json(levels);
    Json value = json::parse_unique_members(text);
    EXPECT_EQ(json::compact_text(value), text) << levels;
    EXPECT_TRUE(json::strict_equal(value, json::parse_unique_members(text))) << levels;
  }
  // Refused as soon as the level beyond the limit opens: a truncated text or a duplicate member
  // further in is never reached.
  for (const std::string& text : {test::nested_json(257), test::nested_json(100'000), std::string(100'000, '['),
                                  test::nested_json(300, R"({"a":1,"a":2})")}) {
    EXPECT_EQ(test::error_text([&] { json::parse_unique_members(text); }), refusal) << text.substr(0, 20);
  }
}

}  // namespace
}  // namespace qv
