/*
 * Judges a received advert against the record kept for its sender, and parses the stored advert
 * number strictly. In check_ad the first test that applies settles the outcome, so their order is
 * part of the rules. Nothing is written here: the caller gets the record to store.
 */
#include "sync/transport/ad_check.h"

#include <sodium.h>

#include <limits>

#include "base/error.h"
#include "base/util/text.h"

namespace qv::sync::lan {

namespace {

std::optional<std::string> listen_fault(const std::optional<LanListen>& listen) {
  if (!listen) return std::nullopt;
  if (listen->addrs.size() > kMaxAdAddrs) return "通告地址条数超上限";
  for (const std::string& addr : listen->addrs)
    if (addr.size() > kMaxAdAddrBytes) return "通告地址文本超上限";
  if (listen->port == 0) return "通告端口为 0";
  return std::nullopt;
}

}  // namespace

AdOutcome check_ad(const std::optional<LanPeerAd>& stored, const LanAd& ad, bool via_lan, uint64_t now_ms) {
  if (via_lan) return AdIgnore{};
  if (stored && stored->key_conflict) return AdIgnore{};
  if (ad.pubkey.size() != 32) return AdReject{"通告公钥长度不是 32B"};
  if (crypto_core_ed25519_is_valid_point(ad.pubkey.data()) != 1) return AdReject{"通告公钥不是合法 Ed25519 曲线点"};
  // Comes before the listen and ad_seq checks, so a changed key is marked even if the advert is
  // old or its addresses are faulty. The kept key and number stay.
  if (stored && stored->pubkey != ad.pubkey) {
    LanPeerAd marked = *stored;
    marked.key_conflict = true;
    return AdStore{std::move(marked), AdKind::Conflict};
  }
  if (std::optional<std::string> fault = listen_fault(ad.listen))
    return AdOutcome(std::in_place_type<AdReject>, std::move(*fault));
  LanPeerAd fresh{ad.pubkey, false, ad.ad_seq, ad.listen, now_ms};
  if (stored) {
    // With 5 kept, 6 replaces the record, while 5 or 4 is ignored.
    if (ad.ad_seq > stored->ad_seq) return AdStore{std::move(fresh), AdKind::Update};
    return AdIgnore{};
  }
  return AdStore{std::move(fresh), AdKind::First};
}

uint64_t parse_ad_seq(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    throw Error("lan_ad_seq 不是十进制无符号整数:" + util::debug_quoted(text));
  if (text.size() > 1 && text[0] == '0') throw Error("lan_ad_seq 有前导零(非规范形):" + util::debug_quoted(text));
  uint64_t value = 0;
  for (char c : text) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. After 1844674407370955161 a digit 5 still
    // fits and gives the maximum, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) throw Error("lan_ad_seq 越界:" + util::debug_quoted(text));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace qv::sync::lan
