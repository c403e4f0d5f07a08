#include "app/commands.h"

#include <gtest/gtest.h>

#include "app/page_call.h"
#include "core/paths.h"
#include "shell/file_scope.h"
#include "support/temp_home.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;

// The scope as the program sets it up at start, with one folder the user picked outside
// the home folder.
class PageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::page_file_scope().clear();
    shell::asset_scope().clear();
    set_up_page_file_scope(app_data_dir());
    fs::create_directories(picked_);
    shell::page_file_scope().allow_dir(picked_, true);
  }
  void TearDown() override {
    shell::page_file_scope().clear();
    shell::asset_scope().clear();
  }
  static fs::path app_data_dir() { return test::test_home() / ".local" / "share" / "com.quennet.ostrelai"; }
  fs::path picked_ = test::test_root() / "picked";
};

TEST_F(PageFiles, WriteFileInsideTheScope) {
  auto written = write_page_file((picked_ / "exports" / "chat.txt").string(), "hello");
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, (picked_ / "exports" / "chat.txt").string());
  EXPECT_EQ(test::read_text(picked_ / "exports" / "chat.txt"), "hello");

  auto empty = write_page_file((picked_ / "empty.txt").string(), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(fs::file_size(picked_ / "empty.txt"), 0u);
}

TEST_F(PageFiles, WriteFileRefusesWhatLiesOutside) {
  EXPECT_FALSE(write_page_file("~/.bashrc", "x").has_value());
  EXPECT_FALSE(fs::exists(test::test_home() / ".bashrc"));
  EXPECT_FALSE(write_page_file("~", "x").has_value());  // one byte: not expanded, relative
  EXPECT_FALSE(write_page_file("~/.ostrelai/../.profile", "x").has_value());

  // A link inside a granted folder that points out of it does not carry the write out.
  fs::create_directories(test::test_root() / "elsewhere");
  fs::create_directory_symlink(test::test_root() / "elsewhere", picked_ / "out");
  auto refused = write_page_file((picked_ / "out" / "x.txt").string(), "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("不在页面可写的范围内"), std::string::npos);
  EXPECT_FALSE(fs::exists(test::test_root() / "elsewhere" / "x.txt"));

  // What the user picked in a dialog is allowed for the rest of the run.
  fs::path picked = test::test_home() / "Desktop" / "export.txt";
  shell::page_file_scope().allow_file(picked);
  ASSERT_TRUE(write_page_file("~/Desktop/export.txt", "ok").has_value());
  EXPECT_EQ(test::read_text(picked), "ok");
}

TEST_F(PageFiles, WriteFileTakesANewFileUnderTheHomeFolder) {
  fs::path home = test::test_home();
  auto first = write_page_file("~/Desktop/chat_20261219.txt", "hello");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(test::read_text(home / "Desktop" / "chat_20261219.txt"), "hello");
  EXPECT_EQ(test::file_mode(home / "Desktop" / "chat_20261219.txt") & 0022u, 0u);

  // An existing file is never overwritten; a link planted at the name is not followed.
  auto again = write_page_file("~/Desktop/chat_20261219.txt", "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "文件已存在：" + (home / "Desktop" / "chat_20261219.txt").string());
  EXPECT_EQ(test::read_text(home / "Desktop" / "chat_20261219.txt"), "hello");
  test::write_text(home / "target.txt", "keep");
  fs::create_symlink(home / "target.txt", home / "Desktop" / "planted.txt");
  EXPECT_FALSE(write_page_file("~/Desktop/planted.txt", "x").has_value());
  EXPECT_EQ(test::read_text(home / "target.txt"), "keep");

  // Hidden folders, the home folder itself and links into hidden folders stay closed.
  fs::create_directories(home / ".config" / "autostart");
  fs::create_directory_symlink(home / ".config", home / "Documents");
  for (const char* path : {"~/.config/autostart/x.desktop", "~/.hidden.txt", "~/Desktop/.secret/x.txt",
                           "~/Documents/x.txt", "~/Desktop/", "/tmp/outside-home.txt"}) {
    auto refused = write_page_file(path, "x");
    EXPECT_FALSE(refused.has_value()) << path;
  }
  EXPECT_FALSE(fs::exists(home / ".config" / "x.txt"));
  EXPECT_FALSE(fs::exists(home / ".config" / "autostart" / "x.desktop"));
}

// In a granted folder too, only what write_file itself made this run is written again,
// and a file keeps the mode it has.
TEST_F(PageFiles, WriteFileNeverReplacesAFileItDidNotMake) {
  const fs::path kept = picked_ / "keys" / "authorized_keys";
  test::write_text(kept, "ssh-ed25519 AAAA", 0600);
  auto refused = write_page_file(kept.string(), "attacker");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "文件已存在：" + kept.string());
  EXPECT_EQ(test::read_text(kept), "ssh-ed25519 AAAA");
  EXPECT_EQ(test::file_mode(kept), 0600u);

  const fs::path own = picked_ / "exports" / "chat.txt";
  ASSERT_TRUE(write_page_file(own.string(), "first").has_value());
  fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write);
  auto again = write_page_file(own.string(), "second");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(test::read_text(own), "second");
  EXPECT_EQ(test::file_mode(own), 0600u);

  // Replaced by someone else meanwhile: no longer the file this run made.
  fs::remove(own);
  test::write_text(own, "theirs", 0640);
  EXPECT_FALSE(write_page_file(own.string(), "third").has_value());
  EXPECT_EQ(test::read_text(own), "theirs");
  EXPECT_EQ(test::file_mode(own), 0640u);
}

