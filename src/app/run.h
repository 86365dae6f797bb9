// The whole body of the process: main() only calls run().
//
// In order: the test-mode check and, in normal mode, the start-up failure dialog hook; the
// automation switch (honoured in test mode, or in normal mode with QV_AUTOMATION=1 in the
// environment; refused otherwise); the shared states HotkeyConflicts and PendingOpenSettings; the
// generated configuration, built on a thread of its own with an 8 MiB stack; the shell with its two
// hidden windows; then the main loop, in which setup runs first. The TLS layer needs no provider
// installed here: OpenSSL initialises itself.
//
// The command layer sits above this one: main() hands in the factory of the page calls' handler,
// which run builds once the application handle exists.
#pragma once

#include <functional>
#include <memory>

namespace qv::app {

struct App;
class CommandHandler;
using CommandHandlerFactory = std::function<std::shared_ptr<CommandHandler>(App&)>;

int run(int argc, char** argv, const CommandHandlerFactory& make_commands);

}  // namespace qv::app
