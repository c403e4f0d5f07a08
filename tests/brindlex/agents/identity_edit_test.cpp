// The identity commands' bodies against the stand-in daemon's command line: the name
// line rewrite, the five-file read, and the write refusals.
#include "brindlex/agents/identity.h"

#include "brindlex/daemon_fixture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ostrel::brindlex;
namespace fs = std::filesystem;
using ostrel::test::config_dir;
using ostrel::test::read_text;
using ostrel::test::standin_target;
using ostrel::test::write_text;

fs::path identity_of(const std::string& alias) { return config_dir() / "agents" / alias / "workspace" / "IDENTITY.md"; }

// "writer" sets no identity format and so passes the format check on the default, while "odd" sets
// a foreign one and has its writes refused.
void write_agents(const std::string& extra = "") {
  write_text(config_dir() / "config.toml",
             "schema_version = 3\n\n[agents.writer]\nmodel_provider = \"openai.p\"\n\n[agents.odd]\n"
             "[agents.odd.identity]\nformat = \"other\"\n" +
                 extra);
}

TEST(IdentityName, ParseAndRewrite) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::string rewritten;  // with the name "新名"
  };
  // With a name line present, only its value changes; prefix, bold marks, line ending and later
  // name lines stay. Without one, a new line and a blank line go in front of the text. The marker
  // needs its space and capital, so "#Name:" and "name:" do not count. Surplus colons and spaces
  // belong to neither name nor result: "- Name: ::Old  " parses as "Old" and becomes "- Name: 新名".
  // An empty value gives "", which differs from having no name line.
  const Case cases[] = {
      {"", std::nullopt, "- Name: 新名\n\n"},
      {"# Soul\nno marker\n", std::nullopt, "- Name: 新名\n\n# Soul\nno marker\n"},
      {"  - **Name:** Old\r\nnext\r\n", "Old", "  - **Name:** 新名\r\nnext\r\n"},
      {"# Name:Old\n- Name: Second\n", "Old", "# Name: 新名\n- Name: Second\n"},
      {"x\n\t- Name: ::Old  \nlast", "Old", "x\n\t- Name: 新名\nlast"},
      {"- **Name:**\n", "", "- **Name:** 新名\n"},
      {"#Name: no\n- name: no\n", std::nullopt, "- Name: 新名\n\n#Name: no\n- name: no\n"},
      {"- Name: A\n- **Name:** B\n", "A", "- Name: 新名\n- **Name:** B\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_identity_name(c.text), c.name) << c.text;
    // The spaces around the new name are trimmed before it is put in, otherwise they would end up
    // in the file.
    EXPECT_EQ(rewrite_identity_name(c.text, "  新名 "), c.rewritten) << c.text;
  }
}

