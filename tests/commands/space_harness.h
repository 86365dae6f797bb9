// The program's command table over a real application handle with a running space "main" (a real
// SQLite file), for the tests of the notebook command groups. Spaces are started vetoed: no sync
// task touches them while a case runs.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/db.h"
#include "commands/table.h"
#include "harness.h"

namespace qv::commands::test {

class SpaceCommandTest : public ::testing::Test {
 protected:
  SpaceCommandTest() : h(command_table()) {
    auto sup = sync::supervisor::Supervisor::create(
        h.runtime, 16, nullptr,
        [](sync::supervisor::SyncTaskInputs) -> rt::Awaitable<std::optional<std::string>> { co_return std::nullopt; });
    h.app.spaces = std::make_shared<app::AppSpaces>(sup, h.dir.file(".boot"), std::nullopt);
    h.app.fg.emplace();
    main = start("main");
  }

  sync::supervisor::RuntimeRef start(const std::string& id) {
    Conn conn = db::open(h.dir.file(id + ".sqlite3"));
    clock::Clock clock = clock::Clock::load(conn);
    auto [events, receiver] = rt::unbounded_channel<sync::SyncEvent>();
    return sup().activate(sync::supervisor::RuntimeSpec{.id = id,
                                                        .db_path = h.dir.file(id + ".sqlite3"),
                                                        .boot_dir = h.dir.file(".boot"),
                                                        .veto = "off for the test",
                                                        .events = events},
                          std::move(conn), std::move(clock));
  }

  sync::supervisor::Supervisor& sup() { return *h.app.spaces->sup; }

  Outcome call(const std::string& name, const nlohmann::json& args) { return h.call(name, args.dump()); }
  // The answer's JSON text of a call that must succeed.
  std::string ok(const std::string& name, const nlohmann::json& args) {
    Outcome out = call(name, args);
    EXPECT_TRUE(out.ok) << name << ": " << out.text;
    return out.text;
  }
  // The refusal text of a call that must be refused.
  std::string refused(const std::string& name, const nlohmann::json& args) {
    Outcome out = call(name, args);
    EXPECT_FALSE(out.ok) << name << " answered " << out.text;
    return out.text;
  }
  nlohmann::json ok_json(const std::string& name, const nlohmann::json& args) {
    return nlohmann::json::parse(ok(name, args));
  }

  CommandHarness h;
  sync::supervisor::RuntimeRef main;
};

}  // namespace qv::commands::test
