// Internal to the GTK shell (gtk_shell.h): the "qv" scheme of the shell's web context. It serves
// the embedded assets, each with its content security policy, and keeps the long answers of page
// calls (long_answers.h) for the views that asked, until they fetch them or load another page.
//
// Threads: the main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/gtk_shell.h"
#include "platform/long_answers.h"

namespace qv::platform {

class GtkScheme {
 public:
  // REQUIRES: options outlive the scheme.
  explicit GtkScheme(const GtkShellOptions& options);
  GtkScheme(const GtkScheme&) = delete;
  GtkScheme& operator=(const GtkScheme&) = delete;

  // Answers the context's "qv" requests, the scheme registered secure and CORS-enabled.
  // REQUIRES: the scheme outlives the context.
  void register_on(WebKitWebContext* context);

  // The text a reply carries for an answer: a long one is kept for the view to fetch, and the
  // reply carries its marker.
  std::string reply_text(const void* view, std::string text);
  // The view committed another page: what was kept for the page before goes.
  void drop_view(const void* view) { long_answers_.drop_view(view); }

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  void serve_long_answer(WebKitURISchemeRequest* request, std::string_view token);

  const GtkShellOptions& options_;
  LongAnswers long_answers_;
  size_t long_answer_bytes_ = kLongAnswerBytes;
};

}  // namespace qv::platform
