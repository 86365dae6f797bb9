// How large a client's frame may be, by what the connection has done so far.
#pragma once

#include <cstddef>

namespace qv::relay {

// The largest client frame the relay reads: a larger one is refused from its header, before any of
// it is buffered, and its connection closed. A device reads server messages of up to 8 MiB, and the
// Deliver the relay makes of a Send is a few dozen bytes longer than the Send, hence the headroom.
// Legal frames are far smaller: an ops batch is at most 256 KiB plus one operation, a snapshot or
// picture chunk 256 KiB.
inline constexpr size_t kMaxClientFrame = 8 * 1024 * 1024 - 256;

// The largest frame of a connection that has not logged in: an Auth or a RegisterFirst (two ids, a
// key, a signature and a few capability names) or a joiner's pairing message, each a few hundred
// bytes.
inline constexpr size_t kMaxLoginFrame = 8 * 1024;

// The largest pairing message relayed. The largest is the opener's sealed grant: an account id, a
// 32-byte key and the relay's address, some 200 bytes with a usual address; this leaves room for
// any address a user types.
inline constexpr size_t kMaxPairBlob = 16 * 1024;

}  // namespace qv::relay
