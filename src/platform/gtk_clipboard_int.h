// The GTK shell's clipboard: GTK's CLIPBOARD selection, read through GTK's asynchronous requests so
// that the main loop runs on while the clipboard's owner answers. REQUIRES: main thread, GTK
// initialised.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace qv::platform::gtk_clipboard {

void read_text(std::function<void(std::optional<std::string>)> done);
void read_image(std::function<void(std::optional<ClipboardImage>)> done);
void read_png(std::function<void(std::optional<std::string>)> done);
void write_image(const ClipboardImage& image);

}  // namespace qv::platform::gtk_clipboard
