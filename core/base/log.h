// Log lines: one line on stderr, beginning "INFO " or "WARN ". There is no log file.
#pragma once

#include <string_view>

namespace qv {

void log_info(std::string_view text);
void log_warn(std::string_view text);

}  // namespace qv
