// The frames between a device and the relay server: one CBOR item per binary WebSocket message.
//
// A device writes ClientMsg and reads ServerMsg. Written form: the variant's name as envelope (a
// bare text for a unit variant, else a map of one entry whose value is the body), body maps keyed
// by field name in declaration order, shortest definite heads, no tags, floats, negatives or nulls;
// `caps` is left out when empty. Read form: the lenient rules of the CBOR decoder (oplog/cbor.h);
// a frame that breaks any of them is undecodable as a whole, and the reason is dropped: every caller
// shows kServerFrameUndecodable and ends the exchange on that connection. Bytes after the message
// are not looked at.
//
// The variant order of each enum is its index (ServerMsg's variant index is the std::variant
// index); no index travels, only names. The name tables (server_msg_variant_id and the four text
// enum readers) are the kNames of each enum, all resolved by the one name rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "spaces/sync_status.h"
#include "sync/codec/wire_record.h"

namespace qv::sync {

inline constexpr std::array<std::string_view, 3> kDeviceActionNames = {"Remove", "GrantAdmin", "RevokeAdmin"};
inline std::span<const std::string_view> text_enum_names(DeviceAction) { return kDeviceActionNames; }

}  // namespace qv::sync

namespace qv::sync::transport {

using codec::Bytes;
using codec::Policy;

// The one text every caller shows for an undecodable server frame.
inline constexpr std::string_view kServerFrameUndecodable = "服务器帧无法解码(两端版本不一致?)";

enum class Lane : uint8_t { Mail, Direct };
enum class PairEvent : uint8_t { Joined, Left, Closed };
enum class Restriction : uint8_t { FastlaneExhausted, SeatOverage, AdminAbuse };
enum class DataPlane : uint8_t { Open, RateLimited, SeatClosed };

inline constexpr std::array<std::string_view, 2> kLaneNames = {"Mail", "Direct"};
inline constexpr std::array<std::string_view, 3> kPairEventNames = {"Joined", "Left", "Closed"};
inline constexpr std::array<std::string_view, 3> kRestrictionNames = {"FastlaneExhausted", "SeatOverage",
                                                                      "AdminAbuse"};
inline constexpr std::array<std::string_view, 3> kDataPlaneNames = {"Open", "RateLimited", "SeatClosed"};
inline std::span<const std::string_view> text_enum_names(Lane) { return kLaneNames; }
inline std::span<const std::string_view> text_enum_names(PairEvent) { return kPairEventNames; }
inline std::span<const std::string_view> text_enum_names(Restriction) { return kRestrictionNames; }
inline std::span<const std::string_view> text_enum_names(DataPlane) { return kDataPlaneNames; }

}  // namespace qv::sync::transport

namespace qv::sync::codec {

// A roster entry travels as a plain record (map form only when read): "device", then "admin".
template <>
struct Schema<RosterEntry> {
  static constexpr std::string_view kName = "RosterEntry";
  template <class S, class V>
  static void each(S& s, V&& v) {
    v("device", s.device);
    v("admin", s.admin);
  }
};

}  // namespace qv::sync::codec

namespace qv::sync::transport {

// The account status record: decoded in full and then discarded (nothing on the device reads it).
struct AccountStatusV1 {
  static constexpr std::string_view kName = "AccountStatusV1";
  uint64_t status_revision = 0;
  std::string server_now;
  std::optional<std::string> configured_tier;
  std::string effective_tier;
  std::optional<std::string> expires_at;
  uint32_t seat_count = 0;
  uint32_t seat_quota = 0;
  uint64_t fastlane_used = 0;
  uint64_t fastlane_quota = 0;
  std::vector<Restriction> restriction_reasons;  // wire order, repeats kept
  uint64_t effective_rate_bps = 0;
  std::string period_start;
  std::string period_end;
  DataPlane data_plane = DataPlane::Open;