TEST(IdentityFiles, ReadAndWriteThroughTheChecks) {
  write_agents();
  // Without any identity file the read still succeeds: it lists the five names as missing and
  // reports a null name.
  auto empty = read_identity_files(standin_target(), "writer");
  ASSERT_TRUE(empty) << fmt_config_edit_error(empty.error());
  EXPECT_TRUE((*empty)["name"].is_null());
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so this checks the order of the output as well as
  // its content.
  for (const auto& [k, v] : empty->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alias", "format", "name", "files"}));
  ASSERT_EQ((*empty)["files"].size(), 5u);
  for (const auto& f : (*empty)["files"]) {
    EXPECT_FALSE(f["exists"].get<bool>());
    // Whether a file is editable depends on its name alone, so it is reported even for files that
    // do not exist yet.
    EXPECT_EQ(f["editable"].get<bool>(), f["name"] == "SOUL.md" || f["name"] == "IDENTITY.md") << f.dump();
  }

  // Exactly the limit of ordinary prose passes; one byte more is too large.
  std::string prose;
  while (prose.size() < 65536) prose += "ab ";
  // The text is made of short words because one long run of letters would be refused as a
  // suspected key before the size limit could be shown.
  prose.resize(65536);
  auto full = write_identity_file(standin_target(), "writer", "SOUL.md", prose);
  ASSERT_TRUE(full) << fmt_config_edit_error(full.error());
  EXPECT_EQ(full->bytes, 65536u);
  EXPECT_TRUE(full->modified.has_value());
  auto over = write_identity_file(standin_target(), "writer", "SOUL.md", prose + "a");
  ASSERT_FALSE(over);
  EXPECT_EQ(config_edit_error_code(over.error().kind), "too-large");

  struct Refusal {
    std::string alias, file, content, kind;
  };
  // "USER.md" is a known name but read-only, while "soul.md" is unknown because names are matched
  // with their case. "odd" fails on its format, "ghost" on existence, and "../x" on the form of
  // the alias, before it could become part of a path.
  const Refusal refusals[] = {
      {"writer", "USER.md", "", "not-editable"},           {"writer", "soul.md", "x", "cli"},
      {"odd", "SOUL.md", "x", "identity-format-mismatch"}, {"ghost", "SOUL.md", "x", "not-found"},
      {"../x", "SOUL.md", "x", "alias-invalid"},
  };
  for (const auto& r : refusals) {
    auto w = write_identity_file(standin_target(), r.alias, r.file, r.content);
    ASSERT_FALSE(w) << r.alias << " " << r.file;
    EXPECT_EQ(config_edit_error_code(w.error().kind), r.kind) << fmt_config_edit_error(w.error());
  }
  EXPECT_FALSE(fs::exists(config_dir() / "agents" / "writer" / "workspace" / "USER.md"));

  // A file that is not text is never replaced, and makes the whole read fail.
  write_text(identity_of("writer"), std::string("- Name: \xff\n"));
  auto binary = write_identity_file(standin_target(), "writer", "IDENTITY.md", "- Name: W\n");
  ASSERT_FALSE(binary);
  EXPECT_EQ(fmt_config_edit_error(binary.error()), "IDENTITY.md 现有内容不是合法 UTF-8，拒绝覆盖（不做有损转换）。");
  // The refusal must leave the old bytes as they are, even though the new content was valid.
  EXPECT_EQ(read_text(identity_of("writer")), std::string("- Name: \xff\n"));
  EXPECT_EQ(config_edit_error_code(read_identity_files(standin_target(), "writer").error().kind), "invalid-utf8");
  // It was the existing content that blocked the write; once the file is gone, the same content is
  // accepted.
  fs::remove(identity_of("writer"));
  ASSERT_TRUE(write_identity_file(standin_target(), "writer", "IDENTITY.md", "- Name: W\n"));
  auto read = read_identity_files(standin_target(), "writer");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["name"], "W");
}

TEST(IdentityFiles, DisplayNameKeepsTheRestOfTheFile) {
  write_agents();
  // Mixed features in one file: an indented bold marker, Windows line endings and a second name
  // line. Only the value "Old" may differ afterwards.
  write_text(identity_of("writer"), "# Who\r\n  - **Name:** Old\r\n- Name: Second\r\n");
  auto renamed = write_display_name(standin_target(), "writer", "  新名字 ");
  ASSERT_TRUE(renamed) << fmt_config_edit_error(renamed.error());
  EXPECT_EQ(renamed->name, "新名字");
  EXPECT_EQ(renamed->previous, std::optional<std::string>("Old"));
  EXPECT_EQ(read_text(identity_of("writer")), "# Who\r\n  - **Name:** 新名字\r\n- Name: Second\r\n");

  fs::remove(identity_of("writer"));
  auto fresh = write_display_name(standin_target(), "writer", "W");
  ASSERT_TRUE(fresh);
  // With no file there is no previous name, and the file is created with just the name line and a
  // blank line.
  EXPECT_FALSE(fresh->previous);
  EXPECT_EQ(read_text(identity_of("writer")), "- Name: W\n\n");

  auto blank = write_display_name(standin_target(), "writer", "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(fmt_config_edit_error(blank.error()), "显示名不能为空");
  // The format is checked before the file is touched, so "Keep" has to survive the refused rename.
  write_text(identity_of("odd"), "- Name: Keep\n");
  auto odd = write_display_name(standin_target(), "odd", "New");
  ASSERT_FALSE(odd);
  EXPECT_EQ(fmt_config_edit_error(odd.error()),
            "agent「odd」的身份格式是「other」，只支持「harrowen」。没有改动任何配置。");
  EXPECT_EQ(read_text(identity_of("odd")), "- Name: Keep\n");
}

}  // namespace
