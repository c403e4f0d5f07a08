// Who may take tickets: the supervisors table with its fall-backs and rules, and the
// text scan of config.toml's agents and risk profiles.
#include "support/temp_home.h"
#include "tickets/tickets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ostrel::test {
namespace {

using tickets::SupervisorTableStatus;
namespace fs = std::filesystem;

// Runs the supervisor table's parser, writer and validator, the WorkerProfiles scan and the
// path-name check against small files and literal cases. Tests that read a file write it below
// test_root(), call the code, and compare exact results, since order and message text are part of
// what is promised. The two sources meet in WorkerProfiles, which reads config.toml from the
// folder it is given and supervisors.json from that folder's parent.
constexpr const char* kSlot1 = R"({"slot":1,"alias":"ostrel","bot_id":"1","name":"O","label":"大总管"})";

// The status and the table are checked apart: a file that is absent or refused still gives a
// usable table of one built-in slot, so callers never get an empty one. Most rows differ from a
// loadable file in a single point, which ties the refusal to that point.
TEST(SupervisorTable, ReadsValidFilesAndFallsBackOtherwise) {
  fs::path file = test_root() / "supervisors.json";
  struct Case {
    const char* name;
    // nullopt means no file is written. This keeps Missing distinct from a file that exists but
    // holds only blanks, which is Invalid.
    std::optional<std::string> text;
    SupervisorTableStatus status;
  };
  // In the fmt strings {{ and }} become single braces and {} takes kSlot1. The number 1.0 is
  // refused although it equals 1, 300 does not fit in eight bits (it would wrap to 44), and a
  // repeated alias is refused even when both values agree. A null category is accepted.
  const std::vector<Case> cases{
      {"missing", std::nullopt, SupervisorTableStatus::Missing},
      {"whitespace", "  \n", SupervisorTableStatus::Invalid},
      {"array", "[]", SupervisorTableStatus::Invalid},
      {"no slots", R"({"version":1})", SupervisorTableStatus::Invalid},
      {"version 2", fmt::format(R"({{"version":2,"slots":[{}]}})", kSlot1), SupervisorTableStatus::Invalid},
      {"float slot", R"({"version":1,"slots":[{"slot":1.0,"alias":"ostrel","bot_id":"1","name":"O","label":"L"}]})",
       SupervisorTableStatus::Invalid},
      {"slot 300", R"({"version":1,"slots":[{"slot":300,"alias":"ostrel","bot_id":"1","name":"O","label":"L"}]})",
       SupervisorTableStatus::Invalid},
      {"alias twice",
       R"({"version":1,"slots":[{"slot":1,"alias":"ostrel","alias":"ostrel","bot_id":"1","name":"O","label":"L"}]})",
       SupervisorTableStatus::Invalid},
      {"trailing", fmt::format(R"({{"version":1,"slots":[{}]}} x)", kSlot1), SupervisorTableStatus::Invalid},
      {"null category",
       R"({"version":1,"slots":[{"slot":1,"alias":"ostrel","bot_id":"1","name":"O","label":"L","category":null}]})",
       SupervisorTableStatus::Loaded},
  };
  for (const Case& c : cases) {
    // Each case starts without a file, so a nullopt case cannot read the text an earlier one left
    // behind.
    fs::remove(file);
    if (c.text) write_text(file, *c.text);
    auto [table, status] = tickets::parse_supervisor_table(file);
    EXPECT_EQ(status, c.status) << c.name;
    if (status != SupervisorTableStatus::Loaded) {
      // ASSERT rather than EXPECT, because the next line indexes slot 0 and must not run on an
      // empty table.
      ASSERT_EQ(table.slots.size(), 1u) << c.name;
      EXPECT_EQ(table.slots[0].bot_id, "100001033") << c.name;
    }
  }
}

// The slots arrive as 3, 1, 2 and must come out as 1, 2, 3, so index 2 holds alias "c". Unknown
// keys sit at both levels, color in a slot and note in the table, and a rewrite must lose neither.
TEST(SupervisorTable, SortsSlotsAndKeepsExtraKeysThroughAWrite) {
  fs::path file = test_root() / "supervisors.json";
  write_text(file, R"({"note":"hi","version":1,"slots":[
    {"slot":3,"alias":"c","bot_id":"3","name":"C","label":"L3","color":3},
    {"slot":1,"alias":"ostrel","bot_id":"1","name":"O","label":"大总管","category":"dazongguan"},
    {"slot":2,"alias":"b","bot_id":"2","name":"B","label":"L2"}]})");
  auto [table, status] = tickets::parse_supervisor_table(file);
  ASSERT_EQ(status, SupervisorTableStatus::Loaded);
  ASSERT_EQ(table.slots.size(), 3u);
  EXPECT_EQ(table.slots[0].slot, 1);
  EXPECT_EQ(table.slots[2].alias, "c");
  std::string text = tickets::supervisor_table_text(table);
  // The line break and the six spaces inside the raw string belong to the match: they fix the
  // indentation and put unknown keys after the known ones.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("label": "L3",
      "color": 3)"));
  // note comes first in the input but last in the output, and the text ends with one newline.
  EXPECT_THAT(text, ::testing::EndsWith("\"note\": \"hi\"\n}\n"));
}

