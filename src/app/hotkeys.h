// The two global hotkeys: their settings file, the state of what is registered, the change the
// settings panel asks for, and the handler of a pressed hotkey.
//
// ".hotkeys.json" lies in the configuration directory: a JSON object whose string members "capture"
// and "notebook" are both required (other members are ignored), written with an indent of two
// spaces, "capture" first, no newline at the end:
//   {
//     "capture": "Ctrl+Alt+N",
//     "notebook": "Ctrl+Alt+M"
//   }
// The file is read once at start-up and afterwards only written. A file that is missing, unreadable
// or not such an object (a missing, repeated or non-string member) gives both defaults; a text that
// does not parse as an accelerator falls back to its own default alone.
//
// A save writes a temporary file (mode 0600) beside the target, flushes it and renames it over the
// target, so a failure midway (a full disk, a crash) leaves the old file whole.
//
// Locks: "hotkey state" (HotkeyState) and "hotkey conflicts" (HotkeyConflicts) are never held
// together. The key grabs run on the main thread, and so does every hold of "hotkey state" that
// spans a grab; a thread waiting for the main thread holds neither lock, so on_hotkey (main thread)
// never waits behind a caller that waits for it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/states.h"
#include "base/locks.h"
#include "platform/hotkeys.h"

namespace qv::platform {
class Shell;
}

namespace qv::app {

struct App;

inline constexpr std::string_view kDefaultCaptureHotkey = "Ctrl+Alt+N";
inline constexpr std::string_view kDefaultNotebookHotkey = "Ctrl+Alt+M";

struct HotkeyConfig {
  std::string capture;   // shows the window "capture"
  std::string notebook;  // shows the window "notebook"
  bool operator==(const HotkeyConfig&) const = default;
};

HotkeyConfig default_hotkeys();

// ".hotkeys.json" in the configuration directory; none when the directory cannot be resolved.
std::optional<std::filesystem::path> hotkeys_path();

// The file's content as a configuration; none when it is not a valid one.
std::optional<HotkeyConfig> parse_hotkeys(std::string_view text);
// The file's bytes for a configuration.
std::string hotkeys_file_text(const HotkeyConfig& config);

// The stored configuration, or both defaults (no path, unreadable file, invalid content).
HotkeyConfig load_hotkeys(const std::optional<std::filesystem::path>& file);
// Replaces the file (creating its folder when missing); no path writes nothing and succeeds.
// Returns the failing step's error; the old file is then unchanged.
std::error_code save_hotkeys(const std::optional<std::filesystem::path>& file, const HotkeyConfig& config);

// An accelerator as registered: its shortcut and the text it was given as.
struct ParsedHotkey {
  platform::Shortcut shortcut;
  std::string text;
};
// The configured text when it parses, else the default (which always parses; one that did not would
// be a panic). The modifier rule of a change is not applied here.
ParsedHotkey parse_hotkey_or_default(std::string_view configured, std::string_view fallback);

// What is registered (or was meant to be): the effective texts and their shortcuts.
struct HotkeyBinding {
  ParsedHotkey capture;
  ParsedHotkey notebook;
  HotkeyConfig config() const { return {capture.text, notebook.text}; }
};

struct HotkeyState {
  Mutex<HotkeyBinding> binding{"hotkey state"};
};

// The program's hotkeys: the state, the key grab and the settings file together. One per process,
// made by setup; lives as long as the application handle.
class Hotkeys {
 public:
  // The tray's accelerator labels follow every successful change through this hook, called on the
  // changing thread (run posts it to the main thread); none does nothing.
  using LabelsHook = std::function<void(const HotkeyConfig&)>;

  Hotkeys(platform::Shell& shell, platform::HotkeyRegistrar& registrar, HotkeyConflicts& conflicts,
          std::optional<std::filesystem::path> file, LabelsHook labels = nullptr);

  // Start-up: takes the loaded configuration (each text parsed or defaulted), registers the capture
  // and then the notebook shortcut and lists the text of each one that failed in the conflicts.
  // REQUIRES: main thread.
  void start(const HotkeyConfig& loaded);

  HotkeyConfig current();
  std::vector<std::string> conflicts();

  // The settings panel's change of one hotkey ("capture" or "notebook"). Checks, in order: a "+" in
  // accel, accel parses, it has a modifier, `which` is known, the new pair differs; then both keys
  // are grabbed anew (on the main thread), falling back to the old pair when a grab fails (the WARN
  // line "改热键失败,已回滚:…" names the refused keys). On success the state holds the new pair, the
  // file is saved (a failed save is only the WARN line "热键配置存盘失败(改动已生效,重启后可能丢):…":
  // the change holds for this run), the labels follow and the conflicts are emptied. Returns the new
  // pair; refusals are qv::Error with the user's text and change nothing.
  // REQUIRES: no lock held that a main-thread handler takes.
  HotkeyConfig change(const std::string& which, const std::string& accel);

  // The window a pressed shortcut shows: "capture", "notebook", or none.
  std::optional<std::string> window_for(const platform::Shortcut& pressed);

 private:
  HotkeyConfig regrab(const std::string& which, const ParsedHotkey& wanted);

  platform::Shell& shell_;
  platform::HotkeyRegistrar& registrar_;  // main thread only
  HotkeyConflicts& conflicts_;
  const std::optional<std::filesystem::path> file_;
  LabelsHook labels_;
  HotkeyState state_;
};

// The global-shortcut facility's handler: a press shows the hotkey's window (pressing again never
// hides it); a release, or a press before the hotkeys exist (null), does nothing.
// REQUIRES: main thread.
void on_hotkey(App& app, Hotkeys* hotkeys, const platform::Shortcut& shortcut, bool pressed);

}  // namespace qv::app
