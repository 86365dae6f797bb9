// The checks of LAN adverts that need no state: what a peer's advert does to the record kept for it,
// and the reading of this device's stored advert number.
//
// Pure functions: any thread may call them, they take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sync/codec/lan_ad.h"

namespace qv::sync::lan {

inline constexpr size_t kMaxAdAddrs = 8;
inline constexpr size_t kMaxAdAddrBytes = 45;

struct AdIgnore {};
struct AdReject {
  std::string reason;
};
enum class AdKind {
  First,     // nothing was kept for the peer
  Update,    // same key, a larger ad_seq
  Conflict,  // the peer shows another key than the kept one: the kept record, marked
};
struct AdStore {
  LanPeerAd record;
  AdKind kind = AdKind::First;
};
using AdOutcome = std::variant<AdIgnore, AdReject, AdStore>;

// What the received advert does, given the record kept for its sender (none) and the wall clock in
// Unix milliseconds. Adverts over a LAN link are ignored (only the relay vouches for them), and so
// is everything after a key conflict: the conflict is sticky, whatever later adverts carry.
// Rejections: "通告公钥长度不是 32B", "通告公钥不是合法 Ed25519 曲线点", "通告地址条数超上限",
// "通告地址文本超上限", "通告端口为 0".
AdOutcome check_ad(const std::optional<LanPeerAd>& stored, const LanAd& ad, bool via_lan, uint64_t now_ms);

// The stored lan_ad_seq text: canonical decimal ("0" alone may start with 0). Throws qv::Error, the
// text quoted in debug form: "lan_ad_seq 不是十进制无符号整数:{}", "lan_ad_seq 有前导零(非规范形):{}",
// "lan_ad_seq 越界:{}".
uint64_t parse_ad_seq(std::string_view text);

}  // namespace qv::sync::lan
