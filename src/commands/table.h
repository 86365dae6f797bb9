// The command table: every name the pages may call, fixed at build time (105 names: 91 run to their
// end on the command thread, 14 run as tasks on the runtime). A name is matched whole, byte for
// byte: no trimming, no case folding, no prefixes.
//
// An entry whose body is not built yet has no runner; the dispatcher then treats its name as
// unknown, so the page gets the shell's "Command {} not found" (the table's test lists these
// names, so none is forgotten).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/frame.h"

namespace qv::commands {

enum class CommandKind { Sync, Async };

struct CommandEntry {
  std::string_view name;
  CommandKind kind = CommandKind::Sync;
  // The arguments or the answer carry a secret (a recovery, backup or pairing code): a trace of
  // the call never writes them.
  bool secret = false;
  SyncRunner sync;    // Sync entries with a body
  AsyncRunner async;  // Async entries with a body

  bool has_body() const { return kind == CommandKind::Sync ? bool(sync) : bool(async); }
};

// The program's table, in the order of the page's command groups.
const std::vector<CommandEntry>& command_table();

// The names of the table whose bodies are not built yet, in table order.
std::vector<std::string> missing_bodies(const std::vector<CommandEntry>& table);

// The line a trace writes for a call: the name and, unless the entry is secret, the arguments.
std::string call_trace_text(const CommandEntry& entry, const Call& call);

}  // namespace qv::commands
