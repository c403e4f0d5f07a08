// keys.toml and what is made of it: the slots the page sees, setting and clearing keys,
// the variables the daemon gets, and the risk profiles that let them through.
#include "core/toml.h"
#include "credentials/mask.h"
#include "keys/commands.h"
#include "keys/keys.h"
#include "supervision_fixture.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace ostrel::keys {
namespace {

using test::app_dir;
using test::read_text;
using test::write_text;
using ::testing::HasSubstr;

fs::path root() { return app_dir(); }
// The mode can be loosened so that a test can check that it is repaired.
void write_keys(const std::string& text, unsigned mode = 0600) { write_text(keys_file_path(root()), text, mode); }
// The minimax entry stands second and its key has spaces around it, so a reader must search by
// provider and trim.
void write_video(const std::string& key) {
  write_text(root() / "video.json",
             R"({"models":[{"provider":"other","apiKey":"x"},{"provider":"minimax","apiKey":"  )" + key + R"(  "}]})");
}

struct Shown {
  bool configured;
  bool inherited;
  core::OrderedJson masked;
};
std::vector<Shown> shown(const core::OrderedJson& status) {
  std::vector<Shown> out;
  for (const auto& s : status) out.push_back({s["configured"].get<bool>(), s["inherited"].get<bool>(), s["masked"]});
  return out;
}

// Checks the status twice, first without any key and then with a video.json key for slots to
// inherit. The slots have fixed positions; the last, search/minimax, takes no key and so has no
// variable name.
TEST(KeysStatus, SevenSlotsWithOwnOrInheritedKeys) {
  auto empty = keys_status(root());
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_EQ(empty->size(), 7u);
  EXPECT_EQ(
      (*empty)[0].dump(),
      R"({"capability":"image","provider":"minimax","mode":"key","note":"画图（MiniMax）","env":"MINIMAX_API_KEY","configured":false,"inherited":false,"masked":null})");
  EXPECT_EQ((*empty)[6]["mode"], "notAKey");
  EXPECT_EQ((*empty)[6]["env"], nullptr);
  for (const auto& s : shown(*empty)) EXPECT_EQ(s.masked, nullptr);

  // This key is shown as sk-v…6789 in slots that inherit it, the first four and last four
  // characters. The keys file is written with mode 0644 on purpose, for the check at the end.
  write_video("sk-video-0123456789");
  write_keys("[audio.minimax]\napi_key = \"own-audio-key-1\"\n[search.minimax]\napi_key = \"hand-written-1\"\n", 0644);
  auto status = keys_status(root());
  ASSERT_TRUE(status) << status.error();
  auto s = shown(*status);
  // image, audio, asr/minimax inherit unless they have their own; search/minimax never shows a key.
  EXPECT_TRUE(s[0].inherited);
  EXPECT_EQ(s[0].masked, "sk-v…6789");
  EXPECT_FALSE(s[1].inherited);
  EXPECT_TRUE(s[1].configured);
  EXPECT_EQ(s[1].masked, "own-…ey-1");
  EXPECT_FALSE(s[2].inherited);
  EXPECT_EQ(s[2].masked, nullptr) << "asr/dashscope inherits nothing";
  EXPECT_TRUE(s[3].inherited);
  // The hand-written table makes the slot count as configured, yet its mask stays null.
  EXPECT_TRUE(s[6].configured);
  EXPECT_EQ(s[6].masked, nullptr);
  EXPECT_EQ(test::file_mode(keys_file_path(root())), 0600u) << "a reader repairs the mode";
}

TEST(KeysFile, BrokenFilesBlockEveryCommandWithTheirReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Four kinds of damage: a syntax error, a table without api_key, a capability that is no table
  // and a provider that is no table. In the first the doubled equals sign stands on the third
  // line, which is the line the message names.
  const std::vector<Case> cases = {
      {"[image.minimax]\napi_key = \"k-123456789\"\napi_key = = 3\n", "keys.toml 第 3 行格式错误："},
      {"[image.minimax]\nmodel = \"x\"\n", "keys.toml 内容不对：[image.minimax] 缺少字符串 api_key"},
      {"image = 3\n", "keys.toml 内容不对：[image] 应是表，例如 [image.minimax]"},
      {"[image]\nminimax = \"k\"\n", "keys.toml 内容不对：[image.minimax] 应是表"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_keys(c.text);
    // Matched by its beginning, since the syntax error carries further text after the colon.
    EXPECT_THAT(keys_status(root()).error(), ::testing::StartsWith(c.error));
    EXPECT_THAT(keys_set(root(), "image", "minimax", "k-0000000000").error(), ::testing::StartsWith(c.error));
    EXPECT_THAT(keys_clear(root(), "image", "minimax").error(), ::testing::StartsWith(c.error));
    EXPECT_EQ(read_text(keys_file_path(root())), c.text) << "nothing is written over a broken file";
  }
}

TEST(KeysSet, TrimsRefusesAndWritesTheExactLayout) {
  // One table outside the known slots and one with a blank key: the rewrite further down keeps the
  // first and drops the second.
  write_keys("[zz.custom]\napi_key = \"kept\"\n\n[image.minimax]\napi_key = \"   \"\n");
  struct Refusal {
    std::string capability, provider, key, error;
  };
  // The slot is judged before it is written: search.minimax is known but takes no key, while
  // video.minimax is not a slot that can be set. Keys are trimmed first, so "  \t " is empty, and
  // whitespace left inside, as in "sk-a b", is refused.
  for (const auto& r : std::vector<Refusal>{
           {"search", "minimax", "k", "search.minimax：模型联网：走模型自带工具，不是搜索接口"},
           {"video", "minimax", "k", "不认识的能力项：video.minimax。请从「用户 → 模型配置」页面里选择"},
           {"asr", "dashscope", "  \t ", "key 不能为空"},
           {"asr", "dashscope", "sk-a b", "key 里不应有空格或换行 —— 多半是复制时带进了别的内容"},
       }) {
    EXPECT_EQ(keys_set(root(), r.capability, r.provider, r.key).error(), r.error);
  }
  // Outer spaces go, while the quote and the backslash belong to the key and must survive being
  // written and read.
  ASSERT_TRUE(keys_set(root(), "search", "tavily", "  tv-\"q\\1  "));
  ASSERT_TRUE(keys_set(root(), "asr", "dashscope", "ds-1"));
  // Tables come out sorted by capability and provider, whatever order they were set in, each
  // followed by a blank line. The quote is written as \" and the backslash as \\.
  EXPECT_EQ(
      read_text(keys_file_path(root())),
      "[asr.dashscope]\napi_key = \"ds-1\"\n\n[search.tavily]\napi_key = \"tv-\\\"q\\\\1\"\n\n[zz.custom]\napi_key = "
      "\"kept\"\n\n");
  auto read = read_keys_file(root());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->keys.at({"search", "tavily"}), "tv-\"q\\1") << "reads back the same key";

  // The result tells whether there was a key to remove, so a second clear is false and not an
  // error. A slot that takes no key is refused here as it is in keys_set.
  EXPECT_EQ(keys_clear(root(), "search", "tavily"), true);
  EXPECT_EQ(keys_clear(root(), "search", "tavily"), false);
  EXPECT_EQ(keys_clear(root(), "search", "minimax").error(), "search.minimax：模型联网：走模型自带工具，不是搜索接口");
  EXPECT_EQ(test::file_mode(keys_file_path(root())), 0600u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"keys.toml"})) << "no temporary file stays";
}

