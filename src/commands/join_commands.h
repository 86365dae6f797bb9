// The command that joins a further space of an account (app/join_space.h has its phases, events,
// cancel and texts). The answer is a JoinSpaceResult: "integrated" with the new live space and the
// warnings, or "published_needs_restart" with the space id and the mount failure.
#pragma once

#include <string>

#include "app/app.h"
#include "app/app_spaces.h"
#include "base/rt/fwd.h"
#include "commands/records.h"

namespace qv::commands {

rt::Awaitable<JoinSpaceResult> join_space(const std::string& server_url, const std::string& code,
                                          const std::string& attempt_id, app::App& app, app::AppSpaces& spaces);

}  // namespace qv::commands
