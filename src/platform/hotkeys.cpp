/*
 * Turns accelerator text into a Shortcut and back, and implements the registrar that records its
 * calls. The parser walks the text from "+" to "+", tries each piece as a modifier first and as a
 * key second, and gives up on the first piece that fits neither. Whatever spelling was typed, the
 * result holds one canonical key name and a bit set, so Shortcut values compare directly and
 * accelerator_text needs no lookup.
 */
#include "platform/hotkeys.h"
#include "base/util/text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qv::platform {

namespace {


// Matches lower-case names only; parse_accelerator lowers each token before asking.
std::optional<Modifier> modifier_named(const std::string& name) {
  if (name == "ctrl" || name == "control" || name == "cmdorctrl" || name == "commandorcontrol") return kCtrl;
  if (name == "alt" || name == "option") return kAlt;
  if (name == "shift") return kShift;
  if (name == "super" || name == "meta" || name == "cmd" || name == "command") return kSuper;
  return std::nullopt;
}

constexpr std::array<std::string_view, 29> kNamedKeys = {
    "Space",  "Enter", "Tab",       "Escape",   "Backspace", "Delete",      "Insert",       "Home",
    "End",    "PageUp", "PageDown", "Up",       "Down",      "Left",        "Right",        "Plus",
    "Minus",  "Comma", "Period",    "Slash",    "Backslash", "Semicolon",   "Quote",        "Backquote",
    "BracketLeft", "BracketRight", "Equal", "Esc", "Return"};

std::optional<std::string> key_named(std::string_view name) {
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
  }
  const std::string wanted = util::ascii_lower(name);
  // A lone "f" was already taken as a letter above, and at most two digits follow here, so
  // std::stoi can neither fail nor overflow.
  if (wanted.size() >= 2 && wanted.size() <= 3 && wanted[0] == 'f' &&
      std::all_of(wanted.begin() + 1, wanted.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    int n = std::stoi(wanted.substr(1));
    // "f5" gives "F5"; "f05", "f0" and "f25" give nothing.
    if (n >= 1 && n <= 24 && wanted[1] != '0') return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (std::string_view key : kNamedKeys) {
    if (util::ascii_lower(key) != wanted) continue;
    if (key == "Esc") return "Escape";
    if (key == "Return") return "Enter";
    return std::string(key);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Shortcut> parse_accelerator(std::string_view text) {
  Shortcut shortcut;
  bool have_key = false;
  size_t start = 0;
  // The bound includes text.size() so that empty text and a trailing "+" still yield one empty
  // token to refuse: in "Ctrl+" the second pass starts at 5, the size.
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    std::string_view token = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (token.empty() || have_key) return std::nullopt;  // "Ctrl++N", a trailing "+", or a token after the key
    if (auto modifier = modifier_named(util::ascii_lower(token))) {
      // Aliases share a bit, so "Ctrl+Control+N" is refused as a repeat too.
      if (shortcut.modifiers & *modifier) return std::nullopt;
      shortcut.modifiers |= *modifier;
    } else if (auto key = key_named(token)) {
      shortcut.key = *key;
      have_key = true;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return shortcut;
}

std::string accelerator_text(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & kCtrl) out += "Ctrl+";
  if (shortcut.modifiers & kAlt) out += "Alt+";
  if (shortcut.modifiers & kShift) out += "Shift+";
  if (shortcut.modifiers & kSuper) out += "Super+";
  return out + shortcut.key;
}

bool FakeHotkeyRegistrar::register_shortcut(const Shortcut& shortcut) {
  // Logged before the taken check, so refused attempts show in the log as well.
  log_.push_back("register " + accelerator_text(shortcut));
  if (std::find(taken_.begin(), taken_.end(), shortcut) != taken_.end()) return false;
  registered_.push_back(shortcut);
  return true;
}

// The taken list stays, so the same shortcuts are refused afterwards.
void FakeHotkeyRegistrar::unregister_all() {
  log_.push_back("unregister all");
  registered_.clear();
}

}  // namespace qv::platform
