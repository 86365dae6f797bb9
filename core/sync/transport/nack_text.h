// The user's text for a relay refusal (Err, Nack and RosterNack codes). The code is compared byte for
// byte with the whole text (case-sensitive, no trimming); an unknown code shows the server's own
// message, never the code.
#pragma once

#include <string>
#include <string_view>

namespace qv::sync::transport {

inline constexpr std::string_view kRefusedPrefix = "服务器拒绝:";

std::string nack_text(std::string_view code, std::string_view msg);

}  // namespace qv::sync::transport
