#include "app/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/page_call.h"
#include "core/fs.h"
#include "core/paths.h"
#include "shell/file_scope.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "work/work.h"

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

// Without a dialog a new file goes only directly into ~/Desktop (made when missing); a
// second save of the same export replaces what this run made, nothing else is replaced.
TEST_F(PageFiles, WriteFileTakesANewFileOnlyInTheExportsFolder) {
  fs::path home = test::test_home();
  auto first = write_page_file("~/Desktop/chat_20261219.txt", "hello");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(test::read_text(home / "Desktop" / "chat_20261219.txt"), "hello");
  EXPECT_EQ(test::file_mode(home / "Desktop" / "chat_20261219.txt") & 0022u, 0u);
  auto again = write_page_file("~/Desktop/chat_20261219.txt", "again");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(test::read_text(home / "Desktop" / "chat_20261219.txt"), "again");

  // A file this run did not make is never overwritten; a link planted at the name is not followed.
  test::write_text(home / "Desktop" / "notes.txt", "mine");
  auto theirs = write_page_file("~/Desktop/notes.txt", "other");
  ASSERT_FALSE(theirs.has_value());
  EXPECT_EQ(theirs.error(), "文件已存在：" + (home / "Desktop" / "notes.txt").string());
  EXPECT_EQ(test::read_text(home / "Desktop" / "notes.txt"), "mine");
  test::write_text(home / "target.txt", "keep");
  fs::create_symlink(home / "target.txt", home / "Desktop" / "planted.txt");
  EXPECT_FALSE(write_page_file("~/Desktop/planted.txt", "x").has_value());
  EXPECT_EQ(test::read_text(home / "target.txt"), "keep");

  // Anywhere else in home, code or configuration could be planted: a module beside a
  // user's script, a launcher, a folder below the desktop, hidden names.
  fs::create_directories(home / "projects" / "app");
  test::write_text(home / "projects" / "app" / "main.py", "import json\n");
  fs::create_directories(home / ".config" / "autostart");
  for (const char* path :
       {"~/projects/app/json.py", "~/projects/app/conftest.py", "~/Makefile", "~/notes/a.txt", "~/Desktop/sub/x.txt",
        "~/Desktop/evil.desktop", "~/Desktop/EVIL.DESKTOP", "~/Desktop/.hidden.txt", "~/.config/autostart/x.desktop",
        "~/.hidden.txt", "~/Desktop/", "~/Desktop/../json.py", "/tmp/outside-home.txt", "~/Desktop/x.desktop.",
        "~/Desktop/x.desktop ", "~/Desktop/x.desktop\n", "~/Desktop/x.DESKTOP. .\t", "~/Desktop/x.desktop\x7f"}) {
    auto refused = write_page_file(path, "x");
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_NE(refused.error().find("不在页面可写的范围内"), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(fs::exists(home / "projects" / "app" / "json.py"));
  EXPECT_FALSE(fs::exists(home / "notes"));
  EXPECT_FALSE(fs::exists(home / "Desktop" / "sub"));
  EXPECT_FALSE(fs::exists(home / ".config" / "autostart" / "x.desktop"));
  for (const char* name : {"x.desktop.", "x.desktop ", "x.desktop\n"})
    EXPECT_FALSE(fs::exists(home / "Desktop" / name));

  // A desktop folder that is a link into a hidden folder is no exports folder.
  fs::rename(home / "Desktop", home / "Desktop-old");
  fs::create_directory_symlink(home / ".config" / "autostart", home / "Desktop");
  EXPECT_FALSE(write_page_file("~/Desktop/x.txt", "x").has_value());
  EXPECT_FALSE(fs::exists(home / ".config" / "autostart" / "x.txt"));
}

// ~/Desktop is the exports folder only as a folder of its own, or as a link to the desktop
// folder the user's XDG settings name when that one could be a material root; through any
// other link nothing is written, and the save dialog is the way.
TEST_F(PageFiles, ALinkedDesktopIsNoExportsFolder) {
  const fs::path home = test::test_home();
  const fs::path runtime = test::test_root() / "run";
  test::ScopedEnv xdg_runtime("XDG_RUNTIME_DIR", runtime.string());
  test::ScopedEnv xdg_config("XDG_CONFIG_HOME", std::nullopt);
  fs::create_directories(home / "projects" / "app");
  fs::create_directories(runtime / "systemd" / "user");
  fs::create_directories(home / "桌面");
  fs::create_directories(home / ".config" / "desk");
  struct Case {
    fs::path link_to;
    std::string xdg_desktop;  // the line's value in user-dirs.dirs; empty: no file
    bool taken;
  };
  const Case cases[] = {
      {home / "projects" / "app", "", false},
      {runtime / "systemd" / "user", "", false},
      {home / "projects" / "app", "\"$HOME/桌面\"", false},
      {home / "桌面", "\"$HOME/桌面\"", true},
      {home / "桌面", "\"" + (home / "桌面").string() + "\"", true},
      {home / "桌面", "\"$HOME/Desktop\"", false},
      {home / ".config" / "desk", "\"$HOME/.config/desk\"", false},
      {home, "\"$HOME\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link_to.string() + " " + c.xdg_desktop);
    fs::remove_all(home / "Desktop");
    fs::remove(home / ".config" / "user-dirs.dirs");
    if (!c.xdg_desktop.empty())
      test::write_text(home / ".config" / "user-dirs.dirs",
                       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=" + c.xdg_desktop + "\n");
    fs::create_directory_symlink(c.link_to, home / "Desktop");
    const fs::path landed = c.link_to / "json.py";
    auto written = write_page_file("~/Desktop/json.py", "import os\n");
    EXPECT_EQ(written.has_value(), c.taken) << (written ? *written : written.error());
    EXPECT_EQ(fs::exists(landed), c.taken);
    if (!c.taken) {
      EXPECT_NE(written.error().find("保存对话框里选的位置"), std::string::npos) << written.error();
    }
    fs::remove(landed);
  }
  // A desktop of its own again: taken.
  fs::remove(home / "Desktop");
  fs::create_directories(home / "Desktop");
  EXPECT_TRUE(write_page_file("~/Desktop/chat.txt", "x").has_value());
}

// A path the save dialog answered is one new file the page may make, and write again;
// its neighbours are not.
TEST_F(PageFiles, WriteFileTakesTheSaveDialogsAnswer) {
  fs::path dir = test::test_home() / "Documents" / "exports";
  fs::create_directories(dir);
  ASSERT_TRUE(shell::admit_save_target(dir / "chat.txt"));
  auto written = write_page_file((dir / "chat.txt").string(), "one");
  ASSERT_TRUE(written.has_value()) << written.error();
  ASSERT_TRUE(write_page_file((dir / "chat.txt").string(), "two").has_value());
  EXPECT_EQ(test::read_text(dir / "chat.txt"), "two");
  EXPECT_FALSE(write_page_file((dir / "json.py").string(), "x").has_value());
  EXPECT_FALSE(fs::exists(dir / "json.py"));
  shell::forget_dialog_choices();
}

// A path or name holding a NUL is refused whole: the part before it is never made.
TEST_F(PageFiles, ANulInAPathIsRefused) {
  const std::string nul("\0", 1);
  const fs::path home = test::test_home();
  const std::string nul_text = "路径或名字里有空字符（\\0），不能用";
  for (const std::string& path : {"~/Desktop/a.txt" + nul + ".sh", (picked_ / "b.txt").string() + nul + "x",
                                  (picked_ / ("dir" + nul)).string() + "/c.txt"}) {
    auto written = test::page_call("write_file", {{"path", path}, {"content", "x"}});
    ASSERT_FALSE(written.ok);
    EXPECT_EQ(test::reply_text(written), nul_text);
    auto read = test::page_call("read_file_base64", {{"path", path}});
    ASSERT_FALSE(read.ok);
    EXPECT_EQ(test::reply_text(read), nul_text);
  }
  EXPECT_FALSE(fs::exists(home / "Desktop" / "a.txt"));
  EXPECT_FALSE(fs::exists(picked_ / "b.txt"));
  EXPECT_FALSE(fs::exists(picked_ / "dir"));
}

// Every command that takes a path or a name refuses one holding a NUL before anything is
// resolved or made, wherever the text sits in its arguments; free text may hold one.
TEST_F(PageFiles, EveryPathOrNameArgumentRefusesANul) {
  const std::string nul("\0", 1);
  const std::string nul_text = "路径或名字里有空字符（\\0），不能用";
  const fs::path root = test::test_root() / "lib";
  fs::create_directories(root);
  shell::note_picked_folder(root);
  ASSERT_TRUE(test::page_call("work_settings_set", {{"materialRoot", root.string()}}).ok);
  test::write_text(picked_ / "ok.txt", "ok");
  const std::string ok_nul = (picked_ / "ok.txt").string() + nul;
  struct Case {
    const char* command;
    shell::Json args;
  };
  const Case cases[] = {
      {"asr_transcribe", {{"path", ok_nul + ".wav"}}},
      {"folder_create", {{"category", "character"}, {"name", "a" + nul + "b"}}},
      {"folder_create", {{"category", "character"}, {"parent", "x" + nul}, {"name", "b"}}},
      {"folder_rename", {{"category", "character"}, {"path", "a"}, {"name", "c" + nul}}},
      {"folder_delete", {{"category", "character"}, {"path", "a" + nul + "/b"}}},
      {"supervisor_apply_files", {{"targetDir", "s1" + nul + "/x"}, {"files", {{"AGENTS.md", "# a"}}}}},
      {"supervisor_apply_files", {{"targetDir", "s1"}, {"files", {{"AGENTS.md" + nul + "x", "# a"}}}}},
      {"asset_import", {{"paths", {(picked_ / "ok.txt").string(), ok_nul + ".png"}}, {"category", "character"}}},
      {"work_settings_set", {{"materialRoot", root.string() + nul + "/x"}}},
      {"work_asset_check", {{"path", ok_nul + ".png"}}},
      {"work_asset_text", {{"path", ok_nul}}},
      {"write_file", {{"path", ok_nul + ".sh"}, {"content", "x"}}},
      {"read_file_base64", {{"path", ok_nul}}},
      {"write_pindle_config", {{"key", "a" + nul + "b"}, {"value", 1}}},
      {"read_pindle_config", {{"key", "a" + nul}}},
      {"identity_write", {{"alias", "main"}, {"file", "AGENTS.md" + nul + ".x"}, {"content", "x"}}},
      {"agents_create_with_refresh", {{"alias", "bot" + nul + "x"}}},
      {"project_create", {{"name", "p" + nul}, {"format", "landscape"}}},
      {"design_free_create", {{"input", {{"prompt", "a cat"}, {"category", "scene"}, {"folder", "x" + nul}}}}},
      {"tts_synthesize", {{"text", "hi"}, {"outputPath", ok_nul + ".wav"}}},
      // Inside the raw JSON a command parses itself: the names and paths there too.
      {"email_account_save", {{"input", {{"alias", "work" + nul + "x"}, {"address", "a@b.cn"}, {"secret", "pw"}}}}},
      {"email_account_save", {{"input", {{"alias", "work"}, {"imap_host", "imap.b.cn" + nul}}}}},
      {"provider_create", {{"kind", "openai"}, {"alias", "p1"}, {"input", {{"name", "n" + nul}}}}},
      {"provider_update", {{"reference", "p1"}, {"input", {{"baseUrl", "http://127.0.0.1" + nul + "/v1"}}}}},
      {"gateway_rpc", {{"method", "agents.files.get"}, {"params", {{"name", "AGENTS.md" + nul + ".x"}}}}},
      {"risk_profile_save", {{"alias", "main"}, {"patch", {{"allowDirs", {"/home" + nul}}}}}},
      {"credential_answer", {{"payload", {{"id", "req" + nul + "/../x"}, {"secret", "s"}}}}},
  };
  for (const auto& c : cases) {
    auto reply = test::page_call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(test::reply_text(reply), nul_text) << c.command << " " << c.args.dump();
  }
  EXPECT_FALSE(fs::exists(root / "素材" / "人物" / "ab"));
  EXPECT_FALSE(fs::exists(root / "素材" / "人物" / "a"));
  // Free text is no path: a NUL there is only a character; so are the records the page
  // only passes on, and a secret inside a command's own JSON.
  auto strip = test::page_call("image_strip", {{"content", "a" + nul + "b"}});
  EXPECT_NE(test::reply_text(strip), nul_text);
  auto kept = test::page_call("write_pindle_config", {{"key", "notes"}, {"value", {{"draft", "a" + nul}}}});
  EXPECT_NE(test::reply_text(kept), nul_text);
  auto secret = test::page_call("email_account_save", {{"input", {{"alias", "work"}, {"secret", "p" + nul}}}});
  EXPECT_NE(test::reply_text(secret), nul_text);
  shell::forget_dialog_choices();
}

// The program's own folders wherever the environment puts them, even inside the home
// folder under names that are not hidden: no page path reaches one, whatever the user picked
// or dropped around it.
TEST(ProgramFolders, NoPagePathReachesThemWhereverTheyLie) {
  const fs::path home = test::test_home();
  const fs::path program = home / "opt" / "ostrelai" / "bin" / "ostrelai";
  struct Case {
    const char* variable;  // the environment that moves the folder; none for the install
    std::string value;
    fs::path file;  // what the page tries to plant or read there
  };
  const Case cases[] = {
      {"XDG_DATA_HOME", (home / "data").string(), home / "data" / "com.quennet.ostrelai" / "planted.json"},
      {"XDG_DATA_HOME", (home / "data").string(),
       home / "data" / "com.quennet.ostrelai" / "credentials" / "index.json"},
      {"XDG_DATA_HOME", (home / "data").string(), home / "data" / "ostrel" / "grant.json"},
      {"OSTREL_APP_DIR", (home / "ostrelwork").string(), home / "ostrelwork" / "planted.json"},
      {"OSTRELAI_CONFIG_DIR", (home / "ostrelcfg").string(), home / "ostrelcfg" / "config.toml"},
      {"OSTRELAI_CONFIG_DIR", (home / "ostrelcfg").string(),
       home / "ostrelcfg" / "data" / "cred-requests" / "res-1.json"},
      {"OSTRELAI_CRED_REQUESTS_DIR", (home / "credreq").string(), home / "credreq" / "res-2.json"},
      {nullptr, "", program.parent_path() / "support" / "fix-gateway-restart.sh"},
      {nullptr, "", program.parent_path().parent_path() / "lib" / "ostrelai" / "support" / "fix-gateway-restart.sh"},
      {nullptr, "", program.parent_path().parent_path() / "lib" / "ostrelai" / "runtime" / "node" / "x.js"},
  };
  fs::create_directories(program.parent_path().parent_path() / "lib" / "ostrelai" / "runtime" / "node");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    std::optional<test::ScopedEnv> env;
    if (c.variable) env.emplace(c.variable, c.value);
    shell::page_file_scope().clear();
    shell::asset_scope().clear();
    shell::forget_dialog_choices();
    set_up_page_file_scope({}, program);
    const fs::path folder = c.file.parent_path();
    fs::create_directories(folder);

    // A new file: straight, through a save dialog's answer, as the desktop folder.
    EXPECT_FALSE(shell::admit_save_target(c.file));
    EXPECT_FALSE(write_page_file(c.file.string(), "x").has_value());
    EXPECT_FALSE(fs::exists(c.file));

    // An existing one, dropped: neither read nor addressed as an asset.
    test::write_text(c.file, "secret", 0600);
    shell::admit_dropped({c.file.string()});
    EXPECT_FALSE(read_page_file_base64(c.file.string()).has_value());
    EXPECT_FALSE(shell::asset_scope().allows(c.file));
    EXPECT_EQ(shell::reveal_refusal(c.file.string()), "Path does not exist: " + c.file.string());

    // As the material root, picked in the dialog: the folder, or one around it.
    for (const fs::path& root : {folder, folder.parent_path()}) {
      shell::note_picked_folder(root);
      auto set = work::set_material_root(nullptr, root.string());
      EXPECT_FALSE(set.has_value()) << root;
      EXPECT_FALSE(fs::exists(root / "素材")) << root;
      EXPECT_FALSE(fs::exists(root / ".ostrel-work")) << root;
    }
    EXPECT_EQ(test::read_text(c.file), "secret");
  }
  shell::page_file_scope().clear();
  shell::asset_scope().clear();
  shell::forget_dialog_choices();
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

// Another program's file made at the same name within one tick of the birth clock may get
// the inode number freed a moment before, and the same birth time: only the generation of
// the inode tells it from the file write_file made. Here the inode's generation is moved on
// as a new file's would be.
TEST_F(PageFiles, WriteFileTellsANewFileAtAReusedInodeFromItsOwn) {
  const fs::path own = picked_ / "exports" / "reused.txt";
  ASSERT_TRUE(write_page_file(own.string(), "first").has_value());
  core::UniqueFd fd(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  int generation = 0;
  if (::ioctl(fd.get(), FS_IOC_GETVERSION, &generation) != 0)
    GTEST_SKIP() << "the test folder's file system keeps no inode generation";
  ++generation;
  if (::ioctl(fd.get(), FS_IOC_SETVERSION, &generation) != 0)
    GTEST_SKIP() << "the inode generation cannot be set here: " << std::strerror(errno);
  auto refused = write_page_file(own.string(), "second");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "文件已存在：" + own.string());
  EXPECT_EQ(test::read_text(own), "first");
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
