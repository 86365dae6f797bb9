/*
 * Routes a page call to the command entry of the same name. A call is looked up, optionally
 * traced, paired with an Answer, and then run in place or spawned as a task on the runtime. The
 * name index points into the table, so the table must stay unchanged while the dispatcher lives.
 */
#include "commands/dispatcher.h"

#include <boost/asio/awaitable.hpp>

#include "base/log.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"

namespace qv::commands {

Dispatcher::Dispatcher(app::App& app, app::Hotkeys* hotkeys) : Dispatcher(app, hotkeys, {}) {}

// An empty table selects the program's own, which is how the shorter constructor gets it.
// own_table_ must be declared before table_, since table_ may bind to it. If two entries share a
// name, emplace keeps the first.
Dispatcher::Dispatcher(app::App& app, app::Hotkeys* hotkeys, std::vector<CommandEntry> table)
    : context_{app, hotkeys},
      own_table_(std::move(table)),
      table_(own_table_.empty() ? command_table() : own_table_),
      trace_(app::command_trace_enabled()) {
  for (const CommandEntry& entry : table_) by_name_.emplace(entry.name, &entry);
}

const CommandEntry* Dispatcher::find(std::string_view name) const {
  auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : found->second;
}

bool Dispatcher::invoke(const platform::PageCall& call, const platform::PageReplyRef& reply) {
  return dispatch(Call{call.name, call.label, payload_from_text(call.args_json)}, reply);
}

bool Dispatcher::dispatch(Call call, const platform::PageReplyRef& reply) {
  const CommandEntry* entry = find(call.name);
  // Returns before an Answer exists, so the reply is still untouched and the caller can answer the
  // call itself.
  if (!entry || !entry->has_body()) return false;
  if (trace_) log_info(call_trace_text(*entry, call));
  // Built before the branch below, because the asynchronous path moves call away and the name is
  // needed here.
  Answer answer(call.name, reply);
  if (entry->kind == CommandKind::Sync) {
    entry->sync(call, context_, answer);
  } else {
    // The task owns its call and answer, since the caller's reply reference and payload may be
    // gone when it runs; context_ is passed by value as well.
    rt::spawn(context_.app.runtime.executor(), entry->async(std::move(call), context_, std::move(answer)));
  }
  return true;
}

}  // namespace qv::commands
