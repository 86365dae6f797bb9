// Fuzzes `.hotkeys.json` and the accelerator texts in it: a file that reads must write back to a
// text that reads to the same pair; each text either parses to a shortcut whose canonical text
// parses to the same shortcut, or falls back to its default; and the input as one accelerator text
// behaves the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/hotkeys.h"
#include "fuzz_support.h"
#include "platform/hotkeys.h"

namespace {

using qv::fuzz::check;

// The canonical text of a parsed accelerator names the same shortcut, and is its own canonical text.
void check_accelerator(std::string_view text) {
  const auto shortcut = qv::platform::parse_accelerator(text);
  if (!shortcut) return;
  check(!shortcut->key.empty() && shortcut->modifiers < 16);
  const std::string canonical = qv::platform::accelerator_text(*shortcut);
  check(qv::platform::parse_accelerator(canonical) == shortcut);
}

void check_registered(std::string_view configured, std::string_view fallback) {
  const qv::app::ParsedHotkey hotkey = qv::app::parse_hotkey_or_default(configured, fallback);
  const bool parses = qv::platform::parse_accelerator(configured).has_value();
  check(hotkey.text == (parses ? configured : fallback));
  check(qv::platform::parse_accelerator(hotkey.text) == hotkey.shortcut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_accelerator(text);
  if (const auto config = qv::app::parse_hotkeys(text)) {
    check(qv::app::parse_hotkeys(qv::app::hotkeys_file_text(*config)) == config);
    check_accelerator(config->capture);
    check_accelerator(config->notebook);
    check_registered(config->capture, qv::app::kDefaultCaptureHotkey);
    check_registered(config->notebook, qv::app::kDefaultNotebookHotkey);
  }
  return 0;
}
