// A dispatcher over a real application handle on the recording shell, and a reply that records
// every answer, for the command tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/config.h"
#include "app/hotkeys.h"
#include "base/rt/runtime.h"
#include "commands/dispatcher.h"
#include "platform/fake_shell.h"
#include "platform/hotkeys.h"
#include "util/temp_dir.h"

namespace qv::commands::test {

// Records every resolve and reject, so a test sees a second answer as well as a missing one.
class RecordingReply : public platform::PageReply {
 public:
  struct Entry {
    bool ok;
    std::string text;  // the JSON text, or the refusal
  };
  void resolve(std::string value_json) override { add({true, std::move(value_json)}); }
  void reject(std::string text) override { add({false, std::move(text)}); }
  bool sends_ascii() const override { return ascii; }
  bool ascii = false;  // as the desktop shell's reply, which sends its answers in ASCII

  std::vector<Entry> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // Waits until at least one answer has arrived; false on timeout.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return !answers_.empty(); });
  }

 private:
  void add(Entry entry) {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> answers_;
};

class NoShellEvents : public platform::ShellHandler {
 public:
  void on_page_call(platform::PageCall, platform::PageReplyRef) override {}
  void on_window_event(const std::string&, platform::WindowEvent) override {}
  void on_page_loaded(const std::string&) override {}
};

// What one call came to: whether the dispatcher handled it, and its one answer.
struct Outcome {
  bool handled = false;
  bool ok = false;
  std::string text;
};

class CommandHarness {
 public:
  explicit CommandHarness(std::vector<CommandEntry> table = {})
      : hotkeys(shell, registrar, app.hotkey_conflicts, dir.file(".hotkeys.json")),
        dispatcher(app, &hotkeys, std::move(table)) {
    shell.create_windows(config.windows, shell_events);
  }

  // One call with a JSON payload text; expects exactly one answer when handled, none otherwise.
  Outcome call(const std::string& name, const std::string& args_json = "{}") {
    return finish(dispatcher.invoke(platform::PageCall{"notebook", name, args_json}, reply()), last_);
  }
  Outcome call_payload(const std::string& name, Payload payload) {
    return finish(dispatcher.dispatch(Call{name, "notebook", std::move(payload)}, reply()), last_);
  }

  // The same through a reply that sends its answers in ASCII.
  Outcome call_sending_ascii(const std::string& name, const std::string& args_json) {
    reply()->ascii = true;
    return finish(dispatcher.invoke(platform::PageCall{"notebook", name, args_json}, last_), last_);
  }

  std::shared_ptr<RecordingReply> reply() { return last_ = std::make_shared<RecordingReply>(); }

  static Outcome finish(bool handled, const std::shared_ptr<RecordingReply>& reply) {
    Outcome out{handled};
    if (handled) reply->wait();
    auto answers = reply->answers();
    EXPECT_EQ(answers.size(), handled ? 1u : 0u) << "answers of one call";
    if (!answers.empty()) {
      out.ok = answers[0].ok;
      out.text = answers[0].text;
    }
    return out;
  }

  qv::test::TempDir dir;
  platform::FakeShell shell;
  NoShellEvents shell_events;
  app::GeneratedContext config = app::build_generated_context();
  rt::Runtime runtime{2, 1};
  app::App app{shell, config, runtime, {"quorvel"}};
  platform::FakeHotkeyRegistrar registrar;
  app::Hotkeys hotkeys;
  Dispatcher dispatcher;

 private:
  std::shared_ptr<RecordingReply> last_;
};

}  // namespace qv::commands::test
