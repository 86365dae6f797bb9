// The check an address from a peer's LAN advert passes before it is dialled: a strict dotted-decimal
// IPv4 address in a private range, on one of this machine's own subnets, and neither one of this
// machine's own addresses nor the network or broadcast address of that subnet. A LAN link is thus
// only ever dialled to a neighbour: never to a public address, the loopback or this machine.
//
// A pure function: any thread may call it, it takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace qv::sync::lan {

using Ipv4 = std::array<uint8_t, 4>;

// One IPv4 address of this machine and the length of its subnet prefix (0 to 32).
struct IfaceNet {
  Ipv4 addr{};
  uint8_t prefix_len = 0;
};

// Why an advertised address was refused, in the order the tests run.
enum class AdAddrReject {
  NotIpv4,           // not strict dotted decimal (at most 15 characters, no leading zeros)
  Unspecified,       // 0.0.0.0
  Loopback,          // 127.0.0.0/8
  NotPrivate,        // outside 10/8, 172.16/12 and 192.168/16
  OwnAddress,        // one of this machine's addresses, whatever the prefix
  NetworkAddress,    // the network address of an own subnet of prefix length at most 30
  BroadcastAddress,  // the broadcast address of such a subnet
  OffLink,           // on none of this machine's subnets
};

using AdAddrCheck = std::variant<Ipv4, AdAddrReject>;

// The strict dotted-decimal reading of text, or nothing.
std::optional<Ipv4> parse_strict_ipv4(std::string_view text);

// The accepted address, or the first reason that refuses it. The order of ifaces does not change
// the result.
AdAddrCheck check_ad_addr(std::span<const IfaceNet> ifaces, std::string_view text);

}  // namespace qv::sync::lan
