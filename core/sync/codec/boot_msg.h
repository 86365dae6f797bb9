// The snapshot transfer of a joining device: a request, the offer of one snapshot file, and the
// file in chunks. Each message is sealed by itself under the boot purpose.
//
// Written form: Req as the bare text "Req"; Offer and Chunk as {name: {fields in declaration
// order}}. Read form: the lenient enum rules of oplog/cbor.h. The codec checks types and widths
// only; sizes, digests and chunk order are the bootstrap's checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/codec/wire_record.h"

namespace qv::sync::boot {

using codec::Bytes;

struct BootMsg {
  struct Req {
    static constexpr std::string_view kName = "Req";
    static constexpr bool kUnit = true;
    friend bool operator==(const Req&, const Req&) = default;
  };
  struct Offer {
    static constexpr std::string_view kName = "Offer";
    std::string transfer;  // a ULID naming this transfer, repeated in every chunk
    int64_t bytes = 0;     // size of the snapshot file
    Bytes sha256;          // digest of the whole file (the sender writes 32 bytes)
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("transfer", s.transfer);
      v("bytes", s.bytes);
      v("sha256", s.sha256);
    }
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Chunk {
    static constexpr std::string_view kName = "Chunk";
    std::string transfer;
    uint32_t idx = 0;   // counts the chunks from 0
    bool last = false;  // on the chunk that reaches the offered size
    Bytes data;         // the next at most 262144 bytes of the file
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("transfer", s.transfer);
      v("idx", s.idx);
      v("last", s.last);
      v("data", s.data);
    }
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };
  using Kind = std::variant<Req, Offer, Chunk>;
  Kind kind;
  friend bool operator==(const BootMsg&, const BootMsg&) = default;
};

// Appends the message's CBOR. Cannot fail.
void encode_boot_msg(const BootMsg& msg, std::vector<uint8_t>& out);
// One message at the decoder's position; what follows is not read. Throws cbor::DecodeError.
BootMsg decode_boot_msg(cbor::Decoder& d);

}  // namespace qv::sync::boot