// Several rows break more than one rule, so they also pin the order of the checks. Six slots with
// 5 twice report the count, not the duplicate, and "DaZongGuan" on slot 1 reports the letters, not
// the fixed category.
TEST(SupervisorTable, ValidationMessages) {
  // Fills the fields that no row varies. The initializer is positional, so a new or moved field in
  // SupervisorSlot must be followed here.
  auto slot = [](std::uint8_t n, std::string alias, std::optional<std::string> category = std::nullopt) {
    return tickets::SupervisorSlot{n, std::move(alias), "b", "n", "l", std::move(category), {}};
  };
  struct Case {
    std::uint32_t version;
    std::vector<tickets::SupervisorSlot> slots;
    // nullopt means the table is accepted.
    std::optional<std::string> message;
  };
  // The shared ending of the messages for a malformed, empty or unknown category. An empty
  // category is an error, while an absent one is fine.
  std::string all =
      "dazongguan / dianshangzongguan / yanfazongguan / shengchanzongguan / yunyingzongguan / jiaoyuzongguan / shenghuozongguan";
  const std::vector<Case> cases{
      {2, {slot(1, "ostrel")}, "不支持的版本 2（当前只认 1）"},
      {1, {}, "拒绝写入空总管表"},
      {1,
       {slot(1, "ostrel"), slot(2, "a"), slot(3, "b"), slot(4, "c"), slot(5, "d"), slot(5, "e")},
       "总管表最多 5 条，实际 6 条"},
      {1, {slot(1, "ostrel"), slot(6, "x")}, "slot 必须在 1..=5，实际 6"},
      {1, {slot(1, "ostrel"), slot(2, "a"), slot(2, "b")}, "slot 2 重复"},
      {1, {slot(2, "a"), slot(3, "b")}, "总管表必须包含 slot 1"},
      {1, {slot(1, "boss")}, "slot 1 必须是 ostrel"},
      {1,
       {slot(1, "ostrel", "yanfazongguan")},
       "1 号位（大总管）的类别固定为 dazongguan，不能改成「yanfazongguan」—— 1 号位是派单通知的回推目标，换了类别通知链路会乱"},
      {1,
       {slot(1, "ostrel", "DaZongGuan")},
       "总管类别只能由小写字母 [a-z] 组成（不允许 /、..、空格和非 ASCII），实际「DaZongGuan」；可选值：" + all},
      {1, {slot(1, "ostrel"), slot(2, "a", "")}, "总管类别不能为空；可选值：" + all},
      {1, {slot(1, "ostrel"), slot(2, "a", "abc")}, "未知的总管类别「abc」；可选值：" + all},
      {1,
       {slot(1, "ostrel"), slot(2, "a", "a/b")},
       "总管类别只能由小写字母 [a-z] 组成（不允许 /、..、空格和非 ASCII），实际「a/b」；可选值：" + all},
      {1, {slot(1, "ostrel")}, std::nullopt},
  };
  for (const Case& c : cases) {
    tickets::SupervisorTable table{c.version, c.slots, {}};
    EXPECT_EQ(tickets::validate_supervisor_table(table), c.message);
  }
}