  template <class S, class V>
  static void each(S& s, V&& v) {
    v("status_revision", s.status_revision);
    v("server_now", s.server_now);
    v("configured_tier", s.configured_tier, Policy::Nullable);
    v("effective_tier", s.effective_tier);
    v("expires_at", s.expires_at, Policy::Nullable);
    v("seat_count", s.seat_count);
    v("seat_quota", s.seat_quota);
    v("fastlane_used", s.fastlane_used);
    v("fastlane_quota", s.fastlane_quota);
    v("restriction_reasons", s.restriction_reasons);
    v("effective_rate_bps", s.effective_rate_bps);
    v("period_start", s.period_start);
    v("period_end", s.period_end);
    v("data_plane", s.data_plane);
  }
  friend bool operator==(const AccountStatusV1&, const AccountStatusV1&) = default;
};

// Bodies that only their name tells apart. Side (ClientMsg or ServerMsg) keeps a device's record
// and the server's record of one name two distinct types.
template <const char* Name, class Side>
struct UnitBody {
  static constexpr std::string_view kName = Name;
  static constexpr bool kUnit = true;
  friend bool operator==(const UnitBody&, const UnitBody&) = default;
};
template <const char* Name, class Side>
struct NumberBody {  // a request or ticket number
  static constexpr std::string_view kName = Name;
  uint64_t n = 0;
  template <class S, class V>
  static void each(S& s, V&& v) { v("n", s.n); }
  friend bool operator==(const NumberBody&, const NumberBody&) = default;
};
template <const char* Name, class Side>
struct SlotBody {  // a pairing slot
  static constexpr std::string_view kName = Name;
  uint64_t slot = 0;
  template <class S, class V>
  static void each(S& s, V&& v) { v("slot", s.slot); }
  friend bool operator==(const SlotBody&, const SlotBody&) = default;
};
template <const char* Name, class Side>
struct SlotBlobBody {  // a pairing message relayed through a slot
  static constexpr std::string_view kName = Name;
  uint64_t slot = 0;
  Bytes blob;
  template <class S, class V>
  static void each(S& s, V&& v) {
    v("slot", s.slot);
    v("blob", s.blob);
  }
  friend bool operator==(const SlotBlobBody&, const SlotBlobBody&) = default;
};
namespace msg_name {
inline constexpr char kPairOpen[] = "PairOpen";
inline constexpr char kPairJoin[] = "PairJoin";
inline constexpr char kPairClose[] = "PairClose";
inline constexpr char kPairMsg[] = "PairMsg";
inline constexpr char kPairSlot[] = "PairSlot";
inline constexpr char kPing[] = "Ping";
inline constexpr char kPong[] = "Pong";
inline constexpr char kAuthed[] = "Authed";
inline constexpr char kRosterReq[] = "RosterReq";
}  // namespace msg_name

// What a device sends to the relay server.
struct ClientMsg {
  struct Auth {  // once per connection, after Challenge; caps ["device_roster_v1"]
    static constexpr std::string_view kName = "Auth";
    std::string account;
    std::string device;
    Bytes sig;  // Ed25519 over the authentication signing input
    std::vector<std::string> caps;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("account", s.account);
      v("device", s.device);
      v("sig", s.sig);
      v("caps", s.caps, Policy::OmitEmpty);
    }
    friend bool operator==(const Auth&, const Auth&) = default;
  };
  struct Send {  // one sealed frame for `to` (a device id or "*"); answered by Ack or Nack n
    static constexpr std::string_view kName = "Send";
    uint64_t n = 0;
    std::string to;
    Lane lane = Lane::Mail;
    Bytes blob;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("n", s.n);
      v("to", s.to);
      v("lane", s.lane);
      v("blob", s.blob);
    }
    friend bool operator==(const Send&, const Send&) = default;
  };
  // RegisterDevice (the pairing opener registers an enrolled device) and SeatLease (no sender on
  // the device) share their body; only the name differs.
  template <const char* Name>
  struct DeviceKeyBody {
    static constexpr std::string_view kName = Name;
    std::string account;
    std::string new_device;
    Bytes new_pubkey;
    Bytes sig_by_old;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("account", s.account);
      v("new_device", s.new_device);
      v("new_pubkey", s.new_pubkey);
      v("sig_by_old", s.sig_by_old);
    }
    friend bool operator==(const DeviceKeyBody&, const DeviceKeyBody&) = default;
  };
  static constexpr char kRegisterDevice[] = "RegisterDevice";
  static constexpr char kSeatLease[] = "SeatLease";
  using RegisterDevice = DeviceKeyBody<kRegisterDevice>;
  using SeatLease = DeviceKeyBody<kSeatLease>;
  struct DeviceAdmin {
    static constexpr std::string_view kName = "DeviceAdmin";
    std::string account;
    std::string target;
    DeviceAction action = DeviceAction::Remove;
    Bytes sig;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("account", s.account);
      v("target", s.target);
      v("action", s.action);
      v("sig", s.sig);
    }
    friend bool operator==(const DeviceAdmin&, const DeviceAdmin&) = default;
  };
  using RosterReq = NumberBody<msg_name::kRosterReq, ClientMsg>;
  using PairOpen = UnitBody<msg_name::kPairOpen, ClientMsg>;
  using PairJoin = SlotBody<msg_name::kPairJoin, ClientMsg>;
  using PairMsg = SlotBlobBody<msg_name::kPairMsg, ClientMsg>;
  using PairClose = SlotBody<msg_name::kPairClose, ClientMsg>;
  using Ping = UnitBody<msg_name::kPing, ClientMsg>;
  struct RegisterFirst {  // on its own connection, in place of Auth
    static constexpr std::string_view kName = "RegisterFirst";
    std::string account;
    std::string device;
    Bytes pubkey;
    Bytes sig;
    std::vector<std::string> caps;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("account", s.account);
      v("device", s.device);
      v("pubkey", s.pubkey);
      v("sig", s.sig);
      v("caps", s.caps, Policy::OmitEmpty);
    }
    friend bool operator==(const RegisterFirst&, const RegisterFirst&) = default;
  };

  using Kind = std::variant<Auth, Send, RegisterDevice, SeatLease, DeviceAdmin, RosterReq, PairOpen, PairJoin,
                            PairMsg, PairClose, Ping, RegisterFirst>;
  Kind kind;
  friend bool operator==(const ClientMsg&, const ClientMsg&) = default;
};

