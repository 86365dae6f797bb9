// The shell operations the pages call ("plugin:<group>|<operation>"), each run by its name from one
// table, on the main thread. The permission table of the generated configuration decides what a
// window may call; an operation it allows that no entry here runs is answered
// "{} is not available yet" (the table's test lists those names, so none is forgotten).
//
// Arguments are an object (anything else counts as {}). An operation on a window acts on the
// window named by `label`, or on the calling window without one; a label without a window is
// refused "window '{}' not found". A refusal is the qv::Error text the operation threw.
#pragma once

#include <string>
#include <vector>

#include "platform/shell.h"

namespace qv::app {

struct App;
struct GeneratedContext;

// Refuses "{} not allowed" an operation the calling window may not call; otherwise runs it and
// answers through reply (now, or later for the clipboard's reads and the updater). REQUIRES: main
// thread.
void run_shell_operation(App& app, const platform::PageCall& call, const platform::PageReplyRef& reply);

// The operations the permission table allows that no entry runs, in name order.
std::vector<std::string> shell_operations_not_built(const GeneratedContext& config);

}  // namespace qv::app