// Capable needs level "full" and block_high_risk_commands set to false: "noblock" leaves the key
// out and fails like "blocks", while the quoted "false" counts as false. An agent without a risk
// profile gets "supervised". The scan is literal about lines: "off" is dropped despite its odd
// spacing, but "commented" stays because text follows its false, and "zeta" is not listed because
// text follows its header. The _deleted_ name and the nested header give no worker either.
TEST(WorkerProfiles, ScanAgentsAndRiskProfilesFromTheConfigText) {
  fs::path config = test_root() / "data" / "config";
  write_text(config / "config.toml", R"(
top = 1
risk_profiles.sneaky.level = "full"
[agents.alpha]
risk_profile = "open"
[agents.beta]
risk_profile = "noblock"
[agents.gamma]
risk_profile = "blocks"
[agents.delta]
[agents.off]
risk_profile = "open"
  enabled   =  false
risk_profile = "blocks"
[agents.commented]
enabled = false # off
risk_profile = "quoted"
[agents._deleted_x]
risk_profile = "open"
[agents.boss]
risk_profile = "open"
[agents.zeta] # main
risk_profile = "blocks"
[risk_profiles.open]
level = "full"
block_high_risk_commands = false
[risk_profiles.noblock]
level = "full"
[risk_profiles.blocks]
level = "full"
block_high_risk_commands = true
[risk_profiles.quoted]
level = "full"
block_high_risk_commands = "false"
[agents.nested.deep]
)");
  // The alias is written with blanks around it and must be trimmed to "boss", or it would not
  // match the agent of that name.
  write_text(
      config.parent_path() / "supervisors.json",
      fmt::format(R"({{"version":1,"slots":[{},{{"slot":2,"alias":" boss ","bot_id":"2","name":"B","label":"L"}}]}})",
                  R"({"slot":1,"alias":"ostrel","bot_id":"1","name":"O","label":"大总管"})"));
  tickets::WorkerProfiles profiles(config);
  auto snap = profiles.snapshot();
  // Workers come back sorted by name, as "commented" stands after delta in the file. Supervisors
  // keep slot order.
  EXPECT_THAT(snap.workers, ::testing::ElementsAre("alpha", "beta", "boss", "commented", "delta", "gamma"));
  EXPECT_THAT(snap.supervisors, ::testing::ElementsAre("ostrel", "boss"));
  struct Case {
    const char* alias;
    const char* level;
    bool capable;
    bool dispatchable;
  };
  // "boss" is listed as a worker and as a supervisor, and must not be dispatchable. "stranger"
  // appears in no file and gets the defaults.
  for (const Case& c :
       {Case{"alpha", "full", true, true}, Case{"beta", "full", false, false}, Case{"gamma", "full", false, false},
        Case{"delta", "supervised", false, false}, Case{"commented", "full", true, true},
        Case{"boss", "full", false, false}, Case{"stranger", "supervised", false, false}}) {
    EXPECT_EQ(profiles.worker_level(c.alias), c.level) << c.alias;
    EXPECT_EQ(profiles.worker_capable(c.alias), c.capable) << c.alias;
    EXPECT_EQ(tickets::is_dispatchable_worker(snap, c.alias), c.dispatchable) << c.alias;
  }
}

// The built-in supervisor table applies here too, so "ostrel" is present without any file.
TEST(WorkerProfiles, NoConfigMeansNoWorkersButTheSupervisorsStill) {
  tickets::WorkerProfiles profiles(test_root() / "nowhere" / "config");
  auto snap = profiles.snapshot();
  EXPECT_TRUE(snap.workers.empty());
  EXPECT_THAT(snap.supervisors, ::testing::ElementsAre("ostrel"));
}

// Non-ASCII names and inner dots pass, while "." and ".." alone do not. The length limit is 128
// bytes: 128 passes and 129 fails.
TEST(PathComponents, OnlyPlainNamesAreSafe) {
  for (const char* good : {"t-1", "ticket_abc", "名字", "a.b"})
    EXPECT_TRUE(tickets::is_safe_path_component(good)) << good;
  // The length 3 is needed for the string with a NUL byte; without it the constructor would stop
  // at the NUL and test plain "a".
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
                          std::string("a\nb"), std::string("a\0b", 3), std::string(129, 'x')}) {
    EXPECT_FALSE(tickets::is_safe_path_component(bad)) << bad;
  }
  EXPECT_TRUE(tickets::is_safe_path_component(std::string(128, 'x')));
}

// A worker created while a ticket waits is seen on the next dispatcher cycle: a written or
// replaced file is scanned again at once, inside the freshness window.
TEST(WorkerProfiles, AChangedFileIsScannedAgainAtOnce) {
  fs::path config = test_root() / "fresh" / "config";
  const std::string open = "[risk_profiles.open]\nlevel = \"full\"\nblock_high_risk_commands = false\n";
  write_text(config / "config.toml", "[agents.alpha]\nrisk_profile = \"open\"\n" + open);
  // With a window of an hour, no rescan below can be explained by the cached result having
  // expired.
  tickets::WorkerProfiles profiles(config, std::chrono::seconds(3600));
  EXPECT_THAT(profiles.worker_aliases(), ::testing::ElementsAre("alpha"));

  write_text(config / "config.toml",
             "[agents.alpha]\nrisk_profile = \"open\"\n[agents.beta]\nrisk_profile = \"open\"\n" + open);
  EXPECT_THAT(profiles.worker_aliases(), ::testing::ElementsAre("alpha", "beta"));
  EXPECT_TRUE(profiles.worker_capable("beta"));

  write_text(config.parent_path() / "supervisors.json",
             R"({"version":1,"slots":[{"slot":1,"alias":"ostrel","bot_id":"1","name":"O","label":"大总管"},)"
             R"({"slot":2,"alias":"beta","bot_id":"2","name":"B","label":"L"}]})");
  // The supervisors file did not exist at the first scan, so its creation has to count as a change
  // as well.
  EXPECT_THAT(profiles.supervisor_aliases(), ::testing::ElementsAre("ostrel", "beta"));

  // Removal is a change too: the workers must vanish instead of living on from the last scan.
  fs::remove(config / "config.toml");
  EXPECT_TRUE(profiles.worker_aliases().empty());
}

}  // namespace
}  // namespace ostrel::test
