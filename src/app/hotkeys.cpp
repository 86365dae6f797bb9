/*
 * Moves a pair of global shortcuts between a JSON file, the desktop's registrar and a locked
 * binding. At start-up the loaded texts are parsed, registered and put into the binding, which
 * window_for later compares with a pressed shortcut. A change checks its text on the calling
 * thread, runs regrab on the main thread and writes the file only after that, so a pair the
 * desktop refused is not saved. Trouble with loading yields defaults, with saving an error code,
 * with a change a thrown Error.
 */
#include "app/hotkeys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_paths.h"
#include "app/windows.h"
#include "base/error.h"
#include "base/log.h"
#include "base/platform/files.h"
#include "platform/main_thread.h"
#include "base/util/json_strict.h"

namespace qv::app {

namespace {

constexpr const char* kNeedModifier = "请至少带一个修饰键(如 Ctrl、Alt)";
constexpr const char* kNotAnAccelerator = "没认出这个快捷键,换一个试试";
constexpr const char* kUnknownWhich = "未知的热键项";
constexpr const char* kSamePair = "两个快捷键不能设成一样的";
constexpr const char* kGrabRefused = "这个快捷键可能被别的程序占用了,没换成——换一个再试";

std::error_code last_error() { return {errno, std::system_category()}; }

// Writes the whole text to an existing file, truncating it first.
std::error_code write_all(const std::filesystem::path& file, std::string_view text) {
  // Without O_CREAT the file must already exist, and O_NOFOLLOW makes the open fail when the last
  // path component is a symbolic link.
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return last_error();
  std::error_code error;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so a general I/O error stands in; retrying could
      // loop forever.
      error = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      break;
    }
    // A write may take only part: if 40 of 60 bytes went out, the next round offers the last 20.
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Closing can report a delayed write failure; an earlier error takes precedence over it.
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

// Grabs both keys of the pair, capture first; the texts of those the desktop refused.
std::vector<std::string> grab_pair(platform::HotkeyRegistrar& registrar, const HotkeyBinding& pair) {
  // Both keys are dropped even when only one changed, so the registrar ends up with no more than
  // the given pair.
  registrar.unregister_all();
  std::vector<std::string> refused;
  for (const ParsedHotkey* hotkey : {&pair.capture, &pair.notebook}) {
    if (!registrar.register_shortcut(hotkey->shortcut)) refused.push_back(hotkey->text);
  }
  return refused;
}

}  // namespace

HotkeyConfig default_hotkeys() { return {std::string(kDefaultCaptureHotkey), std::string(kDefaultNotebookHotkey)}; }

std::optional<std::filesystem::path> hotkeys_path() {
  auto dir = app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / ".hotkeys.json";
}

std::optional<HotkeyConfig> parse_hotkeys(std::string_view text) {
  nlohmann::json value;
  try {
    value = qv::json::parse_unique_members(text);  // a repeated member is refused, not overwritten
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  auto capture = value.find("capture");
  auto notebook = value.find("notebook");
  if (capture == value.end() || notebook == value.end() || !capture->is_string() || !notebook->is_string()) {
    return std::nullopt;
  }
  return HotkeyConfig{capture->get<std::string>(), notebook->get<std::string>()};
}

std::string hotkeys_file_text(const HotkeyConfig& config) {
  nlohmann::ordered_json value = {{"capture", config.capture}, {"notebook", config.notebook}};
  // Invalid UTF-8 in a text becomes the replacement character; the strict handler would make dump
  // throw.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HotkeyConfig load_hotkeys(const std::optional<std::filesystem::path>& file) {
  if (!file) return default_hotkeys();
  std::ifstream in(*file, std::ios::binary);
  if (!in) return default_hotkeys();
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return default_hotkeys();
  return parse_hotkeys(text.str()).value_or(default_hotkeys());
}

std::error_code save_hotkeys(const std::optional<std::filesystem::path>& file, const HotkeyConfig& config) {
  if (!file) return {};
  std::error_code error;
  std::filesystem::create_directories(file->parent_path(), error);
  if (error) return error;
  std::filesystem::path temp = *file;
  temp += ".tmp";
  platform::Files& fs = platform::files();
  fs.remove(temp);  // a leftover of an earlier failure; absence is the normal case
  if ((error = fs.create_empty(temp))) return error;
  // The chain stops at the first failing step and leaves its code in error. Flushing comes before
  // the rename, so the target's name is not given to content still waiting to reach the disk.
  if (!(error = write_all(temp, hotkeys_file_text(config))) && !(error = fs.sync_file(temp)) &&
      !(error = fs.rename(temp, *file))) {
    fs.sync_dir(file->parent_path());  // the new name survives a power cut; a failure here loses nothing
    return {};
  }
  fs.remove(temp);
  return error;
}

ParsedHotkey parse_hotkey_or_default(std::string_view configured, std::string_view fallback) {
  if (auto shortcut = platform::parse_accelerator(configured)) return {*shortcut, std::string(configured)};
  auto shortcut = platform::parse_accelerator(fallback);
  if (!shortcut) panic("平台默认加速键必可解析");
  return {*shortcut, std::string(fallback)};
}

Hotkeys::Hotkeys(platform::Shell& shell, platform::HotkeyRegistrar& registrar, HotkeyConflicts& conflicts,
                 std::optional<std::filesystem::path> file, LabelsHook labels)
    : shell_(shell), registrar_(registrar), conflicts_(conflicts), file_(std::move(file)), labels_(std::move(labels)) {}

// A refused shortcut does not stop the start: it stays in the binding, so current still reports
// it, and its text also goes into the conflicts.
void Hotkeys::start(const HotkeyConfig& loaded) {
  HotkeyBinding binding{parse_hotkey_or_default(loaded.capture, kDefaultCaptureHotkey),
                        parse_hotkey_or_default(loaded.notebook, kDefaultNotebookHotkey)};
  std::vector<std::string> failed;
  for (const ParsedHotkey* hotkey : {&binding.capture, &binding.notebook}) {
    if (!registrar_.register_shortcut(hotkey->shortcut)) failed.push_back(hotkey->text);
  }
  *state_.binding.lock() = std::move(binding);
  *conflicts_.list.lock() = std::move(failed);
}

// The temporary lock lasts until the full expression ends, so both texts are copied while it is
// held.
HotkeyConfig Hotkeys::current() { return state_.binding.lock()->config(); }

std::vector<std::string> Hotkeys::conflicts() { return *conflicts_.list.lock(); }

HotkeyConfig Hotkeys::change(const std::string& which, const std::string& accel) {
  // Tested before parsing, so a bare "N" gets the hint about modifiers and not the message for an
  // unrecognised key.
  if (accel.find('+') == std::string::npos) throw Error(kNeedModifier);
  auto shortcut = platform::parse_accelerator(accel);
  if (!shortcut) throw Error(kNotAnAccelerator);
  if (shortcut->modifiers == 0) throw Error(kNeedModifier);

  HotkeyConfig changed;
  // The lambda writes to a local by reference and the result is read right afterwards, so this
  // relies on run_on_main returning only when regrab is done.
  platform::run_on_main(shell_, [&] { changed = regrab(which, ParsedHotkey{*shortcut, accel}); });

  // regrab has released the state lock by now, so slow disk work does not keep window_for waiting.
  if (std::error_code error = save_hotkeys(file_, changed)) {
    log_warn(fmt::format("热键配置存盘失败(改动已生效,重启后可能丢):{}", error.message()));
  }
  if (labels_) labels_(changed);
  conflicts_.list.lock()->clear();
  return changed;
}

// Runs on the main thread: "hotkey state" is held across the grabs, and on_hotkey, which takes it
// too, runs on this same thread, so nobody waits for anybody.
HotkeyConfig Hotkeys::regrab(const std::string& which, const ParsedHotkey& wanted) {
  auto binding = state_.binding.lock();
  if (which != "capture" && which != "notebook") throw Error(kUnknownWhich);
  HotkeyBinding next = *binding;
  (which == "capture" ? next.capture : next.notebook) = wanted;
  // Shortcuts are compared, not texts, so two spellings that parse alike also clash. With capture
  // at "Ctrl+Alt+N", asking for the same keys for notebook ends here, before any key is released.
  if (next.capture.shortcut == next.notebook.shortcut) throw Error(kSamePair);
  if (std::vector<std::string> refused = grab_pair(registrar_, next); !refused.empty()) {
    // Only the registrar needs undoing, because the new pair was built in a copy and the binding
    // still holds the old one.
    grab_pair(registrar_, *binding);  // the old keys work again; a failure here changes nothing more
    std::string cause = fmt::format("桌面不让注册 {}", fmt::join(refused, "、"));
    log_warn(fmt::format("改热键失败,已回滚:{}", cause));
    throw Error(kGrabRefused);
  }
  *binding = std::move(next);
  return binding->config();
}

std::optional<std::string> Hotkeys::window_for(const platform::Shortcut& pressed) {
  platform::Shortcut capture, notebook;
  {
    // Both shortcuts are copied in one hold, so they belong to the same pair even if a change
    // follows.
    auto binding = state_.binding.lock();
    capture = binding->capture.shortcut;
    notebook = binding->notebook.shortcut;
  }
  if (pressed == capture) return "capture";
  if (pressed == notebook) return "notebook";
  return std::nullopt;
}

void on_hotkey(App& app, Hotkeys* hotkeys, const platform::Shortcut& shortcut, bool pressed) {
  if (!pressed || !hotkeys) return;
  if (auto label = hotkeys->window_for(shortcut)) show_window(app, *label);
}

}  // namespace qv::app
