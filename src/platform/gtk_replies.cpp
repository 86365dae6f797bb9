// The GTK shell's page calls: a call arrives through the view's script message handler and is
// answered through its reply, on the main thread.
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "platform/ascii_json.h"
#include "platform/gtk_replies_int.h"
#include "platform/gtk_shell_int.h"
#include "platform/page_policy.h"

namespace qv::platform {

namespace {

constexpr const char* kRefusedOrigin = "调用被拒绝:只有内置页面可以调用本机功能";

void delete_owned_text(gpointer text) { delete static_cast<std::string*>(text); }

// One answer of one page call. The GTK objects are touched only on the main thread.
class GtkReply : public PageReply {
 public:
  GtkReply(Shell& shell, GtkScheme& scheme, const void* view, WebKitScriptMessageReply* reply, JSCContext* context,
           std::shared_ptr<const std::atomic<uint64_t>> page_loads)
      : shell_(shell),
        scheme_(scheme),
        view_(view),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        page_loads_(std::move(page_loads)),
        page_(page_loads_->load()) {}
  ~GtkReply() override { answer(envelope_error("调用未得到回答")); }
  void resolve(std::string value_json) override {
    // A long answer for a page that has gone is not turned into a script value for no one.
    answer(page_gone() ? envelope_error(kPageGoneText) : envelope_ok(std::move(value_json)));
  }
  void reject(std::string text) override { answer(envelope_error(text)); }
  bool page_gone() const override { return page_loads_->load() != page_; }
  bool sends_ascii() const override { return true; }

 private:
  void answer(std::string text);
  Shell& shell_;     // posts the answer to the main thread
  GtkScheme& scheme_;  // keeps a long answer
  const void* view_;  // the web view whose page called: a long answer is kept for it alone
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<const std::atomic<uint64_t>> page_loads_;  // the window's count of page loads
  uint64_t page_;                                            // that count when the call came
  std::atomic<bool> done_{false};
};

void GtkReply::answer(std::string text) {
  if (done_.exchange(true)) return;
  WebKitScriptMessageReply* reply = reply_;
  JSCContext* context = context_;
  // Made ASCII here, off the main thread: the script string of an ASCII text takes a byte a
  // character. (A long list comes ASCII already: sends_ascii.)
  shell_.post([scheme = &scheme_, view = view_, page_loads = page_loads_, page = page_, reply, context,
                text = ascii_json(std::move(text))]() mutable {
    // An answer kept for a page that went while it was posted would wait for no one.
    if (page_loads->load() != page) text = envelope_error(kPageGoneText);
    // Given with its length, an ASCII text becomes a script string in one copy; as a C string it
    // would first be converted whole into a UTF-16 buffer of twice its size. The text is freed
    // before the reply is serialised (a long list is otherwise held once more at that moment).
    GBytes* bytes = bytes_owning(scheme->reply_text(view, std::move(text)));
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

}  // namespace

// The envelope around a value, built in the value's own buffer: a list of megabytes is not copied
// once more for the few bytes around it (the answer writers leave room for them).
std::string envelope_ok(std::string value_json) {
  value_json.insert(0, "{\"ok\":true,\"value\":");
  value_json.push_back('}');
  return value_json;
}

std::string envelope_error(const std::string& text) {
  return nlohmann::json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

GBytes* bytes_owning(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owned->data(), owned->size(), &delete_owned_text, owned);
}

void GtkPageCalls::listen(WebKitUserContentManager* content, GtkShellWindow& window) {
  window.calls = this;
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qv", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::qv", G_CALLBACK(&GtkPageCalls::on_message), &window);
}

gboolean GtkPageCalls::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
  GtkPageCalls* calls = w->calls;
  auto answer = std::make_shared<GtkReply>(calls->shell_, calls->scheme_, w->view, reply, jsc_value_get_context(value),
                                           w->page_loads);
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !page_origin_allowed(uri)) {
    answer->reject(kRefusedOrigin);
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer->reject("调用格式不对");
    return TRUE;
  }
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  PageCall call{w->label, message["cmd"].get<std::string>(),
                args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  if (calls->handler_) {
    calls->handler_->on_page_call(std::move(call), std::move(answer));
  }
  return TRUE;
}

}  // namespace qv::platform
