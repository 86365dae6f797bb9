// The shell on GTK 3 + WebKitGTK 4.1: one GtkWindow holding one WebKitWebView per window label,
// all views on one web context whose website data manager keeps a persistent directory, so both
// windows share localStorage and IndexedDB.
//
// Pages load from the "qv" URI scheme (registered secure and CORS-enabled), answered from the
// embedded asset table: text types with "; charset=utf-8", a content security policy on every
// answer, 404 for any path outside the table. Page calls arrive through a script message handler
// with reply (a long answer is fetched by the page instead: long_answers.h); events leave by
// evaluating a script whose payload is a JSON string literal. A call is
// accepted only from one of the shell's own views while it shows a "qv://app/" page; navigation to
// any other address is refused, and a link click with an address the opener allows goes to the
// system's handler instead. The clipboard is GTK's CLIPBOARD selection (gtk_clipboard_int.h).
//
// With automation on (the tests' WebKitWebDriver), the views are created controlled by automation
// and the driver's requests for a browsing context are answered with the shell's own views.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/shell.h"

namespace qv::platform {

struct GtkShellOptions {
  std::filesystem::path web_data_dir;   // localStorage, IndexedDB (created 0700)
  std::filesystem::path web_cache_dir;
  bool automation = false;
  std::string app_name;                 // the automation session's browser name
  int version[3] = {0, 0, 0};
  // The policy served with each HTML page by asset path, and with everything else.
  std::map<std::string, std::string> page_policies;
  std::string default_policy;
  // Whether a link click may go to the system's handler (the opener's scheme rule).
  std::function<bool(const std::string& uri)> opener_allows;
  bool console_to_stdout = false;
};

// REQUIRES: called on the thread that will run the loop; initialises GTK (exits with a message on
// stderr when there is no display, as every GTK program does).
std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options);

}  // namespace qv::platform
