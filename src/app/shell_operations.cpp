/*
 * Takes a page's call from its permission check to its reply. run_shell_operation looks the name
 * up in one static table, parses the arguments and calls the runner with a ShellCall that bundles
 * the application, the call, its arguments and the reply. Runners share one signature, read their
 * arguments through the typed helpers and resolve with JSON text. They refuse by throwing Error,
 * which the entry point turns into a rejection. The clipboard reads and the updater are handed the
 * reply itself instead of being answered here.
 */
#include "app/shell_operations.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string_view>

#include "app/app.h"
#include "app/clipboard.h"
#include "app/config.h"
#include "app/updater.h"
#include "app/windows.h"
#include "base/error.h"
#include "platform/page_policy.h"

namespace qv::app {

namespace {

using nlohmann::json;
using platform::Shell;

// One call as an operation sees it.
struct ShellCall {
  // The members are references, and args refers to a local of run_shell_operation, so a ShellCall
  // must not be kept past the runner's return. Work that answers later has to take its own copy of
  // what it needs.
  App& app;
  const platform::PageCall& call;
  const json& args;
  const platform::PageReplyRef& reply;

  // The window the operation acts on: the `label` argument when given, else the calling window.
  std::string target() const {
    // A label that is not a string is ignored, so {"label": 5} acts on the calling window. The
    // existence check below covers the calling window's own label too.
    std::string label = call.label;
    if (auto found = args.find("label"); found != args.end() && found->is_string()) label = found->get<std::string>();
    if (!app.shell.has_window(label)) throw Error(fmt::format("window '{}' not found", label));
    return label;
  }
};

using ShellRunner = void (*)(const ShellCall&);

std::string text_arg(const json& args, const char* name) {
  auto found = args.find(name);
  if (found == args.end() || !found->is_string()) throw Error(fmt::format("invalid args `{}`: 需要文本", name));
  return found->get<std::string>();
}

int int_arg(const json& args, const char* name) {
  auto found = args.find(name);
  // The test is on the JSON type, not the value: 800 passes, while 800.0 is parsed as a
  // floating-point number and refused.
  if (found == args.end() || !found->is_number_integer()) throw Error(fmt::format("invalid args `{}`: 需要整数", name));
  return found->get<int>();
}

double positive_number_arg(const json& args, const char* name) {
  auto found = args.find(name);
  // Written as !(x > 0) so that zero, negatives and NaN all fail the one test. Integers are
  // accepted as well as fractions, so both 1 and 1.25 pass.
  if (found == args.end() || !found->is_number() || !(found->get<double>() > 0)) {
    throw Error(fmt::format("invalid args `{}`: 需要正数", name));
  }
  return found->get<double>();
}

// Invalid UTF-8 in a string is replaced by U+FFFD. The default handler would throw a nlohmann
// exception instead, which is not the Error that run_shell_operation catches. The indent of -1
// keeps the text on one line.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- the kinds of operation ----

template <void (Shell::*act)(const std::string&)>
void act_on_window(const ShellCall& c) {
  (c.app.shell.*act)(c.target());
  // Reached only when target() found a window, since its throw skips both the action and this
  // answer.
  c.reply->resolve("null");
}

// The Shell method is a template argument, so each instantiation is a plain function whose address
// fits ShellRunner and can stand in the table. The bool is answered as the JSON literal true or
// false.
template <bool (Shell::*ask)(const std::string&) const>
void ask_window(const ShellCall& c) {
  c.reply->resolve((c.app.shell.*ask)(c.target()) ? "true" : "false");
}

void resolve_null(const ShellCall& c) { c.reply->resolve("null"); }

// ---- events ----

void emit_to_every_window(const ShellCall& c) {
  // Read before the loop, so a call without an event name is refused before any window has
  // received anything.
  std::string event = text_arg(c.args, "event");
  // A call without a payload sends the JSON text "null".
  std::string payload = dump(c.args.value("payload", json()));
  for (const platform::WindowSpec& window : c.app.config.windows) c.app.shell.emit(window.label, event, payload);
  c.reply->resolve("null");
}

void emit_to_one_window(const ShellCall& c) {
  std::string event = text_arg(c.args, "event");
  // All arguments are evaluated before emit runs, so a label without a window refuses the call
  // with nothing sent.
  c.app.shell.emit(c.target(), event, dump(c.args.value("payload", json())));
  c.reply->resolve("null");
}

// ---- windows and views ----

void show_target(const ShellCall& c) {
  show_window(c.app, c.target());
  c.reply->resolve("null");
}

void set_size_op(const ShellCall& c) {
  // Both numbers are checked before the window is touched; a valid width with a bad height changes
  // nothing.
  c.app.shell.set_size(c.target(), int_arg(c.args, "width"), int_arg(c.args, "height"));
  c.reply->resolve("null");
}

void set_position_op(const ShellCall& c) {
  c.app.shell.set_position(c.target(), int_arg(c.args, "x"), int_arg(c.args, "y"));
  c.reply->resolve("null");
}

platform::WindowGeometry window_geometry(const ShellCall& c) {
  // The shell can have no geometry even for a window that target() accepted. Throwing here spares
  // inner_size and outer_position their own check for the empty case.
  auto g = c.app.shell.geometry(c.target());
  if (!g) throw Error("window geometry unavailable");
  return *g;
}

void inner_size(const ShellCall& c) {
  platform::Rect r = window_geometry(c).rect;
  c.reply->resolve(dump({{"width", r.width}, {"height", r.height}}));
}

void outer_position(const ShellCall& c) {
  platform::Rect r = window_geometry(c).rect;
  c.reply->resolve(dump({{"x", r.x}, {"y", r.y}}));
}

void current_monitor(const ShellCall& c) {
  auto area = c.app.shell.monitor_work_area(c.target());
  // Having no work area is an answer, not a refusal: the page gets null and must handle it.
  // Otherwise it gets, for example, {"work_area":{"height":1040,"width":1920,"x":0,"y":0}}.
  c.reply->resolve(area ? dump({{"work_area", {{"x", area->x}, {"y", area->y}, {"width", area->width},
                                              {"height", area->height}}}})
                        : "null");
}

void set_zoom_op(const ShellCall& c) {
  c.app.shell.set_zoom(c.target(), positive_number_arg(c.args, "value"));
  c.reply->resolve("null");
}

// ---- the application, the system ----

void app_version(const ShellCall& c) { c.reply->resolve(dump(c.app.config.version)); }
void app_name(const ShellCall& c) { c.reply->resolve(dump(c.app.config.product_name)); }
void app_identifier(const ShellCall& c) { c.reply->resolve(dump(c.app.config.identifier)); }

void open_url_op(const ShellCall& c) {
  std::string url = text_arg(c.args, "url");
  // Seam: the backup folder joins the allowed folders once backups exist.
  if (!platform::opener_allows(url)) throw Error(fmt::format("不打开这个地址:{}", url));
  // Must stay after the opener_allows check, so that a refused address never reaches the system.
  // The two failures have different texts, which lets the page tell a refused address from one
  // that did not open.
  if (!c.app.shell.open_uri(url)) throw Error(fmt::format("打不开 {}", url));
  c.reply->resolve("null");
}

void read_clipboard_text_op(const ShellCall& c) { read_clipboard_text(c.app.shell, c.reply); }
// {"format": "png"} asks for the owner's PNG file where it offers one.
void read_clipboard_image_op(const ShellCall& c) {
  const auto format = c.args.find("format");
  // The type is tested before get, which would throw a nlohmann exception on a non-string. Other
  // values, such as "PNG" or 1, fall back to Rgba without an error.
  const bool png = format != c.args.end() && format->is_string() && format->get<std::string>() == "png";
  // Passes the calling window's label rather than target(), so a `label` argument has no effect
  // here.
  c.app.clipboard_pictures->read(c.call.label, png ? PictureForm::PngWhenOffered : PictureForm::Rgba, c.reply);
}
void write_clipboard_image_op(const ShellCall& c) {
  write_clipboard_image(c.app.shell, int_arg(c.args, "width"), int_arg(c.args, "height"), text_arg(c.args, "rgba"));
  c.reply->resolve("null");
}

// Four table names share this runner; the operation is told apart by the name inside c.call.
void run_updater(const ShellCall& c) { run_updater_operation(c.app, c.call, c.reply); }

void exit_process(const ShellCall& c) {
  // Answered before quit is asked for, while the shell is still there to carry the reply.
  c.reply->resolve("null");
  // A missing or non-integer code means 0, so {"code": "3"} exits with 0. contains has to come
  // first, because operator[] on a const json must not be used with an absent key.
  c.app.shell.quit(c.args.contains("code") && c.args["code"].is_number_integer() ? c.args["code"].get<int>() : 0);
}

const std::map<std::string_view, ShellRunner>& shell_operation_table() {
  // Built on the first call and shared by dispatch and shell_operations_not_built. The keys are
  // views, so they must point at text that lives as long as the table, as string literals do.
  static const std::map<std::string_view, ShellRunner> table = {
      {"plugin:app|version", app_version},
      {"plugin:app|name", app_name},
      {"plugin:app|identifier", app_identifier},
      {"plugin:event|listen", resolve_null},  // listeners live in the page; every event reaches every page
      {"plugin:event|unlisten", resolve_null},
      {"plugin:event|emit", emit_to_every_window},
      {"plugin:event|emit_to", emit_to_one_window},
      {"plugin:window|show", show_target},
      {"plugin:window|hide", act_on_window<&Shell::hide>},
      {"plugin:window|set_focus", act_on_window<&Shell::focus>},
      {"plugin:window|minimize", act_on_window<&Shell::minimize>},
      {"plugin:window|toggle_maximize", act_on_window<&Shell::toggle_maximize>},
      {"plugin:window|center", act_on_window<&Shell::center>},
      {"plugin:window|start_dragging", act_on_window<&Shell::start_dragging>},
      {"plugin:window|set_size", set_size_op},
      {"plugin:window|set_position", set_position_op},
      {"plugin:window|is_maximized", ask_window<&Shell::is_maximized>},
      {"plugin:window|is_minimized", ask_window<&Shell::is_minimized>},
      {"plugin:window|is_visible", ask_window<&Shell::is_visible>},
      {"plugin:window|inner_size", inner_size},
      {"plugin:window|outer_position", outer_position},
      {"plugin:window|current_monitor", current_monitor},
      {"plugin:webview|set_webview_zoom", set_zoom_op},
      {"plugin:opener|open_url", open_url_op},
      {"plugin:clipboard|read_text", read_clipboard_text_op},
      {"plugin:clipboard|read_image", read_clipboard_image_op},
      {"plugin:clipboard|write_image", write_clipboard_image_op},
      {"plugin:updater|check", run_updater},
      {"plugin:updater|download", run_updater},
      {"plugin:updater|install", run_updater},
      {"plugin:updater|download_and_install", run_updater},
      {"plugin:process|exit", exit_process},
  };
  return table;
}

}  // namespace

void run_shell_operation(App& app, const platform::PageCall& call, const platform::PageReplyRef& reply) {
  // Checked before the lookup, so a forbidden name is answered "not allowed" whether or not an
  // entry exists. The permission is that of the calling window, not of the window named by
  // `label`.
  if (!shell_operation_allowed(app.config, call.label, call.name)) {
    reply->reject(fmt::format("{} not allowed", call.name));
    return;
  }
  const auto& table = shell_operation_table();
  auto entry = table.find(call.name);
  if (entry == table.end()) {
    reply->reject(fmt::format("{} is not available yet", call.name));
    return;
  }
  // With exceptions off, malformed text gives a discarded value. That is not an object, so the
  // next line turns it into {}, as it does for an array or a number.
  json args = json::parse(call.args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  try {
    entry->second(ShellCall{app, call, args, reply});
  } catch (const Error& e) {
    // Relies on runners throwing before they answer; one that threw after resolving would answer
    // the same call twice.
    reply->reject(e.what());
  }
}

std::vector<std::string> shell_operations_not_built(const GeneratedContext& config) {
  std::vector<std::string> names;
  for (const std::string& name : config.permissions) {
    // Asks the same table that dispatch uses, so a name leaves this list as soon as its entry is
    // added.
    if (!shell_operation_table().contains(name)) names.push_back(name);
  }
  return names;
}

}  // namespace qv::app
