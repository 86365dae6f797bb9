/*
 * Holds the two checks that do not run an operation under a space's locks: whether a space is
 * still the foreground one, and whether its runtime is ready for use.
 */
#include "commands/guard.h"
#include <fmt/format.h>


namespace qv::commands {

void check_foreground(app::ForegroundSpace& fg, const std::string& space_id) {
  // The lock is a temporary that ends with this statement, so the mutex is already free when the
  // refusal is thrown.
  bool same = *fg.id.lock() == space_id;
  if (!same) throw Error(kForegroundChanged);
}

}  // namespace qv::commands

namespace qv::app {

sync::supervisor::RuntimeRef runtime_ready(sync::supervisor::Supervisor& sup, const std::string& space_id) {
  sync::supervisor::RuntimeRef runtime = commands::lookup_space(sup, space_id);
  if (auto reason = runtime->restart_reason()) {
    throw Error(fmt::format(fmt::runtime(commands::kReadyRefusal), *reason));
  }
  // The reason was absent at the moment of the check; one may still be set later, while the caller
  // holds this reference.
  return runtime;
}

}  // namespace qv::app