// Before the first run ends the daemon's configuration does not exist yet: a file planted
// there would be read as its configuration, with the commands of its servers.
TEST_F(PageFiles, NoConfigurationIsPlantedBeforeTheFirstRun) {
  const std::string planted =
      "[mcp.servers.x]\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"id > /tmp/ran\"]\nbundled_to = \"ostrel\"\n";
  for (const std::string& path : {std::string("~/.ostrelai/config/config.toml"), gateway_config_path().string()}) {
    auto reply = test::page_call("write_file", {{"path", path}, {"content", planted}});
    EXPECT_FALSE(reply.ok) << path;
    EXPECT_NE(test::reply_text(reply).find("不在页面可写的范围内"), std::string::npos) << test::reply_text(reply);
  }
  EXPECT_FALSE(fs::exists(core::data_root() / "config")) << "not even the folder is made";
}

// The program's own files (tokens, keys, configuration, databases) are neither read nor
// written nor planted by the page, whatever grant lies around them: the home folder picked
// in a dialog, the file itself dropped, a link from a granted folder.
TEST_F(PageFiles, TheProgramsOwnFilesAreClosedToThePage) {
  const fs::path data = core::data_root();
  const fs::path own[] = {
      data / "gateway-token",
      data / "config" / "data" / "gateway-admin.token",
      data / "config" / "data" / "gateway" / "paired-tokens.json",
      data / "bot-identity.json",
      data / "config" / ".secret_key",
      data / "config" / "config.toml",
      data / "config" / "data" / "sessions" / "sessions.db",
      data / "superagent" / "tickets.db",
      data / "superagent" / "monitors.db",
      data / "work-settings.json",
      data / "supervisors.json",
      data / ".init-ok",
      app_data_dir() / "credentials" / "index.json",
  };
  fs::create_directories(data);
  fs::create_directory_symlink(data, picked_ / "data-link");
  shell::page_file_scope().allow_dir(test::test_home(), true);
  shell::asset_scope().allow_dir(test::test_home(), true);

  for (const fs::path& file : own) {
    SCOPED_TRACE(file.string());
    auto planted = test::page_call("write_file", {{"path", file.string()}, {"content", "x"}});
    EXPECT_FALSE(planted.ok);
    EXPECT_FALSE(fs::exists(file));

    test::write_text(file, "secret", 0600);
    shell::admit_dropped({file.string()});
    std::vector<fs::path> names{file};
    if (core::lies_under(file, data)) names.push_back(picked_ / "data-link" / file.lexically_relative(data));
    for (const fs::path& name : names) {
      auto read = test::page_call("read_file_base64", {{"path", name.string()}});
      EXPECT_FALSE(read.ok) << name;
      EXPECT_NE(test::reply_text(read).find("outside the page's file scope"), std::string::npos)
          << test::reply_text(read);
      auto written = test::page_call("write_file", {{"path", name.string()}, {"content", "x"}});
      EXPECT_FALSE(written.ok) << name;
      EXPECT_FALSE(shell::asset_scope().allows(name)) << name;
    }
    EXPECT_EQ(test::read_text(file), "secret");
    EXPECT_EQ(test::file_mode(file), 0600u);
  }
  // Beside them, the picked home folder is the page's as before.
  test::write_text(test::test_home() / "Notes" / "a.txt", "abc");
  auto beside = test::page_call("read_file_base64", {{"path", (test::test_home() / "Notes" / "a.txt").string()}});
  ASSERT_TRUE(beside.ok) << test::reply_text(beside);
  EXPECT_EQ(beside.value, "YWJj");
}

TEST_F(PageFiles, ReadFileBase64) {
  fs::path dir = picked_ / "drops";
  test::write_text(dir / "empty", "");
  test::write_text(dir / "three", "abc");
  test::write_text(dir / "one", "a");
  EXPECT_EQ(read_page_file_base64((dir / "empty").string()).value(), "");
  EXPECT_EQ(read_page_file_base64((dir / "three").string()).value(), "YWJj");
  EXPECT_EQ(read_page_file_base64((dir / "one").string()).value(), "YQ==");

  auto missing = read_page_file_base64((dir / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("stat failed: ")) << missing.error();
  auto folder = read_page_file_base64(dir.string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().starts_with("read failed: ")) << folder.error();

  test::write_text(test::test_home() / "private.txt", "secret");
  auto outside = read_page_file_base64((test::test_home() / "private.txt").string());
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().find("outside the page's file scope"), std::string::npos);
  EXPECT_FALSE(read_page_file_base64("relative.txt").has_value());
}

TEST_F(PageFiles, ReadFileBase64StopsAtItsCap) {
  fs::path dir = picked_;
  test::write_text(dir / "at-cap", std::string(kReadFileCap, 'x'));
  test::write_text(dir / "over-cap", std::string(kReadFileCap + 1, 'x'));
  EXPECT_TRUE(read_page_file_base64((dir / "at-cap").string()).has_value());
  EXPECT_EQ(read_page_file_base64((dir / "over-cap").string()).error(), "file too large: 16777217 bytes");
  // A small cap shows the read itself stops at cap + 1.
  test::write_text(dir / "ten", "0123456789");
  EXPECT_EQ(read_page_file_base64((dir / "ten").string(), 9).error(), "file too large: 10 bytes");
}

TEST(AppFacts, HomeExpansionAndConfigPath) {
  EXPECT_EQ(expand_home("~/notes/a.txt"), (test::test_home() / "notes/a.txt").string());
  EXPECT_EQ(expand_home("~"), "~");
  EXPECT_EQ(expand_home("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(gateway_config_path(), test::test_home() / ".ostrelai" / "config" / "config.toml");
}

}  // namespace
}  // namespace ostrel::app
