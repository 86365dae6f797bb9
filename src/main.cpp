#include <memory>

#include "app/app.h"
#include "app/run.h"
#include "commands/dispatcher.h"

int main(int argc, char** argv) {
  return qv::app::run(argc, argv, [](qv::app::App& app) {
    return std::make_shared<qv::commands::Dispatcher>(app, app.hotkeys.get());
  });
}
