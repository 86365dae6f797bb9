#include "commands/join_commands.h"

#include <boost/asio/awaitable.hpp>

#include "app/join_space.h"

namespace qv::commands {

namespace {

JoinSpaceResult result_of(app::JoinSpaceOutcome outcome) {
  if (auto* joined = std::get_if<app::JoinIntegrated>(&outcome)) {
    return JoinIntegrated{SpaceView{joined->space_id, std::move(joined->name), std::move(joined->status), true},
                          std::move(joined->warnings)};
  }
  auto& restart = std::get<app::JoinNeedsRestart>(outcome);
  return JoinPublishedNeedsRestart{std::move(restart.space_id), std::move(restart.error)};
}

}  // namespace

// GCC 12 takes Asio's frame allocation (aligned_alloc in its operator new) and its matching operator
// delete for a mismatched pair in this coroutine: -Wmismatched-new-delete is a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Awaitable<JoinSpaceResult> join_space(const std::string& server_url, const std::string& code,
                                          const std::string& attempt_id, app::App& app, app::AppSpaces&) {
  // Named, not a temporary beside the co_await: this compiler destroys such a temporary twice.
  app::JoinSpaceRequest request{server_url, code, attempt_id};
  app::JoinSpaceOutcome outcome = co_await app::join_space(app, std::move(request));
  co_return result_of(std::move(outcome));
}
#pragma GCC diagnostic pop

}  // namespace qv::commands