// Six threads each write their own slot 20 times, and all of them rewrite the same file. If two
// changes read the same old content, the later write would drop the other's slot and the final
// count would fall below six.
TEST(KeysSet, ConcurrentChangesLoseNothing) {
  std::vector<std::thread> writers;
  const std::vector<std::pair<std::string, std::string>> slots = {{"image", "minimax"}, {"audio", "minimax"},
                                                                  {"asr", "dashscope"}, {"asr", "minimax"},
                                                                  {"search", "tavily"}, {"search", "deepseek"}};
  for (const auto& [c, p] : slots) {
    // The names are copied into the lambda because the loop variables are gone after each round
    // while the thread runs on; `slots` itself lives until the joins.
    writers.emplace_back([&, c = c, p = p] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(keys_set(root(), c, p, c + "-" + p + "-" + std::to_string(i)));
    });
  }
  for (auto& t : writers) t.join();
  auto read = read_keys_file(root());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->keys.size(), slots.size());
}

// Twelve characters show four at each end; eight show nothing. The Chinese key has nine characters
// and hides just the middle one. Counting bytes instead would cut through its multi-byte
// characters.
TEST(MaskKey, CountsCharacters) {
  EXPECT_EQ(credentials::mask_key("abcdefghijkl"), "abcd…ijkl");
  EXPECT_EQ(credentials::mask_key("abcdefgh"), "****");
  EXPECT_EQ(credentials::mask_key("密钥一二三四五六七"), "密钥一二…四五六七");
}

