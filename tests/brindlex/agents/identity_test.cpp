#include "brindlex/agents/identity.h"

#include "brindlex/config/config.h"
#include "brindlex/daemon_fixture.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace ostrel::brindlex;
namespace fs = std::filesystem;
using ostrel::test::config_dir;
using ostrel::test::read_text;
using ostrel::test::standin_target;
using ostrel::test::test_root;
using ostrel::test::write_text;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using K = ConfigEditError::Kind;

// Ordinary prose of exactly `bytes` bytes: short words, no long tokens.
std::string prose(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "ab ";
  // The loop adds three bytes at a time and can overshoot: for 65536 it stops at 65538, and the
  // last two bytes are cut off here.
  text.resize(bytes);
  return text;
}

// Turns the result round, so an empty optional means the text was accepted and a value is the
// refusal.
std::optional<ConfigEditError> screen(const std::string& text) {
  auto checked = check_identity_text("SOUL.md", text);
  if (checked) return std::nullopt;
  return checked.error();
}

TEST(IdentityText, Screening) {
  struct Case {
    std::string name, text;
    std::optional<K> kind;
    std::string label;
  };
  const std::string letters20 = "abcdefghijklmnopqrst";
  // Cases sit in pairs around a limit, such as 19 and 20 characters after "Bearer " or a token of
  // 31 and 32. The NUL case is also over the size limit, so its kind proves that the binary check
  // comes first. "xsk-" with 30 letters is caught as a token of 34 characters, not by the sk-
  // rule, and hyphens count towards a token: 16 letters and 16 hyphens make 32.
  const std::vector<Case> cases = {
      {"plain prose", "我是一个乐于助人的助手。\n", std::nullopt, ""},
      {"NUL before size", std::string(70000, 'a') + std::string(1, '\0'), K::BinaryContent, ""},
      {"exactly the limit", prose(65536), std::nullopt, ""},
      {"sk- with 21 letters", "key sk-" + std::string(21, 'a') + " end", K::SecretInIdentity, "sk-[A-Za-z0-9_-]{24,}"},
      {"sk- with 20 letters", "key sk-" + std::string(20, 'a') + " end", std::nullopt, ""},
      {"sk- inside a longer token", "xsk-" + std::string(30, 'a'), K::SecretInIdentity, "[A-Za-z0-9_-]{32}"},
      {"Bearer and 20 characters", "Bearer " + letters20, K::SecretInIdentity, "Bearer\\s+\\S{20,}"},
      {"Bearer and 19 characters", "Bearer " + letters20.substr(1), std::nullopt, ""},
      {"Bearer then a line break", "Bearer\n" + letters20 + "!", std::nullopt, ""},
      {"only the first Bearer counts", "Bearer x\nBearer " + letters20 + ".", std::nullopt, ""},
      {"Bearer and twenty Chinese characters", "Bearer " + std::string("一二三四五六七八九十一二三四五六七八九十"),
       K::SecretInIdentity, "Bearer\\s+\\S{20,}"},
      {"enc2 lower hex", "enc2:0123456789abcdef", K::SecretInIdentity, "enc2:[0-9a-f]{16,}"},
      {"enc2 upper hex", "enc2:0123456789ABCDEF", std::nullopt, ""},
      {"31-character token", std::string(31, 'a'), std::nullopt, ""},
      {"32 letters and hyphens", std::string(16, 'a') + std::string(16, '-'), K::SecretInIdentity, "[A-Za-z0-9_-]{32}"},
  };
  for (const auto& c : cases) {
    auto found = screen(c.text);
    // Both sides must agree before going on, because c.kind is dereferenced below for each refused
    // text.
    ASSERT_EQ(found.has_value(), c.kind.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->kind, *c.kind) << c.name;
    if (!c.label.empty()) {
      EXPECT_EQ(found->text,
                "SOUL.md 里匹配到疑似密钥（" + c.label + "）。身份文件会进 system instructions，拒绝写入。")
          << c.name;
    }
  }
  // One byte over the limit, in short words, so that size is the only reason left for refusing it.
  auto large = screen(prose(65537));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->kind, K::TooLarge);
  EXPECT_EQ(fmt_config_edit_error(*large), "SOUL.md 有 65537 字节，超过上限 65536 字节");
}

TEST(IdentityFiles, OnlyTheFixedNamesAreJoinedAndOnlyTwoAreEditable) {
  const fs::path root = config_dir();
  auto ok = agent_workspace_file(root, "writer", "SOUL.md");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, root / "agents" / "writer" / "workspace" / "SOUL.md");
  // Names are compared whole against a fixed list, so a path, another case, a suffix or an empty
  // name all fail alike. "MEMORY.md" is refused too, although agent creation puts a file of that
  // name in the same folder.
  for (const char* bad : {"../config.toml", "soul.md", "MEMORY.md", "", "SOUL.md/x", "/etc/passwd"}) {
    auto refused = agent_workspace_file(root, "writer", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, K::Cli);
    EXPECT_EQ(refused.error().text, std::string("未知身份文件「") + bad +
                                        "」，只支持 AGENTS.md / SOUL.md / TOOLS.md / IDENTITY.md / USER.md");
  }
  // The alias is checked as well as the file name, since both become parts of the path.
  EXPECT_FALSE(agent_workspace_file(root, "../x", "SOUL.md"));

  EXPECT_TRUE(require_editable_identity_file("IDENTITY.md"));
  auto read_only = require_editable_identity_file("USER.md");
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().kind, K::NotEditable);
  EXPECT_EQ(read_only.error().text, "USER.md 是只读身份文件（可改的只有 IDENTITY.md / SOUL.md）。");
  // An unknown name is reported as unknown and not as read-only, so the name check comes before
  // the editable check.
  EXPECT_EQ(require_editable_identity_file("soul.md").error().kind, K::Cli);
}

