// The stream a long answer is served through: it reads the kept text in place, in pieces small
// enough that WebKit sends each to the web process inside its socket message. (The scheme handler
// hands every piece read to the web process as one IPC message; one above about 4 KiB goes through
// a fresh shared memory region, mapped and unmapped in both processes, which for a long answer costs
// more than the copying.)
#pragma once

#include <cstddef>
#include <string>

typedef struct _GInputStream GInputStream;

namespace qv::platform {

inline constexpr size_t kAnswerStreamPiece = 3584;

// A new stream (a reference the caller owns) that owns the text.
GInputStream* answer_stream_new(std::string text);

}  // namespace qv::platform
