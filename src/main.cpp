#include <cstdio>

#include "app/app_info.h"

int main() {
  std::fprintf(stderr, "INFO %s: the desktop program (windows, tray, hotkeys) is not built yet; "
               "the core library and its tests are.\n", qv::app::kProductName);
  return 0;
}
