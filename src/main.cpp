#include <cstdio>
#include <memory>

#include <unistd.h>

#include "app/app.h"
#include "app/run.h"
#include "base/error.h"
#include "commands/dispatcher.h"

int main(int argc, char** argv) {
  try {
    return qv::app::run(argc, argv, [](qv::app::App& app) {
      return std::make_shared<qv::commands::Dispatcher>(app, app.hotkeys.get());
    });
  } catch (const qv::Panic&) {
    // A start that cannot go on (no display, no data folder): the hook has reported it, and the
    // program ends with a failure status instead of aborting.
    std::fflush(stderr);
    _exit(1);
  }
}
