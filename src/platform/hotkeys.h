// Global hotkeys: the accelerator syntax ("Ctrl+Alt+N") and the desktop facility that grabs keys
// system-wide.
//
// An accelerator text is modifier names and one key name joined by "+", in any letter case:
//   modifiers  Ctrl (also Control, CmdOrCtrl, CommandOrControl), Alt (also Option), Shift,
//              Super (also Meta, Cmd, Command)
//   keys       A-Z, 0-9, F1-F24, Space, Enter, Tab, Escape (Esc), Backspace, Delete, Insert, Home,
//              End, PageUp, PageDown, Up, Down, Left, Right, Plus, Minus, Comma, Period, Slash,
//              Backslash, Semicolon, Quote, Backquote, BracketLeft, BracketRight, Equal
// The key comes last; each modifier at most once. Two accelerators name the same shortcut when their
// modifier sets and keys are equal ("ctrl+alt+n" and "Alt+Ctrl+N" are one shortcut).
//
// Threads: HotkeyRegistrar is a main-thread facility (key grabs belong to the display connection
// that the main loop owns); every method runs on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

enum Modifier : uint8_t { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

struct Shortcut {
  uint8_t modifiers = 0;  // Modifier bits
  std::string key;        // the key's canonical name: "N", "7", "F5", "Space"
  bool operator==(const Shortcut&) const = default;
};

// The shortcut an accelerator text names; none when it does not parse.
std::optional<Shortcut> parse_accelerator(std::string_view text);

// The canonical text of a shortcut: modifiers in the order Ctrl, Alt, Shift, Super, then the key.
std::string accelerator_text(const Shortcut& shortcut);

// The system-wide key grab. register_shortcut answers false when the desktop refuses the grab
// (another program holds the key, or the session has no global grabs at all).
class HotkeyRegistrar {
 public:
  virtual ~HotkeyRegistrar() = default;
  virtual bool register_shortcut(const Shortcut& shortcut) = 0;
  // Releases every grab of the program; failures are not reported.
  virtual void unregister_all() = 0;
};

// A recording registrar for tests: keeps the registered shortcuts, logs every call
// ("register Ctrl+Alt+N", "unregister all") and refuses the shortcuts it was told are taken.
class FakeHotkeyRegistrar : public HotkeyRegistrar {
 public:
  bool register_shortcut(const Shortcut& shortcut) override;
  void unregister_all() override;

  void set_taken(std::vector<Shortcut> taken) { taken_ = std::move(taken); }
  const std::vector<Shortcut>& registered() const { return registered_; }
  const std::vector<std::string>& log() const { return log_; }
  void clear_log() { log_.clear(); }

 private:
  std::vector<Shortcut> taken_;
  std::vector<Shortcut> registered_;
  std::vector<std::string> log_;
};

}  // namespace qv::platform
