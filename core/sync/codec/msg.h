// The peer sync frame: what the devices of one account say to each other about a space, sealed
// under its variant's purpose and carried over the relay or a LAN link.
//
// Written form: {variant: {fields in declaration order}}, shortest definite heads, no tags. Hello's
// watermarks are written in ascending byte order of their keys; its `lan` and `caps` are left out
// when absent (an absent caps and an empty one are different values: the second writes []). Read
// form: the lenient rules of oplog/cbor.h; the op records by the op log's codec, the advert by the
// LanAd reader. The codec checks CBOR types and widths only: id forms, sequence numbers and op
// counts are the engine's checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oplog/remote_op.h"
#include "sync/codec/lan_ad.h"
#include "sync/codec/protocol_labels.h"
#include "sync/codec/wire_record.h"

namespace qv::sync::codec {

// Op records travel by the op log's own codec (a map only when read).
template <>
struct ValueRule<RemoteOp> {
  static void write(cbor::Encoder& e, const RemoteOp& op);
  static void read(cbor::Decoder& d, RemoteOp& op);
};

}  // namespace qv::sync::codec

namespace qv::sync::engine {

using codec::Bytes;
using codec::Policy;

struct Msg {
  struct Ops {  // operations of one origin, in the sender's order (purpose op)
    static constexpr std::string_view kName = "Ops";
    std::string origin;
    std::vector<RemoteOp> ops;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("origin", s.origin);
      v("ops", s.ops);
    }
  };
  struct Hello {  // how far this device has got in every origin's log (purpose ctl)
    static constexpr std::string_view kName = "Hello";
    std::map<std::string, int64_t> watermarks;  // origin -> highest origin_seq held
    std::optional<lan::LanAd> lan;              // the sender's LAN advert
    std::optional<std::vector<std::string>> caps;  // capabilities the sender supports
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("watermarks", s.watermarks);
      v("lan", s.lan, Policy::OmitAbsent);
      v("caps", s.caps, Policy::OmitAbsent);
    }
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Want {  // the ops of origin from from_seq on (purpose ctl)
    static constexpr std::string_view kName = "Want";
    std::string origin;
    int64_t from_seq = 0;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("origin", s.origin);
      v("from_seq", s.from_seq);
    }
    friend bool operator==(const Want&, const Want&) = default;
  };
  // The picture transfer (purpose blob): ask who has a picture, answer, pull, refuse, and stream
  // the bytes in chunks of at most 262144 bytes, idx from 0, last on the final one.
  template <const char* Name>
  struct ImageNamed {  // BlobWant, BlobHave
    static constexpr std::string_view kName = Name;
    std::string image_id;
    template <class S, class V>
    static void each(S& s, V&& v) { v("image_id", s.image_id); }
    friend bool operator==(const ImageNamed&, const ImageNamed&) = default;
  };
  template <const char* Name>
  struct TransferNamed {  // BlobPull, BlobDeny
    static constexpr std::string_view kName = Name;
    std::string image_id;
    std::string transfer;  // the puller's ULID for this pull, echoed in the answers
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("image_id", s.image_id);
      v("transfer", s.transfer);
    }
    friend bool operator==(const TransferNamed&, const TransferNamed&) = default;
  };
  struct BlobChunk {
    static constexpr std::string_view kName = "BlobChunk";
    std::string image_id;
    std::string transfer;
    uint32_t idx = 0;
    bool last = false;
    Bytes data;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("image_id", s.image_id);
      v("transfer", s.transfer);
      v("idx", s.idx);
      v("last", s.last);
      v("data", s.data);
    }
    friend bool operator==(const BlobChunk&, const BlobChunk&) = default;
  };
  static constexpr char kBlobWant[] = "BlobWant";
  static constexpr char kBlobHave[] = "BlobHave";
  static constexpr char kBlobPull[] = "BlobPull";
  static constexpr char kBlobDeny[] = "BlobDeny";
  using BlobWant = ImageNamed<kBlobWant>;
  using BlobHave = ImageNamed<kBlobHave>;
  using BlobPull = TransferNamed<kBlobPull>;
  using BlobDeny = TransferNamed<kBlobDeny>;

  using Kind = std::variant<Ops, Hello, Want, BlobWant, BlobHave, BlobPull, BlobDeny, BlobChunk>;
  Kind kind;
};

// The purpose a variant is sealed under: Ops op, Hello and Want ctl, the picture variants blob.
KeyKind msg_purpose(size_t variant_index);
inline KeyKind msg_purpose(const Msg& msg) { return msg_purpose(msg.kind.index()); }

// Appends the message's CBOR. Cannot fail.
void encode_msg(const Msg& msg, std::vector<uint8_t>& out);

// One message from the start of an opened plaintext (what follows is not read): the envelope and
// its variant name, then decode_msg_body. Throws cbor::DecodeError.
Msg decode_msg(std::span<const uint8_t> plaintext);
// The body of the variant with the given index, from the decoder's position.
Msg decode_msg_body(cbor::Decoder& d, size_t variant_index);

// The `ops` list of an Ops body: an array of op records (an empty byte string is an empty list).
std::vector<RemoteOp> decode_remote_op(cbor::Decoder& d);

}  // namespace qv::sync::engine
