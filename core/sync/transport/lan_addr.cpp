/*
 * Reads an address text into a 32-bit number and tests it against the machine's interfaces.
 * Parsing comes first, then the tests on the address alone, then those on the interface list; the
 * first test that fails gives the reason.
 */
#include "sync/transport/lan_addr.h"

namespace qv::sync::lan {

namespace {

uint32_t value_of(const Ipv4& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | uint32_t{a[3]};
}

// The ends are handled apart because 0 would shift by 32 and 33 by a negative count, both
// undefined; 24 gives 0xFFFFFF00.
uint32_t prefix_mask(uint8_t prefix_len) {
  if (prefix_len == 0) return 0;
  if (prefix_len >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefix_len);
}

bool is_private(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 0x10) || (a[0] == 192 && a[1] == 168);
}

bool contains(const IfaceNet& net, uint32_t addr) {
  uint32_t mask = prefix_mask(net.prefix_len);
  return (value_of(net.addr) & mask) == (addr & mask);
}

}  // namespace

std::optional<Ipv4> parse_strict_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  Ipv4 out{};
  size_t pos = 0;
  for (size_t octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    // Stops after three digits, so value stays at most 999; a fourth digit is left over and fails
    // the dot or end test.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    // "0" passes, "01" and "256" do not.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[octet] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

AdAddrCheck check_ad_addr(std::span<const IfaceNet> ifaces, std::string_view text) {
  std::optional<Ipv4> parsed = parse_strict_ipv4(text);
  if (!parsed) return AdAddrReject::NotIpv4;
  const Ipv4& a = *parsed;
  uint32_t addr = value_of(a);
  if (addr == 0) return AdAddrReject::Unspecified;
  if (a[0] == 127) return AdAddrReject::Loopback;
  if (!is_private(a)) return AdAddrReject::NotPrivate;
  for (const IfaceNet& net : ifaces) {
    if (value_of(net.addr) == addr) return AdAddrReject::OwnAddress;
  }
  bool on_link = false;
  for (const IfaceNet& net : ifaces) on_link = on_link || contains(net, addr);
  if (!on_link) return AdAddrReject::OffLink;
  for (const IfaceNet& net : ifaces) {
    // A /31 or /32 has no network or broadcast address to refuse.
    if (!contains(net, addr) || net.prefix_len > 30) continue;
    uint32_t mask = prefix_mask(net.prefix_len);
    if (addr == (value_of(net.addr) & mask)) return AdAddrReject::NetworkAddress;
    if (addr == (value_of(net.addr) | ~mask)) return AdAddrReject::BroadcastAddress;
  }
  return a;
}

}  // namespace qv::sync::lan