TEST(IdentityFiles, ReadingMissingPresentAndNonUtf8Files) {
  const fs::path root = config_dir();
  // A missing file is a normal answer, with exists false, zero bytes and a null time, so callers
  // need no error handling for it.
  auto missing = read_workspace_file(root, "writer", "USER.md");
  ASSERT_TRUE(missing);
  EXPECT_EQ(identity_file_json(*missing).dump(),
            R"({"name":"USER.md","exists":false,"content":"","bytes":0,"modified":null,"editable":false})");

  write_text(agent_workspace_dir(root, "writer") / "SOUL.md", "我是谁\n");
  auto present = read_workspace_file(root, "writer", "SOUL.md");
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->exists);
  EXPECT_TRUE(present->editable);
  EXPECT_EQ(present->content, "我是谁\n");
  // Bytes are counted, not characters: three Chinese characters of three bytes each plus the line
  // feed make 10.
  EXPECT_EQ(present->bytes, 10u);
  ASSERT_TRUE(present->modified);
  // The pattern must match the whole string. It requires a numeric offset such as +02:00, so a
  // time ending in "Z" would fail, and it leaves fractions of a second optional.
  EXPECT_THAT(*present->modified,
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?[+-][0-9]{2}:[0-9]{2}"));

  // In UTF-8 the byte 0xE9 opens a three-byte sequence, so the line feed right behind it makes the
  // file invalid.
  write_text(agent_workspace_dir(root, "writer") / "TOOLS.md", "caf\xe9\n");
  auto latin1 = read_workspace_file(root, "writer", "TOOLS.md");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind, K::InvalidUtf8);
  EXPECT_EQ(latin1.error().text, "TOOLS.md 不是合法 UTF-8，读不出来（不会做有损转换）。");
}

TEST(IdentityFiles, TheAtomicWriteReplacesALinkAndLeavesNothingOnFailure) {
  const fs::path dir = agent_workspace_dir(config_dir(), "writer");
  fs::create_directories(dir);
  const fs::path outside = test_root() / "outside.txt";
  write_text(outside, "precious\n");
  // The link leads out of the workspace. Writing through it would overwrite the outside file, so
  // the write has to replace the link itself with a regular file.
  fs::create_symlink(outside, dir / "IDENTITY.md");
  ASSERT_TRUE(write_file_atomic(dir / "IDENTITY.md", "- **Name:** 小写手\n"));
  EXPECT_FALSE(fs::is_symlink(dir / "IDENTITY.md"));
  EXPECT_EQ(read_text(dir / "IDENTITY.md"), "- **Name:** 小写手\n");
  EXPECT_EQ(read_text(outside), "precious\n");

  // The parent folder does not exist; the write reports that as an error and must not create the
  // folder on the way.
  const fs::path nowhere = test_root() / "missing" / "SOUL.md";
  auto failed = write_file_atomic(nowhere, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, K::Cli);
  EXPECT_THAT(failed.error().text, HasSubstr("写 " + nowhere.string() + " 失败："));
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));

  // Listing the folder shows that the successful write left no temporary file beside the target.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"IDENTITY.md"});
}

TEST(IdentityAgent, ExistenceAndFormatThroughTheStandIn) {
  auto target = standin_target();
  // The changes are applied in one call, and "poet" is created before its format is set.
  ASSERT_TRUE(apply_config_change(target, {ConfigChange::init("agents.writer"), ConfigChange::init("agents.poet"),
                                           ConfigChange::set("agents.poet.identity.format", "openclaw")}));
  EXPECT_TRUE(require_agent_exists(target, "writer"));
  // The form of the alias is checked before its existence, so a capital letter gives "invalid" and
  // not "not found".
  EXPECT_EQ(require_agent_exists(target, "Writer").error().kind, K::AliasInvalid);
  auto absent = require_agent_exists(target, "ghost");
  ASSERT_FALSE(absent);
  EXPECT_EQ(fmt_config_edit_error(absent.error()), "没有别名「ghost」的 agent");

  // An agent with no format set gets the default, while a set one is returned as it stands, even
  // if it is not the supported format.
  EXPECT_EQ(identity_format_of(target, "writer"), std::string("harrowen"));
  EXPECT_EQ(identity_format_of(target, "poet"), std::string("openclaw"));
}

TEST(IdentityAgent, AFormatThatIsNoStringCountsAsTheDefault) {
  // The daemon answers with the number 2. It is not turned into text, as a numeric provider is in
  // the agent list, but treated as if nothing were set.
  auto target =
      ostrel::test::fake_table({{"config get agents.writer.identity.format --json", 0, ostrel::test::envelope(2)}});
  EXPECT_EQ(identity_format_of(target, "writer"), std::string("harrowen"));
}

}  // namespace
