// The start-up failure dialog: in normal mode every panic, on any thread, is shown to the user in a
// message box titled "澄屿无法启动", after the default report on stderr.
//
// The body is the panic text (or "未知错误" when what ended the thread carried no text), a blank
// line and "(位置:{file}:{line})".
//
// A panic on the main thread (setup's fatal errors) shows the dialog and waits for it, so the
// process ends only once the user has read it. A panic on another thread does not wait: that thread
// may hold a space lock that the main loop needs, so the dialog is posted to the main loop and the
// panicking thread unwinds at once (releasing its locks).
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace qv::platform {
class Shell;
}

namespace qv::app {

inline constexpr std::string_view kStartupFailureTitle = "澄屿无法启动";

std::string panic_dialog_body(std::optional<std::string_view> text, const std::source_location& where);

// Installs the hook (keeping the previous one, which runs first). Until attach_panic_dialog gives it
// a shell, panics are reported on stderr only.
void install_panic_dialog_hook();
void attach_panic_dialog(platform::Shell* shell);
// Puts the default report back (for tests).
void uninstall_panic_dialog_hook();

// For a thread entry that caught something that is not a qv::Panic and carries no text (a thrown
// number, say): reports it like a panic without text. Does nothing in test mode.
void report_panic_without_text(const std::source_location& where = std::source_location::current());

}  // namespace qv::app