// The image and asr keys of minimax feed the same variable. They are taken in sorted order, not in
// file order, so asr wins with its key trimmed. A blank key and an unknown table give no variable,
// and video.json is not used because the variable is already filled.
TEST(KeyVariables, FirstKeyPerVariableThenVideoJson) {
  write_keys(
      "[image.minimax]\napi_key = \"sk-image\"\n\n[asr.minimax]\napi_key = \" sk-asr \"\n\n[search.tavily]\napi_key = "
      "\"tv-1\"\n\n[x.unknown]\napi_key = \"nope\"\n\n[search.deepseek]\napi_key = \"  \"\n");
  write_video("sk-video");
  EXPECT_EQ(key_env_vars(root()), (EnvPairs{{"MINIMAX_API_KEY", "sk-asr"}, {"TAVILY_API_KEY", "tv-1"}}));

  // Here a table in keys.toml fills the variable ahead of video.json, which still holds sk-video.
  write_keys("[search.tavily]\napi_key = \"tv-1\"\n[video.minimax]\napi_key = \"sk-hand\"\n");
  EXPECT_EQ(key_env_vars(root()), (EnvPairs{{"TAVILY_API_KEY", "tv-1"}, {"MINIMAX_API_KEY", "sk-hand"}}))
      << "a hand-written video table still reaches the daemon";

  // The key in video.json is not used as a substitute while keys.toml is broken; a keys.toml that
  // is absent, as below, does let it through.
  write_keys("[broken\n");
  EXPECT_TRUE(key_env_vars(root()).empty()) << "an unreadable keys.toml gives no key at all";

  fs::remove(keys_file_path(root()));
  EXPECT_EQ(key_env_vars(root()), (EnvPairs{{"MINIMAX_API_KEY", "sk-video"}}));

  // video.json lives in the App folder when one is named.
  fs::path app = test::test_root() / "app";
  ::setenv("OSTREL_APP_DIR", app.c_str(), 1);
  // The named folder has no video.json yet, and the one in the root is no longer looked at.
  EXPECT_TRUE(key_env_vars(root()).empty());
  write_text(app / "video.json", R"({"models":[{"provider":"minimax","apiKey":"sk-app"}]})");
  EXPECT_EQ(key_env_vars(root()), (EnvPairs{{"MINIMAX_API_KEY", "sk-app"}}));
  ::unsetenv("OSTREL_APP_DIR");
}

