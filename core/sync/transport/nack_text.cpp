/*
 * Turns a relay's refusal code into a text for the user: a fixed table is searched first, and a
 * code not found there falls back to a prefix plus the server's message.
 */
#include "sync/transport/nack_text.h"

#include <array>
#include <utility>

namespace qv::sync::transport {
namespace {

// These texts are shown as they stand, without kRefusedPrefix.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kKnownCodes = {{
    {"busy", "服务器繁忙,稍后再试"},
    {"bad_slot", "配对码无效或已过期(每个配对码只能用一次)"},
    {"not_first", "该账户已有设备:在老设备上「添加设备」出配对码加入"},
    {"seat_limit", "同步席位已满:请先移除一台不用的设备,再添加新设备"},
    {"not_online", "对方设备不在线"},
    {"auth_failed", "服务器拒绝(账户被封禁,或本设备未注册/已吊销)"},
    {"account_full", "账户设备数已达服务器上限:先在服务端吊销一台不用的设备,再加新设备"},
    {"device_id_taken", "设备身份已被服务器占用(上次配对中途失败,或这份数据是整库拷贝):请清除本空间数据后重新配对"},
}};

}  // namespace

std::string nack_text(std::string_view code, std::string_view msg) {
  for (const auto& [known, text] : kKnownCodes)
    if (code == known) return std::string(text);
  // With an empty msg the user sees the prefix alone.
  std::string out(kRefusedPrefix);
  out += msg;
  return out;
}

}  // namespace qv::sync::transport
