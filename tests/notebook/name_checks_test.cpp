#include "notebook/name_checks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::replay {
namespace {

using nlohmann::json;

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

using Check = std::optional<std::string> (*)(const json&);

struct Case {
  Check check;
  json value;
  std::optional<std::string> refusal;
};

TEST(NameChecks, RefusalsInCheckOrder) {
  const Case cases[] = {
      // null clears a name; any text in canonical form passes.
      {check_space_name, nullptr, std::nullopt},
      {check_space_name, "家 里", std::nullopt},
      {check_space_name, repeat("a", 200), std::nullopt},
      {check_space_name, repeat("a", 201), "space name 超长(201 字节 > 上限 200)"},
      {check_space_name, " 家", "space name 带首尾空白(非规范): 家"},
      {check_space_name, "", "space name 不得为空串(清名用 null)"},
      {check_space_name, 3, "space name 期待字符串或 null:3"},
      {check_space_name, json::array({"a"}), R"(space name 期待字符串或 null:["a"])"},

      {check_device_alias, "笔记本\u3000", "device alias 带首尾空白(非规范):笔记本\u3000"},
      {check_device_alias, repeat("机", 66) + "ab", std::nullopt},  // 200 bytes
      {check_device_alias, repeat("机", 67), "device alias 超长(201 字节 > 上限 200)"},
      {check_device_alias, "", "device alias 不得为空串(清名用 null)"},
      {check_device_alias, true, "device alias 期待字符串或 null:true"},
      // White space alone is a white-space refusal, not an empty one: the check does not trim.
      {check_device_alias, "\u3000", "device alias 带首尾空白(非规范):\u3000"},
      // Control characters are allowed in names and aliases.
      {check_device_alias, "a\x01" "b", std::nullopt},

      {check_topic_kind, nullptr, std::nullopt},
      {check_topic_kind, "读书", std::nullopt},
      {check_topic_kind, repeat("k", 100), std::nullopt},
      {check_topic_kind, repeat("k", 101), "topic kind 超长(101 字节 > 上限 100)"},
      {check_topic_kind, "a\x01" "b", "topic kind 不得含控制字符(含 NUL):a\x01" "b"},
      {check_topic_kind, std::string("a\0b", 3), "topic kind 不得含控制字符(含 NUL):" + std::string("a\0b", 3)},
      {check_topic_kind, "a\u0085b", "topic kind 不得含控制字符(含 NUL):a\u0085b"},
      {check_topic_kind, "a\u00a0b", std::nullopt},
      // A tab is a control character too, but at the end the white-space rule comes first.
      {check_topic_kind, "ab\t", "topic kind 带首尾空白(非规范):ab\t"},
      {check_topic_kind, "", "topic kind 不得为空串(清类型用 null)"},
      {check_topic_kind, 2.5, "topic kind 期待字符串或 null,收到:2.5"},
      {check_topic_kind, json::object({{"k", 1}}), R"(topic kind 期待字符串或 null,收到:{"k":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(c.check(c.value), c.refusal);
  }
}

TEST(NameChecks, TextThatIsNotUtf8IsRefusedAsNoText) {
  // A truncated sequence whose bits would decode to U+0085 must not reach the trim.
  const json broken = std::string("ab\xF0\x82\x85", 5);
  EXPECT_EQ(check_device_alias(broken), "device alias 期待字符串或 null:\"ab\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_TRUE(check_topic_kind(broken)->starts_with("topic kind 期待字符串或 null,收到:"));
}

}  // namespace
}  // namespace qv::replay
