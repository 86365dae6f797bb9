#include "app/bridge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/clipboard.h"
#include "app/panic_dialog.h"
#include "app/updater.h"
#include "app/windows.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/page_policy.h"

namespace qv::app {

namespace {

using nlohmann::json;

std::string text_arg(const json& args, const char* name) {
  auto found = args.find(name);
  if (found == args.end() || !found->is_string()) throw Error(fmt::format("invalid args `{}`: 需要文本", name));
  return found->get<std::string>();
}

int int_arg(const json& args, const char* name) {
  auto found = args.find(name);
  if (found == args.end() || !found->is_number_integer()) throw Error(fmt::format("invalid args `{}`: 需要整数", name));
  return found->get<int>();
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The window an operation acts on: the `label` argument when given, else the calling window.
std::string target_label(const App& app, const platform::PageCall& call, const json& args) {
  std::string label = call.label;
  if (auto found = args.find("label"); found != args.end() && found->is_string()) label = found->get<std::string>();
  if (!app.shell.has_window(label)) throw Error(fmt::format("window '{}' not found", label));
  return label;
}

}  // namespace

CommandThread::CommandThread() : thread_([this] { loop(); }) {}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CommandThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void CommandThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      run_catching_panic(job);
    } catch (const std::exception& e) {
      log_warn(fmt::format("命令线程:未处理的异常:{}", e.what()));
    } catch (...) {
      report_panic_without_text();
    }
    lock.lock();
  }
}

Bridge::Bridge(App& app, std::shared_ptr<CommandHandler> handler) : app_(app), handler_(std::move(handler)) {}

void Bridge::on_page_call(platform::PageCall call, platform::PageReplyRef reply) {
  if (call.name.starts_with("plugin:")) {
    run_shell_operation(call, reply);
    return;
  }
  commands_.post([handler = handler_, call = std::move(call), reply = std::move(reply)] {
    // A list read for a page that has gone is not read at all: a reload must not wait behind the
    // long lists its old page asked for. Writes run whatever became of their page.
    if (call.name.starts_with("list_") && reply->page_gone()) {
      reply->reject(platform::kPageGoneText);
      return;
    }
    if (!handler->invoke(call, reply)) reply->reject(fmt::format("Command {} not found", call.name));
  });
}

void Bridge::emit_all(const std::string& event, const std::string& payload_json) {
  for (const platform::WindowSpec& window : app_.config.windows) app_.shell.emit(window.label, event, payload_json);
}

void Bridge::run_shell_operation(const platform::PageCall& call, const platform::PageReplyRef& reply) {
  const std::string& op = call.name;
  if (!shell_operation_allowed(app_.config, call.label, op)) {
    reply->reject(fmt::format("{} not allowed", op));
    return;
  }
  json args = json::parse(call.args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  platform::Shell& shell = app_.shell;
  try {
    if (op == "plugin:event|emit" || op == "plugin:event|emit_to") {
      std::string event = text_arg(args, "event");
      std::string payload = dump(args.value("payload", json()));
      if (op == "plugin:event|emit") {
        emit_all(event, payload);
      } else {
        shell.emit(target_label(app_, call, args), event, payload);
      }
      reply->resolve("null");
    } else if (op == "plugin:event|listen" || op == "plugin:event|unlisten") {
      reply->resolve("null");  // listeners live in the page; every event reaches every page
    } else if (op == "plugin:window|show") {
      show_window(app_, target_label(app_, call, args));
      reply->resolve("null");
    } else if (op == "plugin:window|hide") {
      shell.hide(target_label(app_, call, args));
      reply->resolve("null");
    } else if (op == "plugin:window|set_focus") {
      shell.focus(target_label(app_, call, args));
      reply->resolve("null");
    } else if (op == "plugin:window|minimize") {
      shell.minimize(target_label(app_, call, args));
      reply->resolve("null");
    } else if (op == "plugin:window|toggle_maximize") {
      shell.toggle_maximize(target_label(app_, call, args));
      reply->resolve("null");
    } else if (op == "plugin:window|center") {
      shell.center(target_label(app_, call, args));
      reply->resolve("null");
    } else if (op == "plugin:window|start_dragging") {
      shell.start_dragging(target_label(app_, call, args));
      reply->resolve("null");
    } else if (op == "plugin:window|set_size") {
      shell.set_size(target_label(app_, call, args), int_arg(args, "width"), int_arg(args, "height"));
      reply->resolve("null");
    } else if (op == "plugin:window|set_position") {
      shell.set_position(target_label(app_, call, args), int_arg(args, "x"), int_arg(args, "y"));
      reply->resolve("null");
    } else if (op == "plugin:window|is_maximized") {
      reply->resolve(shell.is_maximized(target_label(app_, call, args)) ? "true" : "false");
    } else if (op == "plugin:window|is_minimized") {
      reply->resolve(shell.is_minimized(target_label(app_, call, args)) ? "true" : "false");
    } else if (op == "plugin:window|is_visible") {
      reply->resolve(shell.is_visible(target_label(app_, call, args)) ? "true" : "false");
    } else if (op == "plugin:window|inner_size" || op == "plugin:window|outer_position") {
      auto g = shell.geometry(target_label(app_, call, args));
      if (!g) throw Error("window geometry unavailable");
      reply->resolve(op.ends_with("size") ? dump({{"width", g->rect.width}, {"height", g->rect.height}})
                                          : dump({{"x", g->rect.x}, {"y", g->rect.y}}));
    } else if (op == "plugin:window|current_monitor") {
      auto area = shell.monitor_work_area(target_label(app_, call, args));
      reply->resolve(area ? dump({{"work_area",
                                   {{"x", area->x}, {"y", area->y}, {"width", area->width}, {"height", area->height}}}})
                          : "null");
    } else if (op == "plugin:opener|open_url") {
      std::string url = text_arg(args, "url");
      // Seam: the backup folder joins the allowed folders once backups exist.
      if (!platform::opener_allows(url)) throw Error(fmt::format("不打开这个地址:{}", url));
      if (!shell.open_uri(url)) throw Error(fmt::format("打不开 {}", url));
      reply->resolve("null");
    } else if (op == "plugin:app|version") {
      reply->resolve(dump(app_.config.version));
    } else if (op == "plugin:app|name") {
      reply->resolve(dump(app_.config.product_name));
    } else if (op == "plugin:app|identifier") {
      reply->resolve(dump(app_.config.identifier));
    } else if (op == "plugin:clipboard|read_text") {
      read_clipboard_text(shell, reply);
    } else if (op == "plugin:clipboard|read_image") {
      read_clipboard_image(shell, reply);
    } else if (op == "plugin:clipboard|write_image") {
      write_clipboard_image(shell, int_arg(args, "width"), int_arg(args, "height"), text_arg(args, "rgba"));
      reply->resolve("null");
    } else if (op.starts_with("plugin:updater|")) {
      run_updater_operation(app_, call, reply);
    } else if (op == "plugin:process|exit") {
      reply->resolve("null");
      shell.quit(args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0);
    } else {
      // Allowed by the table; its subsystem (deep links, zoom) comes later.
      reply->reject(fmt::format("{} is not available yet", op));
    }
  } catch (const Error& e) {
    reply->reject(e.what());
  }
}

}  // namespace qv::app
