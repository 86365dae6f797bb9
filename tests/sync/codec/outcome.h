// One line per decode, for tables of bytes in and value or refusal out: "= <hex>" with the value
// written back by its encoder, or the DecodeError's description ("Semantic(missing field `a`)").
#pragma once

#include <string>

#include "oplog/cbor.h"
#include "util/cbor_bytes.h"

namespace qv::test {

template <class Read, class Write>
std::string outcome(const Bytes& input, Read&& read, Write&& write) {
  try {
    cbor::Decoder d(input);
    auto value = read(d);
    return "= " + hex_of(write(value));
  } catch (const cbor::DecodeError& e) {
    return e.what();
  }
}

}  // namespace qv::test
