/*
 * Checks how typed command parameters are read from a call's arguments and what text a refusal
 * carries. Small commands, built from a lambda and its parameter descriptors with sync_frame,
 * answer with the value they read, so the answer's text shows the parsed result. The harness calls
 * a command by name with raw argument text or a bytes payload, and refused calls are compared with
 * a text put together by one shared helper. Each test builds its own harness over a new table.
 */
#include "commands/args.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace qv::commands {
namespace {

using test::CommandHarness;

// One command per argument type, each answering what it read.
std::vector<CommandEntry> reader_table() {
  // Turns the pair into a two-element JSON array, or null when there is none, so that
  // {"v":["t","id"]} is answered as ["t","id"].
  auto opt_pair = [](const std::optional<std::pair<std::string, std::string>>& p) {
    return p ? Json::array({p->first, p->second}) : Json(nullptr);
  };
  // The single-parameter commands all read the key "v", which lets one case table serve them all.
  // The create_task lambda ignores its values and returns true, because only the order of its
  // refusals is under test.
  return {
      {"text", CommandKind::Sync, false, sync_frame([](const std::string& v) { return v; }, Text{"v"}), nullptr},
      {"opt_text", CommandKind::Sync, false, sync_frame([](std::optional<std::string> v) { return v; }, OptText{"v"}),
       nullptr},
      {"opt_int", CommandKind::Sync, false, sync_frame([](std::optional<int64_t> v) { return v; }, OptInt{"v"}),
       nullptr},
      {"list", CommandKind::Sync, false, sync_frame([](std::vector<std::string> v) { return v; }, TextList{"v"}),
       nullptr},
      {"pair", CommandKind::Sync, false, sync_frame(opt_pair, OptTextPair{"v"}), nullptr},
      {"flag", CommandKind::Sync, false, sync_frame([](bool v) { return v; }, Flag{"v"}), nullptr},
      {"action", CommandKind::Sync, false,
       sync_frame([](sync::DeviceAction a) { return static_cast<int64_t>(a); }, Action{"v"}), nullptr},
      // The parameter row of task creation: the first bad parameter is the one refused.
      {"create_task", CommandKind::Sync, false,
       sync_frame([](const std::string&, const std::string&, std::optional<std::string>, std::optional<int64_t>,
                     std::optional<std::string>, app::AppSpaces&) { return true; },
                  Text{"spaceId"}, Text{"title"}, OptText{"dueOn"}, OptInt{"priority"}, OptText{"topicId"},
                  SpacesParam{}),
       nullptr},
      {"no_args", CommandKind::Sync, false, sync_frame([] { return true; }), nullptr},
  };
}

// Only the detail differs between refusals: refusal("flag", "v", "X") gives "invalid args `v` for
// command `flag`: X".
std::string refusal(const std::string& command, const std::string& key, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

// Optional readers answer null for both an absent key and an explicit null. Required ones refuse
// both, with different details: a missing key for the first, a wrong type for the second.
TEST(ArgsTest, EachTypeAbsentNullRightAndWrong) {
  CommandHarness h(reader_table());
  // This is only the tail of the detail. The full text names the command first, so a row prepends
  // it: "command text missing required key v".
  const std::string missing = "missing required key v";
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string text;  // answer, or the detail of the refusal
  };
  // Rows worth keeping when readers change: keys are case-sensitive ("V" is not "v"), an array in
  // place of the argument object counts as a missing key, and extra keys are ignored. Whole floats
  // are still refused as integers, with 1e0 reported as `1.0`. The largest int64 passes, while one
  // more is an "invalid value" and not an "invalid type". Action answers are the enum's numeric
  // values.
  const std::vector<Case> cases = {
      {"text", R"({})", false, "command text " + missing},
      {"text", R"({"v":null})", false, "invalid type: null, expected a string"},
      {"text", R"({"v":""})", true, R"("")"},
      {"text", R"({"v":" a "})", true, R"(" a ")"},
      {"text", R"({"v":2})", false, "invalid type: integer `2`, expected a string"},
      {"text", R"({"V":"a"})", false, "command text " + missing},
      {"text", R"(["a"])", false, "command text " + missing},
      {"text", R"({"v":"a","spaceId":"main"})", true, R"("a")"},
      {"opt_text", R"({})", true, "null"},
      {"opt_text", R"({"v":null})", true, "null"},
      {"opt_text", R"({"v":"x"})", true, R"("x")"},
      {"opt_text", R"({"v":true})", false, "invalid type: boolean `true`, expected a string"},
      {"opt_int", R"({})", true, "null"},
      {"opt_int", R"({"v":null})", true, "null"},
      {"opt_int", R"({"v":2})", true, "2"},
      {"opt_int", R"({"v":2.0})", false, "invalid type: floating point `2.0`, expected i64"},
      {"opt_int", R"({"v":1e0})", false, "invalid type: floating point `1.0`, expected i64"},
      {"opt_int", R"({"v":"2"})", false, "invalid type: string \"2\", expected i64"},
      {"opt_int", R"({"v":9223372036854775807})", true, "9223372036854775807"},
      {"opt_int", R"({"v":9223372036854775808})", false, "invalid value: integer `9223372036854775808`, expected i64"},
      {"opt_int", R"({"v":-9223372036854775808})", true, "-9223372036854775808"},
      {"opt_int", R"({"v":[2]})", false, "invalid type: sequence, expected i64"},
      {"list", R"({})", false, "command list " + missing},
      {"list", R"({"v":null})", false, "invalid type: null, expected a sequence"},
      {"list", R"({"v":[]})", true, "[]"},
      {"list", R"({"v":["a","b"]})", true, R"(["a","b"])"},
      {"list", R"({"v":["a",1]})", false, "invalid type: integer `1`, expected a string"},
      {"list", R"({"v":{"a":1}})", false, "invalid type: map, expected a sequence"},
      {"pair", R"({})", true, "null"},
      {"pair", R"({"v":null})", true, "null"},
      {"pair", R"({"v":["t","id"]})", true, R"(["t","id"])"},
      {"pair", R"({"v":["t"]})", false, "invalid length 1, expected a tuple of size 2"},
      {"pair", R"({"v":["t","id","x"]})", false, "invalid length 3, expected a tuple of size 2"},
      {"pair", R"({"v":["t",2]})", false, "invalid type: integer `2`, expected a string"},
      {"pair", R"({"v":"t"})", false, "invalid type: string \"t\", expected a tuple of size 2"},
      {"flag", R"({})", false, "command flag " + missing},
      {"flag", R"({"v":null})", false, "invalid type: null, expected a boolean"},
      {"flag", R"({"v":false})", true, "false"},
      {"flag", R"({"v":0})", false, "invalid type: integer `0`, expected a boolean"},
      {"action", R"({})", false, "command action " + missing},
      {"action", R"({"v":"GrantAdmin"})", true, "1"},
      {"action", R"({"v":"RevokeAdmin"})", true, "2"},
      {"action", R"({"v":"remove"})", false,
       "unknown variant `remove`, expected one of `Remove`, `GrantAdmin`, `RevokeAdmin`"},
      {"action", R"({"v":null})", false, "invalid type: null, expected variant identifier"},
  };
  for (const Case& c : cases) {
    // The rows share one loop body, so a failure is identified by its command and arguments.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto out = h.call(c.command, c.args);
    // An unknown command name in a row stops the test here, before its text is compared.
    ASSERT_TRUE(out.handled);
    EXPECT_EQ(out.ok, c.ok);
    // On success the text is the whole JSON answer, quotes included. Otherwise the row holds only
    // the detail and the helper adds the prefix.
    EXPECT_EQ(out.text, c.ok ? c.text : refusal(c.command, "v", c.text));
  }
}

// Parameters are checked in the order of the descriptors given to sync_frame, and only the first
// failure is reported.
TEST(ArgsTest, TheFirstBadParameterWins) {
  CommandHarness h(reader_table());
  EXPECT_EQ(h.call("create_task", "{}").text,
            refusal("create_task", "spaceId", "command create_task missing required key spaceId"));
  // The priority "2" is wrong as well, but title comes earlier in the row and is absent, so title
  // is named.
  EXPECT_EQ(h.call("create_task", R"({"spaceId":"main","priority":"2"})").text,
            refusal("create_task", "title", "command create_task missing required key title"));
  // Both dueOn and priority have a wrong type here; dueOn stands first.
  EXPECT_EQ(h.call("create_task", R"({"spaceId":"main","title":"t","dueOn":1,"priority":2.5})").text,
            refusal("create_task", "dueOn", "invalid type: integer `1`, expected a string"));
  // Every argument right: then the state, which this handle has not registered.
  EXPECT_EQ(h.call("create_task", R"({"spaceId":"main","title":"t","priority":null})").text,
            "state `spaces` is not registered for command `create_task`");
}

// A bytes payload has no keys to look up. Even the optional readers refuse it and do not treat the
// key as absent.
TEST(ArgsTest, ARawBytesPayloadRefusesEveryKeyedArgument) {
  CommandHarness h(reader_table());
  for (const char* command : {"text", "opt_text", "opt_int", "pair"}) {
    auto out = h.call_payload(command, RawBytes{{1, 2, 3}});
    EXPECT_EQ(out.text, refusal(command, "v",
                                std::string("command ") + command +
                                    " expected a value for key v but the IPC call used a bytes payload"));
  }
  // Without parameters the payload is not examined, so neither bytes nor text that is not JSON
  // leads to a refusal.
  EXPECT_EQ(h.call_payload("no_args", RawBytes{{1}}).text, "true");
  EXPECT_EQ(h.call("no_args", "not json").text, "true");
}

}  // namespace
}  // namespace qv::commands
