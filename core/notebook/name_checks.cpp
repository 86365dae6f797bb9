#include "notebook/name_checks.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/util/json.h"
#include "base/util/text.h"

namespace qv::replay {
namespace {

// The texts of one name's refusals, in check order.
struct NameRules {
  const char* not_text;     // {}: the value as compact JSON
  const char* white_space;  // {}: the text itself
  const char* empty;
  const char* too_long;     // {}: byte length, limit
  size_t limit_bytes;
  const char* control_char = nullptr;  // {}: the text itself; nullptr: not checked
};

constexpr NameRules kSpaceName{
    "space name 期待字符串或 null:{}", "space name 带首尾空白(非规范):{}",
    "space name 不得为空串(清名用 null)", "space name 超长({} 字节 > 上限 {})", kSpaceNameLimitBytes};
constexpr NameRules kDeviceAlias{
    "device alias 期待字符串或 null:{}", "device alias 带首尾空白(非规范):{}",
    "device alias 不得为空串(清名用 null)", "device alias 超长({} 字节 > 上限 {})", kDeviceAliasLimitBytes};
constexpr NameRules kTopicKind{
    "topic kind 期待字符串或 null,收到:{}", "topic kind 带首尾空白(非规范):{}",
    "topic kind 不得为空串(清类型用 null)",  "topic kind 超长({} 字节 > 上限 {})",
    kTopicKindLimitBytes,                    "topic kind 不得含控制字符(含 NUL):{}"};

// C0 controls, DEL and the C1 controls. REQUIRES: text is valid UTF-8.
bool has_control_char(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = util::decode_utf8_at(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::optional<std::string> check_name(const NameRules& rules, const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  // A string that is not UTF-8 cannot come from a conforming peer; it is refused as no text at all
  // rather than handed to the trim, which needs whole characters.
  if (!value.is_string() || !util::is_valid_utf8(value.get_ref<const std::string&>()))
    return fmt::format(fmt::runtime(rules.not_text), json::compact_text(value));
  const std::string& text = value.get_ref<const std::string&>();
  if (util::trim_white_space(text).size() != text.size()) return fmt::format(fmt::runtime(rules.white_space), text);
  if (text.empty()) return std::string(rules.empty);
  if (text.size() > rules.limit_bytes) return fmt::format(fmt::runtime(rules.too_long), text.size(), rules.limit_bytes);
  if (rules.control_char && has_control_char(text)) return fmt::format(fmt::runtime(rules.control_char), text);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_space_name(const nlohmann::json& value) { return check_name(kSpaceName, value); }
std::optional<std::string> check_device_alias(const nlohmann::json& value) { return check_name(kDeviceAlias, value); }
std::optional<std::string> check_topic_kind(const nlohmann::json& value) { return check_name(kTopicKind, value); }

}  // namespace qv::replay
