/*
 * Turns a panic into a log entry followed by an error dialog. The hook and
 * report_panic_without_text both log first and then call show, so the log entry is made even with
 * no shell attached. The shell pointer and the installed flag are atomics because panicking
 * threads read them without a lock.
 */
#include "app/panic_dialog.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/error.h"
#include "base/log.h"
#include "platform/shell.h"

namespace qv::app {

namespace {

std::atomic<platform::Shell*> dialog_shell{nullptr};
std::atomic<bool> hook_installed{false};

void default_report(const std::string& text, const std::source_location& where) {
  log_warn(fmt::format("panic at {}:{}:{}", where.file_name(), where.line(), text));
}

void show(std::optional<std::string_view> text, const std::source_location& where) {
  // Loaded once, so the null check and the calls below use the same pointer even if another thread
  // clears it meanwhile.
  platform::Shell* shell = dialog_shell.load();
  if (!shell) return;
  std::string body = panic_dialog_body(text, where);
  std::string title(kStartupFailureTitle);
  if (shell->on_main_thread()) {
    shell->error_dialog(title, body);
  } else {
    // Captures owned strings by value, since the posted call can run after show has returned and
    // text's view has expired.
    shell->post([shell, title, body] { shell->error_dialog(title, body); });
  }
}

}  // namespace

std::string panic_dialog_body(std::optional<std::string_view> text, const std::source_location& where) {
  return fmt::format("{}\n\n(位置:{}:{})", text ? *text : std::string_view("未知错误"), where.file_name(),
                     where.line());
}

void install_panic_dialog_hook() {
  // The previous hook is the default report; there is no getter, so it is rebuilt here the same way.
  PanicHook previous = default_report;
  set_panic_hook([previous](const std::string& text, const std::source_location& where) {
    previous(text, where);
    show(text, where);
  });
  hook_installed = true;
}

void uninstall_panic_dialog_hook() {
  set_panic_hook(default_report);
  hook_installed = false;
  dialog_shell = nullptr;
}

void attach_panic_dialog(platform::Shell* shell) { dialog_shell = shell; }

void report_panic_without_text(const std::source_location& where) {
  if (!hook_installed) return;
  default_report("未知错误", where);
  show(std::nullopt, where);
}

}  // namespace qv::app
