// Program cores (qv_app_node) in the namespaces of a test lab, driven line by line, and the waits
// the namespace tests share.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/netns_fixture.h"

namespace qv::test::netns {

using json = nlohmann::json;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

inline json ask(NetnsProcess& process, const json& command) { return process.ask(command, std::chrono::seconds(120)); }

// A program core in a device namespace. `env` ("NAME=value" items) is set for it alone.
class Device {
 public:
  Device(NetnsLab& lab, char ns, std::vector<std::string> args, std::vector<std::string> env = {}) : name_(1, ns) {
    std::vector<std::string> argv;
    if (!env.empty()) {
      argv.push_back("env");
      argv.insert(argv.end(), env.begin(), env.end());
    }
    argv.push_back(QV_APP_NODE_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = lab.spawn(ns, argv);
    std::optional<std::string> ready = process_ ? process_->read_line(std::chrono::seconds(30)) : std::nullopt;
    ready_ = ready && json::parse(*ready, nullptr, false).value("ready", false) == true;
  }
  bool ready() const { return ready_; }

  // The command's answer text; a refusal fails the test.
  std::string ok(const std::string& name, const json& args) {
    json answer = ask(*process_, {{"cmd", "call"}, {"name", name}, {"args", args}});
    EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << name_ << " " << name << ": " << answer.dump();
    return answer.is_object() ? answer.value("text", "") : "";
  }
  void capture(const std::string& space, const std::string& content) {
    ok("capture_note", {{"spaceId", space}, {"content", content}});
  }
  json status(const std::string& space) { return ask(*process_, {{"cmd", "status"}, {"space", space}}); }
  std::string state(const std::string& space) {
    json s = status(space);
    return s.is_object() ? s.value("state", "") : "";
  }
  uint64_t lan_peers(const std::string& space) {
    json s = status(space);
    return s.is_object() ? s.value("lan_peers", uint64_t{0}) : 0;
  }
  Strings contents(const std::string& space) {
    json c = ask(*process_, {{"cmd", "contents"}, {"space", space}});
    return c.is_object() && c.contains("contents") ? c["contents"].get<Strings>() : Strings{};
  }
  std::string device_id(const std::string& space) {
    return ask(*process_, {{"cmd", "device"}, {"space", space}}).value("device", "");
  }
  // How many inbound connections of `device` this process refused after their Intro matched.
  uint64_t refused_inbound(const std::string& device) {
    json t = ask(*process_, {{"cmd", "lan"}});
    return t.is_object() && t["refused_inbound"].contains(device) ? t["refused_inbound"][device].get<uint64_t>() : 0;
  }

 private:
  std::string name_;
  std::shared_ptr<NetnsProcess> process_;
  bool ready_ = false;
};

// `first` creates the account on its main space at `server`, `second` pairs its main space in by
// the code `first` shows; both are online then.
inline ::testing::AssertionResult create_and_pair(Device& first, Device& second, const std::string& server,
                                                  std::chrono::milliseconds within) {
  const json recovery = json::parse(first.ok("sync_create_account", {{"spaceId", "main"}, {"serverUrl", server}}),
                                    nullptr, false);
  if (!recovery.is_string() || recovery.get<std::string>().size() != 64)
    return ::testing::AssertionFailure() << "no recovery code: " << recovery.dump();
  if (!lab_eventually([&] { return first.state("main") == "online"; }, within))
    return ::testing::AssertionFailure() << "the first device is not online: " << first.status("main").dump();
  const json code = json::parse(first.ok("sync_pair_start", {{"spaceId", "main"}}), nullptr, false);
  if (!code.is_string()) return ::testing::AssertionFailure() << "no pairing code: " << code.dump();
  const std::string joined =
      second.ok("sync_pair_join", {{"spaceId", "main"}, {"serverUrl", server}, {"code", code.get<std::string>()}});
  if (joined != "null") return ::testing::AssertionFailure() << "the pairing answered " << joined;
  if (!lab_eventually([&] { return second.state("main") == "online"; }, within))
    return ::testing::AssertionFailure() << "the second device is not online: " << second.status("main").dump();
  return ::testing::AssertionSuccess();
}

}  // namespace qv::test::netns
