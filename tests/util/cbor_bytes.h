// Byte helpers for tests of CBOR encodings: hex in, hex out, concatenation, and the one-line
// outcome of a read.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "oplog/cbor.h"
#include "base/util/text.h"

namespace qv {
// The same alias as the storage layer's.
using Bytes = std::vector<uint8_t>;
}  // namespace qv

namespace qv::test {

using qv::Bytes;

// Hex with optional spaces: "A1 64".
inline Bytes hx(std::string_view hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact += c;
  }
  auto out = util::parse_hex(compact);
  if (!out) throw std::invalid_argument(std::string(hex));
  return *out;
}

// A text item: its shortest head, then the bytes.
inline Bytes tx(std::string_view text) {
  Bytes out;
  cbor::Encoder(out).text(text);
  return out;
}

template <class... Parts>
Bytes cat(const Parts&... parts) {
  Bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

inline Bytes repeat(std::string_view hex, size_t times) {
  Bytes one = hx(hex), out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// "A1 64 ..." in upper case, for readable failure messages.
inline std::string hex_of(const Bytes& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return out;
}

// The result of a CBOR read in one line: the value read, or the error as "Io", "Syntax@N",
// "Semantic:text" (with "@N" after "Semantic" when the error carries an offset) or "Recursion".
template <class Read>
std::string outcome(const Bytes& input, Read&& read) {
  try {
    cbor::Decoder d(input);
    return read(d);
  } catch (const cbor::DecodeError& e) {
    switch (e.kind()) {
      case cbor::DecodeError::Kind::Io: return "Io";
      case cbor::DecodeError::Kind::Syntax: return fmt::format("Syntax@{}", *e.offset());
      case cbor::DecodeError::Kind::Semantic:
        return e.offset() ? fmt::format("Semantic@{}:{}", *e.offset(), e.text()) : "Semantic:" + e.text();
      case cbor::DecodeError::Kind::RecursionLimitExceeded: return "Recursion";
    }
  }
  return "?";
}

}  // namespace qv::test
