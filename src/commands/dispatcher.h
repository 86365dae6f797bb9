// The command dispatcher: the application's command handler, which the page bridge hands every call
// that is not a shell operation.
//
// invoke matches the name against the table (whole name, byte for byte). No match, or an entry
// whose body is not built yet: false, the call unanswered (the bridge answers "Command {} not
// found"). A synchronous entry runs its frame to the end before invoke returns; an asynchronous one
// is handed whole (name, payload, window, answer) to a new task on the runtime and invoke returns at
// once, keeping no handle. Every matched call is answered exactly once.
//
// Threads: invoke runs on the bridge's command thread, one call at a time. With QV_TRACE_COMMANDS=1
// in the environment each call is written as an INFO line (call_trace_text: secret commands without
// their arguments; answers never).
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/bridge.h"
#include "commands/table.h"

namespace qv::commands {

class Dispatcher : public app::CommandHandler {
 public:
  // Over the program's table. hotkeys may be null until setup has made them.
  Dispatcher(app::App& app, app::Hotkeys* hotkeys);
  // Over another table (tests exercise the frame with bodies of their own).
  Dispatcher(app::App& app, app::Hotkeys* hotkeys, std::vector<CommandEntry> table);

  bool invoke(const platform::PageCall& call, const platform::PageReplyRef& reply) override;
  // The same for a call whose payload is already decoded (or is raw bytes).
  bool dispatch(Call call, const platform::PageReplyRef& reply);

  const CommandEntry* find(std::string_view name) const;

 private:
  Context context_;
  std::vector<CommandEntry> own_table_;
  const std::vector<CommandEntry>& table_;
  std::unordered_map<std::string_view, const CommandEntry*> by_name_;
  bool trace_;
};

}  // namespace qv::commands
