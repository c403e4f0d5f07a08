// Risk profiles: the reading of a profile out of config.toml's text, the rewrite of one
// table (goldens), and save and apply through the dispatcher against the stand-in.
#include "app/page_call.h"
#include "brindlex/supervision_fixture.h"
#include "risk/risk.h"

#include <gmock/gmock.h>

#include <thread>

namespace ostrel::test {
namespace {

namespace rk = risk;
namespace bx = brindlex;
using core::Json;

// Tests risk profiles first as text and then through a running gateway. On the text side
// `read_risk_profile` turns one table into a view, `apply_risk_patch` rewrites that table, and
// `verify_risk_patch` reads the result back and lists what does not hold. On the command side a
// save changes the file alone, and the gateway keeps its old level until an apply, so the
// `pending` flag is followed through save, get and apply. The command tests compare the file with
// what the text functions give, which ties the two sides together. `golden` loads an expected text
// from the folder named by `RISK_GOLDEN_DIR`.
std::string golden(const std::string& name) { return read_text(fs::path(RISK_GOLDEN_DIR) / name); }

TEST(RiskText, ProfilesAsReadFromTheText) {
  // `table` holds the lines below the header, the rest is the expected view. `missing` goes with
  // an empty level, when the table has no level at all. `unrestricted` is true when no allowed
  // tool was read and deny-all is off.
  struct Case {
    std::string table;
    std::string level;
    bool missing;
    std::string behavior;
    std::vector<std::string> allowed;
    bool unrestricted;
  };
  // The reader works on the text as written. A level in single quotes or followed by a note counts
  // as present but unknown and reads as supervised. `['a']` and `["a",]` both give no tools, so
  // the fifth case ends up unrestricted, while the sixth does not, because its `True` counts as
  // deny-all.
  const Case cases[] = {
      {"level = \"full\"\n", "full", false, "不弹审批，直接执行，不再逐条询问", {}, true},
      {"level = 'full'\n", "supervised", false, "未知档位", {}, true},
      {"level = \"full\" # note\n", "supervised", false, "未知档位", {}, true},
      {"allowed_tools = [\"a\", \"b\"]\nlevel = \"readonly\"\n",
       "readonly",
       false,
       "只能读：shell/file_write 都在执行时被拒（Command not allowed / autonomy is read-only），不弹审批",
       {"a", "b"},
       false},
      {"allowed_tools = ['a']\n", "", true, "这个机器人还没有设置权限（未设置），不是「需审批」", {}, true},
      {"allowed_tools = [\"a\",]\ndeny_all_tools = True\n",
       "",
       true,
       "这个机器人还没有设置权限（未设置），不是「需审批」",
       {},
       false},
  };
  for (const auto& c : cases) {
    // The table after it has a level of its own: a reader that ran past the end of `bot` would
    // return `full` for the two cases without one.
    auto v = rk::read_risk_profile("x = 1\n[risk_profiles.bot]\n" + c.table + "[other]\nlevel = \"full\"\n", "bot");
    EXPECT_EQ(v.level, c.level) << c.table;
    EXPECT_EQ(v.missing, c.missing) << c.table;
    EXPECT_EQ(v.level_behavior, c.behavior) << c.table;
    EXPECT_EQ(v.allowed_tools, c.allowed) << c.table;
    EXPECT_EQ(v.unrestricted, c.unrestricted) << c.table;
  }
  // Spaces inside the brackets make it another header for this reader, so the profile counts as
  // missing.
  EXPECT_TRUE(rk::read_risk_profile("[ risk_profiles.bot ]\nlevel = \"full\"\n", "bot").missing);
  // Deny-all without a list is shown as a list of 0 tools, not as unrestricted.
  EXPECT_EQ(rk::read_risk_profile("[risk_profiles.bot]\ndeny_all_tools = true\n", "bot").allowlist_label,
            "仅允许 0 个工具 + 所有 MCP 工具");
  // Too long, a space, letters outside ASCII, and empty. The limit is 64 characters, which the
  // check after the loop accepts.
  for (const std::string& alias : {std::string(65, 'a'), std::string("a b"), std::string("机器人"), std::string()}) {
    auto bad = rk::validate_agent_alias(alias);
    ASSERT_FALSE(bad) << alias;
    EXPECT_EQ(bad.error().kind, "risk-io");
  }
  EXPECT_TRUE(rk::validate_agent_alias(std::string(64, 'a')));

  // The file says supervised in all three cases: no running level means nothing can be said,
  // another level means a change is waiting, the same level means they agree.
  const std::pair<std::optional<std::string>, std::string> live[] = {
      {std::nullopt, "运行时未启动，无法判断是否有未生效的改动"},
      {"full", "有未生效的改动：保存后需要重启 AI 运行时才会生效"},
      {"supervised", "已与运行中的网关一致"},
  };
  auto view = rk::read_risk_profile("[risk_profiles.bot]\nlevel = \"supervised\"\n", "bot");
  for (const auto& [level, note] : live) EXPECT_EQ(rk::risk_live_status(view, level).note, note);
  EXPECT_TRUE(rk::risk_live_status(view, "full").pending);
  // Without a level in the file there is nothing to wait for, so `pending` stays false although
  // the gateway runs on full.
  auto none = rk::risk_live_status(rk::read_risk_profile("", "bot"), "full");
  EXPECT_FALSE(none.pending);
  EXPECT_EQ(none.file_level, "");
}

TEST(RiskText, RewritesOfOneTable) {
  // The patch is written in the order level, allowed tools, deny-all, excluded tools.
  struct Case {
    std::string before;
    std::string alias;
    rk::RiskPatch patch;
    std::string after;
  };
  // The tool name with quotes in it has to be escaped to remain one TOML string.
  const Case cases[] = {
      {golden("before.toml"), "ostrel", {"supervised", {"shell", "say \"hi\""}, false, {}}, golden("supervised.toml")},
      {golden("crlf.toml"), "ostrel", {"full", {}, true, {"canvas"}}, golden("full-new-table.toml")},
  };
  for (const auto& c : cases) {
    // The whole text is compared, so a change outside the table fails as well. The verification
    // then has to accept the same result.
    const std::string after = rk::apply_risk_patch(c.before, c.alias, c.patch);
    EXPECT_EQ(after, c.after);
    EXPECT_THAT(rk::verify_risk_patch(after, c.alias, c.patch), ::testing::IsEmpty());
  }
  // A real command list stays for a controlled level; the wildcard would not.
  const std::string listed =
      rk::apply_risk_patch("[risk_profiles.b]\nallowed_commands = [\"ls\"]\n", "b", {"readonly", {}, false, {}});
  EXPECT_THAT(listed, ::testing::HasSubstr("allowed_commands = [\"ls\"]\n"));
  // What the verification catches in a text that does not hold the patch.
  EXPECT_THAT(rk::verify_risk_patch("[risk_profiles.b]\nlevel = \"full\"\nallowed_commands = [\"*\"]\n", "b",
                                    {"supervised", {"x"}, false, {}}),
              ::testing::ElementsAre("level full != supervised", "allowed_tools", "allowed_commands 不该留着通配",
                                     "受控档位的路径应恢复出厂边界，实际 forbidden_paths=\"\" workspace_only=\"\"",
                                     "受控档位应中高风险都弹审批，实际 block_high_risk_commands=\"\" "
                                     "require_approval_for_medium_risk=\"\""));

  // Every agent starts on the full default, which tells the daemon to ask for nothing: a
  // controlled level saved over it must turn that round, and its read-back must see it.
  const std::string full_default =
      "[risk_profiles.b]\nlevel = \"full\"\nallowed_commands = [\"*\"]\nworkspace_only = false\n"
      "forbidden_paths = []\nblock_high_risk_commands = false\nrequire_approval_for_medium_risk = false\n";
  for (const std::string level : {"supervised", "readonly"}) {
    const rk::RiskPatch patch{level, {}, false, {}};
    const std::string saved = rk::apply_risk_patch(full_default, "b", patch);
    EXPECT_EQ(rk::profile_table_value(saved, "b", "require_approval_for_medium_risk"), "true") << level;
    EXPECT_EQ(rk::profile_table_value(saved, "b", "block_high_risk_commands"), "false") << level;
    EXPECT_THAT(rk::verify_risk_patch(saved, "b", patch), ::testing::IsEmpty()) << level;
    // Each pair turns one of the two switches back the wrong way, to show that the check sees
    // either one alone.
    const std::pair<std::string, std::string> stale[] = {
        {"require_approval_for_medium_risk = true", "require_approval_for_medium_risk = false"},
        {"block_high_risk_commands = false", "block_high_risk_commands = true"},
    };
    for (const auto& [from, to] : stale) {
      std::string wrong = saved;
      // If the line is not in the saved text, `find` gives `npos` and `replace` throws, so the
      // test cannot pass on an unchanged text.
      wrong.replace(wrong.find(from), from.size(), to);
      EXPECT_THAT(rk::verify_risk_patch(wrong, "b", patch),
                  ::testing::ElementsAre(::testing::StartsWith("受控档位应中高风险都弹审批")))
          << level << ": " << to;
    }
  }
  // Going back to full keeps the switches as they are: full asks for nothing whatever they
  // say, and a blocking switch would keep the agent from tickets.
  const std::string back = rk::apply_risk_patch(rk::apply_risk_patch(full_default, "b", {"supervised", {}, false, {}}),
                                                "b", {"full", {}, false, {}});
  EXPECT_EQ(rk::profile_table_value(back, "b", "block_high_risk_commands"), "false");
  EXPECT_THAT(rk::verify_risk_patch(back, "b", {"full", {}, false, {}}), ::testing::IsEmpty());
}

// A confirmed apply compares the tool lists and the deny-all switch too.
TEST(RiskText, LiveProfileAgainstTheFile) {
  // The view plays the file's side. Its level is not compared here: live answers without a level
  // bring up no difference about it.
  rk::RiskProfileView view;
  view.level = "supervised";
  view.allowed_tools = {"shell"};
  view.excluded_tools = {};
  // `differ` holds the exact messages, the file's value first and the gateway's second, and is
  // empty when both agree.
  struct Case {
    const char* name;
    const char* live;
    std::vector<std::string> differ;
  };
  // An absent deny-all reads as false and an absent exclusion list as empty, so neither is
  // reported. An absent `allowed_tools` is reported as `None` when the file has a list. A value of
  // another type is shown as it came and is not converted.
  const Case cases[] = {
      {"the same",
       R"({"level":"supervised","allowed_tools":["shell"],"deny_all_tools":false,"excluded_tools":[]})",
       {}},
      {"absent keys read as the daemon's defaults", R"({"level":"supervised","allowed_tools":["shell"]})", {}},
      {"another list",
       R"({"allowed_tools":["shell","web"],"excluded_tools":["mail"]})",
       {R"(allowed_tools 文件=["shell"] 网关=["shell","web"])", R"(excluded_tools 文件=[] 网关=["mail"])"}},
      {"deny-all on in the daemon",
       R"({"allowed_tools":["shell"],"deny_all_tools":true})",
       {"deny_all_tools 文件=false 网关=true"}},
      {"a value of another type",
       R"({"allowed_tools":"shell","deny_all_tools":"no"})",
       {R"(allowed_tools 文件=["shell"] 网关="shell")", R"(deny_all_tools 文件=false 网关="no")"}},
      {"allowed_tools missing while the file has one", R"({})", {R"(allowed_tools 文件=["shell"] 网关=None)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rk::live_profile_differences(view, Json::parse(c.live)), c.differ) << c.name;
  }
}

// Begins each test with a gateway that is running and paired. The config is written before the
// start, so file and gateway have something to agree or differ on.
class RiskCommands : public SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    write_valid_config();
    record_standin_requests(test_root() / "standin-record.jsonl");
    auto ready = bx::start_gateway(app_dir(), resource_dir());
    ASSERT_TRUE(ready && ready->paired) << captured_log().all();
  }
  static fs::path config() { return daemon_config_dir() / "config.toml"; }
  // Sends the patch as the page would, for the agent `ostrel` unless a test names another.
  static shell::Reply save(const Json& patch, const std::string& alias = "ostrel") {
    return page_call("risk_profile_save", Json{{"alias", alias}, {"patch", patch}});
  }
};

TEST_F(RiskCommands, ASaveWaitsForTheApplyAndTheApplyIsConfirmedLive) {
  const std::string before = read_text(config());
  const Json patch{
      {"level", "supervised"}, {"allowedTools", Json::array()}, {"deniedAll", false}, {"excludedTools", Json::array()}};
  auto saved = save(patch);
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value["pending"], true);
  EXPECT_EQ(saved.value["profile"]["level"], "supervised");
  // The file must be exactly what the text function makes of the old content, so the command adds
  // no change of its own.
  EXPECT_EQ(read_text(config()), rk::apply_risk_patch(before, "ostrel", {"supervised", {}, false, {}}));
  // The temporary file must be gone once the save is done.
  EXPECT_FALSE(fs::exists(daemon_config_dir() / "config.toml.risk-tmp"));
  auto got = page_call("risk_profile_get", Json{{"alias", "ostrel"}});
  // The gateway still runs on the old level: saving alone does not reach it.
  EXPECT_EQ(got.value["live"]["liveLevel"], "full");
  EXPECT_EQ(got.value["live"]["pending"], true);

