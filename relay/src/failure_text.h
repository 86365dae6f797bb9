// What an exception that ended a handler of the relay's thread was, for its log line.
#pragma once

#include <string>

namespace qv::relay {

// The caught exception's text: a Panic's own (its mark cleared, since the thread serves on), any
// other's what(), or "an exception of unknown type". REQUIRES: called inside a catch handler.
std::string caught_failure_text();

}  // namespace qv::relay
