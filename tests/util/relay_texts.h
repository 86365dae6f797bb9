// Texts of the relay's log that a test builds from the limits it gave the relay.
#pragma once

#include <chrono>
#include <string>

namespace qv::test {

// A duration as the relay's log writes it: whole seconds as "N s", anything else as "N ms".
inline std::string relay_duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// The line of a connection closed at the login deadline.
inline std::string no_login_text(std::chrono::milliseconds login_timeout) {
  return "closed: no login within " + relay_duration_text(login_timeout);
}

}  // namespace qv::test
