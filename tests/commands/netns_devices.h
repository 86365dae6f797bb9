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

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

inline long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One line in, one JSON line out; null when the process said nothing in time.
inline json ask(NetnsProcess& process, const json& command,
                std::chrono::milliseconds within = std::chrono::seconds(120)) {
  if (!process.write_line(command.dump())) return nullptr;
  std::optional<std::string> line = process.read_line(within);
  if (!line) return nullptr;
  return json::parse(*line, nullptr, false);
}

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

}  // namespace qv::test::netns
