// Internal to the GTK shell (gtk_shell.h): the page calls of the shell's views. A call arrives
// through its view's script message handler and goes to the shell's handler; its answer goes back
// through the view's reply on the main thread, a long one by way of the scheme (gtk_scheme_int.h).
//
// Threads: the main thread, except a reply's answers (shell.h).
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/gtk_scheme_int.h"
#include "platform/shell.h"

namespace qv::platform {

struct GtkShellWindow;

class GtkPageCalls {
 public:
  // shell: posts the answers to the main thread. REQUIRES: shell and scheme outlive every reply.
  GtkPageCalls(Shell& shell, GtkScheme& scheme) : shell_(shell), scheme_(scheme) {}
  GtkPageCalls(const GtkPageCalls&) = delete;
  GtkPageCalls& operator=(const GtkPageCalls&) = delete;

  // Where the calls go; until it is set a call goes nowhere (its reply answers that it was not
  // answered).
  void set_handler(ShellHandler& handler) { handler_ = &handler; }
  // Takes the content manager's "qv" messages as calls of the window. REQUIRES: the window
  // outlives the content manager's signals.
  void listen(WebKitUserContentManager* content, GtkShellWindow& window);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer window);

  Shell& shell_;
  GtkScheme& scheme_;
  ShellHandler* handler_ = nullptr;
};

// The reply envelopes the pages read: {"ok":true,"value":…} and {"ok":false,"error":"…"}.
std::string envelope_ok(std::string value_json);
std::string envelope_error(const std::string& text);

// Bytes that read the text in place and free it with themselves (a reference the caller owns).
GBytes* bytes_owning(std::string text);

}  // namespace qv::platform
