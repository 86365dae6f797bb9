// The GTK shell's "qv" scheme: the embedded assets, each with its content security policy, and the
// long answers kept for the views that asked (long_answers.h).
#include <libsoup/soup.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/answer_stream.h"
#include "platform/assets.h"
#include "platform/gtk_replies_int.h"
#include "platform/gtk_scheme_int.h"
#include "platform/page_policy.h"

namespace qv::platform {

namespace {

// Finishes a request of the "qv" scheme with the body the stream reads (the stream is taken).
void finish_scheme_request(WebKitURISchemeRequest* request, GInputStream* stream, size_t size, bool found,
                           const std::string& content_type, std::initializer_list<std::pair<const char*, const char*>> headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* message_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(message_headers, name, value);
  soup_message_headers_append(message_headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(message_headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, message_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A stream that reads the text in place, and frees it with itself.
GInputStream* memory_stream(std::string text) {
  GBytes* bytes = bytes_owning(std::move(text));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

}  // namespace

GtkScheme::GtkScheme(const GtkShellOptions& options) : options_(options) {
  // A driven program may take the fetch path for shorter answers, so tests see it on small spaces.
  if (!options_.automation) return;
  if (const char* bytes = std::getenv("QV_TEST_LONG_ANSWER_BYTES")) long_answer_bytes_ = std::strtoull(bytes, nullptr, 10);
}

void GtkScheme::register_on(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "qv", &GtkScheme::on_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "qv");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qv");
}

void GtkScheme::on_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkScheme*>(self)->serve(request);
}

void GtkScheme::serve(WebKitURISchemeRequest* request) {
  std::optional<std::string> path = app_asset_path(webkit_uri_scheme_request_get_uri(request));
  if (auto token = path ? long_answer_token(*path) : std::nullopt) {
    serve_long_answer(request, *token);
    return;
  }
  std::optional<std::string> body = path ? unpack_asset(*path) : std::nullopt;
  const bool found = body.has_value();
  std::string content_type = found ? mime_type(*path) : "text/plain; charset=utf-8";
  auto policy = path ? options_.page_policies.find(*path) : options_.page_policies.end();
  const std::string& csp = policy != options_.page_policies.end() ? policy->second : options_.default_policy;
  if (!found) body = "not found";
  const size_t size = body->size();
  finish_scheme_request(request, memory_stream(std::move(*body)), size, found, content_type,
                        {{"Content-Security-Policy", csp.c_str()}});
}

// A long answer, to the view whose call made it; a refusal envelope for anything else.
void GtkScheme::serve_long_answer(WebKitURISchemeRequest* request, std::string_view token) {
  std::unique_ptr<std::string> text = long_answers_.take(token, webkit_uri_scheme_request_get_web_view(request));
  const bool found = text != nullptr;
  std::string body = found ? std::move(*text) : envelope_error(kLongAnswerRefused);
  const size_t size = body.size();
  finish_scheme_request(request, answer_stream_new(std::move(body)), size, found, "application/json",
                        {{"Cache-Control", "no-store"}});
}

std::string GtkScheme::reply_text(const void* view, std::string text) {
  if (text.size() < long_answer_bytes_) return text;
  return long_answer_marker(long_answers_.keep(view, std::move(text)));
}

}  // namespace qv::platform
