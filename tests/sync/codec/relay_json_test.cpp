/*
 * Checks the JSON side of the relay messages: reading a device action out of tool arguments, and
 * writing a roster as JSON. Action cases are reduced to one string, either the name of the parsed
 * action or the error text, so that one table covers both outcomes. Roster cases compare the
 * direct text writer with the JSON value builder, which agree on content but not on member order.
 */
#include "sync/codec/relay_json.h"
#include "sync/codec/relay_msg.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/util/json.h"
#include "util/errors.h"

namespace qv::sync::transport {
namespace {

using Json = nlohmann::json;

// Puts the given JSON under "action" beside two unrelated members. The parsed enum value indexes
// kDeviceActionNames, so that array must stay in enum order for the names to come out right.
std::string action_outcome(const char* action_json) {
  Json args = Json::parse(R"({"spaceId":"s","deviceId":"d"})");
  args["action"] = Json::parse(action_json);
  try {
    return std::string(kDeviceActionNames[static_cast<size_t>(device_action_from_json(args, "action", "sync_device_admin"))]);
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(DeviceActionFromJson, AcceptsTheNameAsStringOrUnitObjectOnly) {
  const std::string invalid = "sync_device_admin: 参数 action 无效:";
  const std::string unknown = ", expected one of `Remove`, `GrantAdmin`, `RevokeAdmin`";
  // An object stands for an action only with exactly one member whose value is null. True, {} as
  // the value, a second member and an empty object are each refused. Names match exactly,
  // including case and spacing.
  const std::pair<const char*, std::string> cases[] = {
      {R"("Remove")", "Remove"},
      {R"("GrantAdmin")", "GrantAdmin"},
      {R"({"GrantAdmin": null})", "GrantAdmin"},
      {R"("RevokeAdmin")", "RevokeAdmin"},
      {R"("grantadmin")", invalid + "unknown variant \"grantadmin\"" + unknown},
      {R"("Grant Admin")", invalid + "unknown variant \"Grant Admin\"" + unknown},
      {R"("")", invalid + "unknown variant \"\"" + unknown},
      {R"({"Remove": true})", invalid + "invalid type: boolean `true`, expected unit variant"},
      {R"({"Remove": {}})", invalid + "invalid type: map, expected unit variant"},
      {R"({"Remove": null, "GrantAdmin": null})", invalid + "invalid type: map, expected enum DeviceAction"},
      {R"({})", invalid + "invalid type: map, expected enum DeviceAction"},
      {R"(["Remove"])", invalid + "invalid type: sequence, expected enum DeviceAction"},
      {R"(0)", invalid + "invalid type: integer `0`, expected enum DeviceAction"},
      {R"(null)", invalid + "invalid type: null, expected enum DeviceAction"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(action_outcome(json), want) << json;
  // A missing member has its own message, while a member that is present but null gets the
  // invalid-type text in the table above.
  EXPECT_EQ(test::error_text([] { device_action_from_json(Json::object(), "action", "sync_device_admin"); }),
            "sync_device_admin: 缺少参数 action");
}

TEST(RosterJson, MemberOrderAsTextAndAsValue) {
  // The quote inside the first device name makes both writers prove their escaping.
  const std::vector<RosterEntry> roster = {{"A\"1", true}, {"B", false}};
  std::string text;
  write_roster_json(roster, text);
  EXPECT_EQ(text, R"([{"device":"A\"1","admin":true},{"device":"B","admin":false}])");
  // nlohmann::json keeps object members sorted by key, so admin comes before device here, while
  // the direct writer puts device first.
  EXPECT_EQ(json::compact_text(roster_json_value(roster)),
            R"([{"admin":true,"device":"A\"1"},{"admin":false,"device":"B"}])");

  // No roster and a roster without devices stay distinct: null against [].
  std::string none, empty;
  write_roster_json(std::nullopt, none);
  write_roster_json(std::vector<RosterEntry>{}, empty);
  EXPECT_EQ(none, "null");
  EXPECT_EQ(empty, "[]");
  EXPECT_TRUE(roster_json_value(std::nullopt).is_null());
  EXPECT_EQ(json::compact_text(roster_json_value(std::vector<RosterEntry>{})), "[]");
}

}  // namespace
}  // namespace qv::sync::transport