  auto applied = page_call("risk_profile_apply", Json{{"alias", "ostrel"}});
  ASSERT_TRUE(applied.ok) << applied.value;
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(
      *applied.ordered_text,
      R"({"applied":true,"live":{"liveLevel":"supervised","fileLevel":"supervised","pending":false,"note":"已与运行中的网关一致"},"fieldsChecked":["level","allowed_tools","deny_all_tools","excluded_tools"]})");
  // Asked again on its own, so the result does not rest on the apply's answer alone.
  EXPECT_EQ(page_call("risk_profile_get", Json{{"alias", "ostrel"}}).value["live"]["pending"], false);
}

TEST_F(RiskCommands, RefusedSavesLeaveTheFileAsItWas) {
  // A multi-line array would be cut in half by the line rewrite: the result is not TOML.
  write_text(config(), read_text(config()) + "\n[risk_profiles.multi]\nallowed_tools = [\n  \"a\",\n]\n");
  // Read after the table above was added, since this is the text each refusal has to leave
  // untouched.
  const std::string before = read_text(config());
  struct Case {
    std::string alias;
    Json patch;
    std::string kind;
  };
  const Json ok_lists{{"allowedTools", Json::array()}, {"excludedTools", Json::array()}};
  // In order: a result that is no longer TOML, a level in the wrong case, a tool list together
  // with deny-all, and an alias with a space. The conflict has a kind of its own, the others share
  // `risk-io`.
  const Case cases[] = {
      {"multi",
       Json{{"level", "full"}, {"allowedTools", Json::array()}, {"deniedAll", false}, {"excludedTools", Json::array()}},
       "risk-io"},
      {"ostrel",
       Json{{"level", "Full"}, {"allowedTools", Json::array()}, {"deniedAll", false}, {"excludedTools", Json::array()}},
       "risk-io"},
      {"ostrel",
       Json{{"level", "full"}, {"allowedTools", {"shell"}}, {"deniedAll", true}, {"excludedTools", Json::array()}},
       "risk-deny-all-conflict"},
      {"bad alias",
       Json{{"level", "full"}, {"allowedTools", Json::array()}, {"deniedAll", false}, {"excludedTools", Json::array()}},
       "risk-io"},
  };
  for (const auto& c : cases) {
    auto reply = save(c.patch, c.alias);
    ASSERT_FALSE(reply.ok) << c.alias;
    EXPECT_EQ(reply.value["kind"], c.kind) << reply.value;
    EXPECT_EQ(read_text(config()), before) << c.alias;
  }
  // A patch without one of its fields is refused, not completed with an empty list.
  auto missing_field = save(Json{{"level", "full"}, {"allowedTools", Json::array()}, {"deniedAll", false}});
  EXPECT_THAT(reply_text(missing_field), ::testing::HasSubstr("missing field `excludedTools`"));
  EXPECT_FALSE(fs::exists(daemon_config_dir() / "config.toml.risk-tmp"));
}

TEST_F(RiskCommands, ASaveAndATaskLimitsChangeStartedTogetherBothLand) {
  // Both commands change the same file. If each read it before the other had written, the later
  // write would drop the earlier change.
  std::thread limits([] {
    auto r = page_call("task_limits_set", Json{{"toolIterations", 77}, {"minutes", 3}});
    EXPECT_TRUE(r.ok) << r.value;
  });
  auto saved = save(Json{
      {"level", "readonly"}, {"allowedTools", Json::array()}, {"deniedAll", false}, {"excludedTools", Json::array()}});
  // Joined before the assertion below: leaving the test with the thread still joinable would end
  // the whole program.
  limits.join();
  ASSERT_TRUE(saved.ok) << saved.value;
  const std::string text = read_text(config());
  EXPECT_EQ(rk::read_risk_profile(text, "ostrel").level, "readonly");
  EXPECT_THAT(text, ::testing::ContainsRegex("max_tool_iterations *= *77"));
  // The limit is given in minutes and stored in seconds: 3 becomes 180.
  EXPECT_THAT(text, ::testing::ContainsRegex("message_timeout_secs *= *180"));
}

}  // namespace
}  // namespace ostrel::test