// What the relay server sends to a device.
struct ServerMsg {
  struct Challenge {  // first message of a connection
    static constexpr std::string_view kName = "Challenge";
    Bytes nonce;
    template <class S, class V>
    static void each(S& s, V&& v) { v("nonce", s.nonce); }
    friend bool operator==(const Challenge&, const Challenge&) = default;
  };
  using Authed = UnitBody<msg_name::kAuthed, ServerMsg>;
  // Err, Nack and RosterNack: a refusal code and, for Err, the server's words.
  struct Err {
    static constexpr std::string_view kName = "Err";
    std::string code;
    std::string msg;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("code", s.code);
      v("msg", s.msg);
    }
    friend bool operator==(const Err&, const Err&) = default;
  };
  struct Deliver {  // a sealed frame from `from`, addressed to this device or "*"
    static constexpr std::string_view kName = "Deliver";
    std::string from;
    std::string to;
    Bytes blob;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("from", s.from);
      v("to", s.to);
      v("blob", s.blob);
    }
    friend bool operator==(const Deliver&, const Deliver&) = default;
  };
  template <const char* Name>
  struct TicketRefused {  // Nack, RosterNack
    static constexpr std::string_view kName = Name;
    uint64_t n = 0;
    std::string code;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("n", s.n);
      v("code", s.code);
    }
    friend bool operator==(const TicketRefused&, const TicketRefused&) = default;
  };
  template <const char* Name>
  struct DeviceNamed {  // Registered, SeatLease
    static constexpr std::string_view kName = Name;
    std::string device;
    template <class S, class V>
    static void each(S& s, V&& v) { v("device", s.device); }
    friend bool operator==(const DeviceNamed&, const DeviceNamed&) = default;
  };
  static constexpr char kAck[] = "Ack";
  static constexpr char kNack[] = "Nack";
  static constexpr char kRosterNack[] = "RosterNack";
  static constexpr char kRegistered[] = "Registered";
  static constexpr char kSeatLease[] = "SeatLease";
  using Ack = NumberBody<kAck, ServerMsg>;
  using Nack = TicketRefused<kNack>;
  using RosterNack = TicketRefused<kRosterNack>;
  using Registered = DeviceNamed<kRegistered>;
  using SeatLease = DeviceNamed<kSeatLease>;
  using PairSlot = SlotBody<msg_name::kPairSlot, ServerMsg>;
  using PairMsg = SlotBlobBody<msg_name::kPairMsg, ServerMsg>;
  struct PairPeer {
    static constexpr std::string_view kName = "PairPeer";
    PairEvent event = PairEvent::Joined;
    template <class S, class V>
    static void each(S& s, V&& v) { v("event", s.event); }
    friend bool operator==(const PairPeer&, const PairPeer&) = default;
  };
  struct Peer {
    static constexpr std::string_view kName = "Peer";
    std::string device;
    bool online = false;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("device", s.device);
      v("online", s.online);
    }
    friend bool operator==(const Peer&, const Peer&) = default;
  };
  using Pong = UnitBody<msg_name::kPong, ServerMsg>;
  struct Roster {
    static constexpr std::string_view kName = "Roster";
    std::optional<uint64_t> request;  // the RosterReq answered; none when sent unasked
    uint64_t revision = 0;
    std::vector<RosterEntry> devices;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("request", s.request, Policy::Nullable);
      v("revision", s.revision);
      v("devices", s.devices);
    }
    friend bool operator==(const Roster&, const Roster&) = default;
  };
  struct DeviceAdminOk {
    static constexpr std::string_view kName = "DeviceAdminOk";
    std::string target;
    DeviceAction action = DeviceAction::Remove;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("target", s.target);
      v("action", s.action);
    }
    friend bool operator==(const DeviceAdminOk&, const DeviceAdminOk&) = default;
  };

  using Kind = std::variant<Challenge, Authed, Err, Deliver, Ack, Nack, Registered, SeatLease, PairSlot, PairMsg,
                            PairPeer, Peer, Pong, AccountStatusV1, Roster, DeviceAdminOk, RosterNack>;
  Kind kind;
  friend bool operator==(const ServerMsg&, const ServerMsg&) = default;
};

// The list readers a server frame's bodies use, by the same value rules (throw cbor::DecodeError):
// the `devices` of Roster (an array of map-form entries, or an empty byte string), one entry, and
// the `restriction_reasons` of AccountStatusV1.
std::vector<RosterEntry> roster_entries_visit_seq(cbor::Decoder& d);
RosterEntry roster_entry_visit_map(cbor::Decoder& d);
std::vector<Restriction> restriction_list_visit_seq(cbor::Decoder& d);

// The frame of one client message. Cannot fail.
Bytes encode_client_msg(const ClientMsg& msg);

// One server message from the start of a received binary message, or nothing when the frame is
// undecodable (no reason is kept).
std::optional<ServerMsg> decode_server_msg(std::span<const uint8_t> frame);

}  // namespace qv::sync::transport