// Profile a keeps its strings, loses the number 3 and gets the four missing names at the end, with
// the quote in q"x escaped again. Profile b already has all four and so needs no update, and c
// gets a list where it had none.
TEST(Passthrough, AppendsTheMissingNamesAsEscapedTomlStrings) {
  const std::string config =
      "[risk_profiles.a]\nshell_env_passthrough = [\"HOME\", 3, \"q\\\"x\"]\n\n"
      "[risk_profiles.b]\nshell_env_passthrough = [\"DASHSCOPE_API_KEY\", \"DEEPSEEK_API_KEY\", \"MINIMAX_API_KEY\", "
      "\"TAVILY_API_KEY\"]\n\n[risk_profiles.c]\nlevel = \"full\"\n";
  EXPECT_EQ(passthrough_updates(config),
            (std::vector<std::pair<std::string, std::string>>{
                {"risk_profiles.a.shell_env_passthrough",
                 R"(["HOME", "q\"x", "DASHSCOPE_API_KEY", "DEEPSEEK_API_KEY", "MINIMAX_API_KEY", "TAVILY_API_KEY"])"},
                {"risk_profiles.c.shell_env_passthrough",
                 R"(["DASHSCOPE_API_KEY", "DEEPSEEK_API_KEY", "MINIMAX_API_KEY", "TAVILY_API_KEY"])"},
            }));
  // Text that does not parse, or that has no risk profiles, gives no updates instead of an error.
  EXPECT_TRUE(passthrough_updates("[broken").empty());
  EXPECT_TRUE(passthrough_updates("[agents.x]\n").empty());
}

class KeysBoot : public test::SupervisionTest {};

// Follows the keys through a real start: from keys.toml into the environment the daemon reports
// and into the passthrough lists of its config.
TEST_F(KeysBoot, TheDaemonGetsTheKeysAndEveryProfileLetsThemThrough) {
  test::write_valid_config("\n[risk_profiles.helper]\nlevel = \"low\"\nshell_env_passthrough = [\"HOME\"]\n");
  write_keys(
      "[image.minimax]\napi_key = \"sk-image-key\"\n\n[asr.minimax]\napi_key = \"sk-asr-key\"\n\n"
      "[search.deepseek]\napi_key = \"ds-key\"\n");
  const fs::path record = test::test_root() / "record.jsonl";
  // Recording and the key contribution are both set up before the gateway starts, since the
  // environment is fixed when the daemon is launched.
  test::record_standin_requests(record);
  install_key_boot_contribution();
  auto ready = brindlex::start_gateway(app_dir(), test::resource_dir());
  ASSERT_TRUE(ready) << brindlex::fmt_boot_error(ready.error());

  std::optional<core::Json> env;
  std::ifstream in(record);
  // Lines that do not parse are skipped, and if there are several daemon-start records the last
  // one counts.
  for (std::string line; std::getline(in, line);) {
    auto j = core::parse_json(line);
    if (j && j->value("kind", "") == "daemon-start") env = (*j)["env"];
  }
  ASSERT_TRUE(env);
  // The asr key wins over the image key here too. A variable without a key is absent below, not
  // empty.
  EXPECT_EQ((*env)["MINIMAX_API_KEY"], "sk-asr-key");
  EXPECT_EQ((*env)["DEEPSEEK_API_KEY"], "ds-key");
  EXPECT_FALSE(env->contains("TAVILY_API_KEY"));

  auto doc = core::TomlTable::parse(read_text(test::daemon_config_dir() / "config.toml"));
  ASSERT_TRUE(doc);
  // Goes over all profiles found in the config, not just the helper added above.
  for (const std::string& profile : doc->keys({"risk_profiles"})) {
    SCOPED_TRACE(profile);
    auto items =
        doc->string_items({"risk_profiles", profile, "shell_env_passthrough"}).value_or(std::vector<std::string>{});
    // A count of exactly one catches both a missing name and one appended twice; a profile without
    // a list fails here as well, because it is read as empty.
    for (std::string_view name : passed_key_variables()) EXPECT_EQ(std::count(items.begin(), items.end(), name), 1);
  }
  // The names are appended, so the entry the profile already had stays first.
  EXPECT_EQ(doc->string_items({"risk_profiles", "helper", "shell_env_passthrough"})->front(), "HOME");
}

}  // namespace
}  // namespace ostrel::keys
