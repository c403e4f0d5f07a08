// Choosing the material root, the settings file, the folder tree and the asset scope.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/paths.h"
#include "shell/file_scope.h"
#include "support/captured_log.h"
#include "support/temp_home.h"
#include "work/work.h"
#include "work_fixture.h"

namespace ostrel::test {
namespace {

fs::path expand_home_for_test(const std::string& input) { return work::expand_home_path(input); }

// Gives the refusal text, or "<accepted>" when the root was taken, so that both outcomes can be
// compared with one EXPECT_EQ. An accepted call has its full effect: settings stored and the tree
// built.
std::string set_error(std::string_view input) {
  auto r = work::set_material_root(nullptr, input);
  return r ? std::string("<accepted>") : r.error();
}

// The answer for a folder the user picked in the dialog: the checks after the pick.
std::string picked_error(const std::string& input) {
  // The pick is noted first, since a folder that was not picked gets a general answer that would
  // hide the check under test.
  shell::note_picked_folder(expand_home_for_test(input));
  return set_error(input);
}

TEST(WorkRoot, RefusalsOfACandidate) {
  fs::path home = test_home();
  // The variable set below moves the program's configuration folder into the test tree, so its
  // refusals can be tried without the real one. It is unset at the end because the environment is
  // shared by the whole process.
  fs::path app = test_root() / "conf" / "app";
  fs::create_directories(app / "inner");
  ::setenv("OSTREL_APP_DIR", app.c_str(), 1);
  write_text(test_root() / "plain.txt", "x");
  fs::create_directory_symlink(home, test_root() / "home-link");
  // Refusals about home name the resolved folder, not the text typed, so the expected text needs
  // the canonical path as well.
  std::string resolved_home = fs::canonical(home).string();

  struct Case {
    std::string input;
    std::string error;
  };
  // Blanks around the input are dropped before the messages quote it. "//" and "/." both come down
  // to the root directory. The test root holds home and the configuration folder, while "conf"
  // holds only the latter, and containing either is enough. /proc/sys exists but takes no new
  // files, which leaves the write probe to refuse it.
  const Case cases[] = {
      {"   ", "还没有选素材目录"},
      {"lib/x", "要绝对路径（收到「lib/x」）"},
      {"  rel  ", "要绝对路径（收到「rel」）"},
      {"//", "不能选根目录 /"},
      {"/.", "不能选根目录 /"},
      {(test_root() / "nowhere").string(), "这个目录不存在：" + (test_root() / "nowhere").string()},
      {(test_root() / "plain.txt").string(), "这是个文件，不是目录：" + (test_root() / "plain.txt").string()},
      {(test_root() / "home-link").string(), "不能把整个家目录当素材库：" + resolved_home},
      {"~", "不能把整个家目录当素材库：" + resolved_home},
      {app.string(), "不能放在程序配置目录里（" + app.string() + "）—— 素材不该和配置混在一起"},
      {(app / "inner").string(), "不能放在程序配置目录里（" + (app / "inner").string() + "）—— 素材不该和配置混在一起"},
      {test_root().string(), "这个目录包含家目录或程序配置目录，不能当素材库：" + test_root().string()},
      {(test_root() / "conf").string(),
       "这个目录包含家目录或程序配置目录，不能当素材库：" + (test_root() / "conf").string()},
      {"/proc/sys", "这个目录写不进去：/proc/sys"},
  };
  for (const auto& c : cases) EXPECT_EQ(picked_error(c.input), c.error) << c.input;
  EXPECT_FALSE(fs::exists(work::work_settings_path())) << "no refusal writes the settings";
  EXPECT_FALSE(fs::exists("/proc/sys/.ostrel-write-probe"));
  ::unsetenv("OSTREL_APP_DIR");
}

// The text names two folders: root is the one asked for, resolved, and folder is the private one
// that causes the refusal. For ~/.hidden/deep these are ~/.hidden/deep and ~/.hidden.
std::string private_refusal(const fs::path& root, const fs::path& folder) {
  return "不能放在隐藏目录或私密目录里（" + root.string() + "）—— 素材库会交给页面读写，" + folder.string() +
         " 放的是密钥和配置";
}

// Each private folder of home, its inside, any hidden folder and links into them: refused
// before anything is written, the folder left without a work tree.
TEST(WorkRoot, PrivateAndHiddenFoldersOfHomeAreRefused) {
  const fs::path home = fs::canonical(test_home());
  struct Case {
    std::string input;
    fs::path root, folder;
  };
  std::vector<Case> cases;
  // Going through the program's own list means that a folder added to it is tested without a
  // change here. Each is tried as itself, as a folder inside it and written with "~".
  for (std::string_view name : core::kPrivateHomeFolders) {
    const fs::path folder = home / fs::path(name);
    fs::create_directories(folder / "inner");
    cases.push_back({folder.string(), folder, folder});
    cases.push_back({(folder / "inner").string(), folder / "inner", folder});
    cases.push_back({"~/" + std::string(name), folder, folder});
  }
  fs::create_directories(home / ".hidden" / "deep");
  // Videos is an ordinary folder; the hidden part comes further down. The refusal names
  // Videos/.cache, the first hidden folder on the way, and not the "x" that was asked for.
  fs::create_directories(home / "Videos" / ".cache" / "x");
  fs::create_directory_symlink(home / ".ssh", home / "Videos-ssh");
  cases.push_back({(home / ".hidden").string(), home / ".hidden", home / ".hidden"});
  cases.push_back({(home / ".hidden" / "deep").string(), home / ".hidden" / "deep", home / ".hidden"});
  cases.push_back(
      {(home / "Videos" / ".cache" / "x").string(), home / "Videos" / ".cache" / "x", home / "Videos" / ".cache"});
  // The link's own name looks ordinary, so the refusal shows that the check runs on the resolved
  // path; both folders in the text are the real .ssh.
  cases.push_back({(home / "Videos-ssh").string(), home / ".ssh", home / ".ssh"});
  for (const auto& c : cases) {
    EXPECT_EQ(picked_error(c.input), private_refusal(c.root, c.folder)) << c.input;
    EXPECT_FALSE(fs::exists(c.root / ".ostrel-work")) << c.input;
    EXPECT_FALSE(fs::exists(c.root / "素材")) << c.input;
  }
  EXPECT_FALSE(fs::exists(work::work_settings_path())) << "no refusal writes the settings";
  EXPECT_FALSE(shell::asset_scope().allows(home / ".ssh" / "id_rsa"));
  EXPECT_FALSE(shell::page_file_scope().allows(home / ".ssh" / "id_rsa"));
  // An ordinary folder of home is still a root.
  fs::create_directories(home / "Videos" / "work");
  // The counterpart of the refusals above: without it a check that refused all of home would pass
  // this test too.
  shell::note_picked_folder(home / "Videos" / "work");
  EXPECT_EQ(set_error((home / "Videos" / "work").string()), "<accepted>");
}

// A folder the user did not pick gets one answer, whatever is there: nothing missing, a
// file or a private folder, and not where a link leads.
TEST(WorkRoot, AFolderNotPickedGetsOneAnswerWhateverIsThere) {
  const fs::path home = test_home();
  write_text(test_root() / "plain.txt", "x");
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / "projects");
  fs::create_directory_symlink(home / ".ssh", home / "ssh-link");
  const std::string refusal = "素材目录要在系统的选择文件夹对话框里选（点「选择…」）：";
  // The paths differ in what is there: nothing, a file, a private folder, a link, an ordinary
  // folder and a path with "..". The answer repeats the path as given, neither resolved nor
  // shortened, so it tells the page nothing about the disk.
  for (const fs::path& p : {test_root() / "nowhere", test_root() / "nowhere" / "deeper", test_root() / "plain.txt",
                            home / ".ssh", home / "ssh-link", home / "projects", home / "projects" / ".." / ".ssh"}) {
    EXPECT_EQ(set_error(p.string()), refusal + p.string()) << p;
  }
  // "~" is the one thing replaced in the answer, which needs only the home path and no look at the
  // folder.
  EXPECT_EQ(set_error("~/.ssh"), refusal + (home / ".ssh").string());
  EXPECT_FALSE(fs::exists(work::work_settings_path()));
}

// A private folder kept elsewhere through a link (dotfiles): its real place is private too,
// and so is a folder that contains it.
TEST(WorkRoot, APrivateFolderThatIsALinkIsPrivateWhereItLeads) {
  const fs::path home = fs::canonical(test_home());
  const fs::path dotfiles = fs::canonical(test_root()) / "dotfiles";
  fs::create_directories(dotfiles / "config" / "app");
  fs::create_directory_symlink(dotfiles / "config", home / ".config");
  // The first folder in the text is the real place in dotfiles, the second the name in home that
  // makes it private, since the target's own name "config" gives the user no reason.
  EXPECT_EQ(picked_error((dotfiles / "config" / "app").string()),
            private_refusal(dotfiles / "config" / "app", home / ".config"));
  // dotfiles has neither a hidden name nor a place in home. It is refused because the real .config
  // lies inside, just as a folder that contains home would be.
  EXPECT_EQ(picked_error(dotfiles.string()), "这个目录包含家目录或程序配置目录，不能当素材库：" + dotfiles.string());
  EXPECT_FALSE(fs::exists(work::work_settings_path()));
}

// A settings file that already names a private folder (written by hand or by an older
// version): still readable, but the root is neither granted nor used by any work command.
TEST(WorkRoot, AStoredPrivateRootIsNeverGranted) {
  const fs::path ssh = fs::canonical(test_home()) / ".ssh";
  write_text(ssh / "id_rsa", "KEY");
  // Puts the path into the settings without going through set_material_root, which would refuse
  // it.
  store_root(ssh);
  CapturedLog::instance().clear();
  work::grant_asset_scope_on_start();
  auto lines = CapturedLog::instance().take("ostrelai_lib::work::asset_scope");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "asset scope: 素材目录不可用，本次不开大图权限：" + private_refusal(ssh, ssh));
  EXPECT_FALSE(shell::asset_scope().allows(ssh / "id_rsa"));
  EXPECT_FALSE(shell::page_file_scope().allows(ssh / "id_rsa"));
  // The stored root is checked again at each use, not only when it is chosen: the commands below
  // each refuse it on their own, and none creates the work folder in it.
  EXPECT_EQ(work::require_material_root().error(), private_refusal(ssh, ssh));
  EXPECT_FALSE(work::init_work_root().has_value());
  EXPECT_FALSE(work::asset_scope_sync_command().has_value());
  EXPECT_FALSE(fs::exists(ssh / ".ostrel-work"));
  EXPECT_FALSE(work::read_material_text((ssh / "id_rsa").string())["ok"].get<bool>());
  // The status still shows the stored path, together with the reason it cannot be used, so the
  // page can explain the state. Checking does not clear or rewrite the setting.
  auto status = work::build_work_settings_status();
  EXPECT_EQ(status["materialRoot"], ssh.string());
  EXPECT_EQ(status["rootOk"], false);
  EXPECT_EQ(status["rootError"], private_refusal(ssh, ssh));
  EXPECT_EQ(work::load_work_settings().material_root, ssh.string());
}

// The page may name any folder; the root becomes only one the user picked in the native
// folder dialog this run, or the stored one again. Nothing is written into any other.
TEST(WorkRoot, OnlyAPickedFolderOrTheStoredRootIsTaken) {
  const fs::path home = fs::canonical(test_home());
  const fs::path projects = home / "projects";
  write_text(projects / "app" / ".env", "TOKEN=1");
  const fs::path picked = home / "Videos" / "lib";
  fs::create_directories(picked);
  fs::create_directory_symlink(picked, home / "lib-link");
  const std::string refusal = "素材目录要在系统的选择文件夹对话框里选（点「选择…」）：";
  // The refusal quotes the expanded path, hence the same expansion in the expected text. Both the
  // folder and one inside it are tried, and the checks below show that neither got a work tree or
  // a grant.
  for (const std::string& input : {projects.string(), std::string("~/projects"), (projects / "app").string()}) {
    EXPECT_EQ(set_error(input), refusal + expand_home_for_test(input).string()) << input;
  }
  EXPECT_FALSE(fs::exists(projects / "素材"));
  EXPECT_FALSE(fs::exists(projects / ".ostrel-work"));
  EXPECT_FALSE(fs::exists(work::work_settings_path()));
  EXPECT_FALSE(shell::page_file_scope().allows(projects / "app" / ".env"));
  EXPECT_FALSE(shell::page_file_scope().allows(projects / "app" / "main.py"));

  // A NUL is refused as such, and nothing is made at the part before it.
  EXPECT_EQ(set_error((picked / "sub").string() + std::string("\0x", 2)), "路径或名字里有空字符（\\0），不能用");
  EXPECT_FALSE(fs::exists(picked / "sub"));

  // Picked (by any name that leads there): taken, its tree made, hidden names kept from the page.
  shell::note_picked_folder(home / "lib-link");
  EXPECT_EQ(set_error(picked.string()), "<accepted>");
  EXPECT_TRUE(fs::exists(picked / "素材" / "人物"));
  EXPECT_TRUE(fs::exists(picked / ".ostrel-work" / "index.db"));
  EXPECT_TRUE(shell::page_file_scope().allows(picked / "素材" / "人物" / "a.png"));
  // Granting the root covers everything below it except hidden names, so the database stays closed
  // to both scopes although it lies inside the tree.
  EXPECT_FALSE(shell::page_file_scope().allows(picked / ".ostrel-work" / "index.db"));
  EXPECT_FALSE(shell::asset_scope().allows(picked / ".ostrel-work" / "index.db"));

  // The stored root again, in a later run with no pick: kept as it is.
  shell::forget_dialog_choices();
  EXPECT_EQ(set_error(picked.string()), "<accepted>");
  EXPECT_EQ(work::load_work_settings().material_root, picked.string());
  // The refusal changes nothing: the root stored before is still in the settings afterwards.
  EXPECT_EQ(set_error(projects.string()), refusal + projects.string());
  EXPECT_EQ(work::load_work_settings().material_root, picked.string());
  // The scopes are shared by the whole process, so they are emptied lest the next test start with
  // this root granted.
  shell::page_file_scope().clear();
  shell::asset_scope().clear();
}

TEST(WorkRoot, AHomePathThroughALinkIsStoredResolved) {
  fs::path elsewhere = test_root() / "elsewhere";
  fs::create_directories(elsewhere / "deep");
  fs::create_directories(elsewhere / "y");
  // x leads to elsewhere/deep, so on disk "~/x/../y" is elsewhere/y. Cutting "x/.." out of the
  // text would give ~/y, which does not exist; the link has to be followed before the "..".
  fs::create_directory_symlink(elsewhere / "deep", test_home() / "x");
  shell::note_picked_folder(elsewhere / "y");
  auto status = work::set_material_root(nullptr, "  ~/x/../y ");
  ASSERT_TRUE(status.has_value()) << status.error();
  std::string stored = fs::canonical(elsewhere / "y").string();
  EXPECT_EQ(text_of(*status, "materialRoot"), stored);
  EXPECT_EQ((*status)["version"], 1);
  EXPECT_EQ((*status)["rootOk"], true);
  EXPECT_TRUE((*status)["rootError"].is_null());
  std::string confirmed = text_of(*status, "materialRootConfirmedAt");
  // 25 characters is the length of a time with a numeric offset, such as
  // 2026-01-02T03:04:05+08:00. In UTC it must end in +00:00 and not in Z, which would be shorter.
  EXPECT_EQ(confirmed.size(), 25u) << confirmed;
  EXPECT_FALSE(confirmed.ends_with("Z"));
  for (const char* sub : {".ostrel-work/index.db", "素材/人物", "素材/海报", "项目"}) {
    EXPECT_TRUE(fs::exists(fs::path(stored) / sub)) << sub;
  }
  auto root = work::require_material_root();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->string(), stored);
}

TEST(WorkRoot, APlantedProbeLinkLeavesItsTargetAlone) {
  fs::path root = test_root() / "lib";
  fs::create_directories(root);
  write_text(test_root() / "victim.txt", "keep me");
  // The probe's name is already taken by a link to another file. Opening it for writing in the
  // usual way would follow the link and change victim.txt.
  fs::create_symlink(test_root() / "victim.txt", root / ".ostrel-write-probe");
  shell::note_picked_folder(root);
  ASSERT_TRUE(work::set_material_root(nullptr, root.string()).has_value());
  EXPECT_EQ(read_text(test_root() / "victim.txt"), "keep me");
  // symlink_status looks at the link itself, so this also fails for a link left dangling, which a
  // plain exists would report as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".ostrel-write-probe")));
}

TEST(WorkRoot, ATreeThatCannotBeBuiltLeavesNoRoot) {
  fs::path root = test_root() / "lib";
  // The root itself can be written to, so the probe passes, and the failure comes only when 人物 is
  // to be made below a plain file. That is the later of the two stages, after the folder was
  // accepted.
  write_text(root / "素材", "a file where a folder goes");
  shell::note_picked_folder(root);
  auto r = work::set_material_root(nullptr, root.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("目录能写，但建工作区结构失败：建 " + (root / "素材/人物").string() + " 失败："))
      << r.error();
  // Building stops at the first folder that fails, so those later in the order are not made.
  EXPECT_FALSE(fs::exists(root / "项目"));
  work::WorkSettings after = work::load_work_settings();
  EXPECT_FALSE(after.material_root.has_value());
  EXPECT_FALSE(after.material_root_confirmed_at.has_value());
  // Settings that were never written read as version 0. A 1 here means the failed attempt did
  // leave a settings file, but one without the root and its time.
  EXPECT_EQ(after.version, 1u);
}

TEST(WorkSettingsFile, DamagedFilesReadAsNoRoot) {
  // In turn: a root of the wrong type, a repeated key, text after the object, a negative and a
  // fractional version, an array and an empty file. Several of them contain a usable-looking "/a",
  // which a lenient reader would take.
  const char* texts[] = {
      R"({"materialRoot": 5, "version": 1})",
      R"({"materialRoot": "/a", "materialRoot": "/b", "version": 1})",
      R"({"materialRoot": "/a", "version": 1} trailing)",
      R"({"materialRoot": "/a", "version": -1})",
      R"({"materialRoot": "/a", "version": 1.5})",
      R"(["/a"])",
      "",
  };
  for (const char* text : texts) {
    write_text(work::work_settings_path(), text);
    work::WorkSettings s = work::load_work_settings();
    EXPECT_FALSE(s.material_root.has_value()) << text;
    // The first three texts have a valid version 1, yet 0 is expected: one bad part discards the
    // whole file, not just its own field.
    EXPECT_EQ(s.version, 0u) << text;
  }
  // A null root, a missing version and an unknown key are not damage, so the model next to them is
  // still read.
  write_text(work::work_settings_path(), R"({"materialRoot": null, "imageModel": "m", "other": {"x": 1}})");
  work::WorkSettings s = work::load_work_settings();
  EXPECT_FALSE(s.material_root.has_value());
  EXPECT_EQ(s.image_model, "m");
}

TEST(WorkSettingsFile, TheWriterKeepsItsKeyOrderAndLayout) {
  work::WorkSettings s;
  s.material_root = "/data/素材库";
  s.material_root_confirmed_at = "2026-01-02T03:04:05+08:00";
  s.image_model = "MiniMax-H3-Image";
  s.version = 1;
  ASSERT_TRUE(work::save_work_settings(s).has_value());
  // The order is the writer's own and not alphabetical, with two blanks of indent and a final
  // newline. The text outside ASCII is written as it is, without escapes.
  EXPECT_EQ(read_text(work::work_settings_path()),
            "{\n  \"materialRoot\": \"/data/素材库\",\n  \"materialRootConfirmedAt\": \"2026-01-02T03:04:05+08:00\",\n"
            "  \"imageModel\": \"MiniMax-H3-Image\",\n  \"version\": 1\n}\n");
  work::WorkSettings model_only;
  model_only.image_model = "m";
  ASSERT_TRUE(work::save_work_settings(model_only).has_value());
  // Fields that are not set are left out instead of written as null; version is written even when
  // it is 0.
  EXPECT_EQ(read_text(work::work_settings_path()), "{\n  \"imageModel\": \"m\",\n  \"version\": 0\n}\n");
  EXPECT_FALSE(fs::exists(work::work_settings_path().string() + ".tmp"));
}

// Private like every file of the data root, under the common umask and also where an
// earlier save left it readable.
TEST(WorkSettingsFile, TheFileIsPrivate) {
  write_text(work::work_settings_path(), "{}", 0644);
  // With umask 022 a file created in the usual way would get 0644, so 0600 can come only from a
  // mode the writer sets itself. The file already there with 0644 shows that an old mode is not
  // carried over.
  mode_t before = ::umask(022);
  work::WorkSettings s;
  s.image_model = "m";
  // The result is kept and checked only after the umask is back. A failing assert leaves the test
  // at once, and the changed umask would then apply to the rest of the process.
  auto saved = work::save_work_settings(s);
  ::umask(before);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(test::file_mode(work::work_settings_path()), 0600u);
}

// Having no root is worded in two ways: the status says none was chosen, the init command that
// none was set. Tests and page texts must not swap them.
TEST(WorkSettingsFile, TheStatusAndTheTwoNoRootTexts) {
  auto status = work::build_work_settings_status();
  EXPECT_TRUE(status["materialRoot"].is_null());
  EXPECT_EQ(status["version"], 0);
  EXPECT_EQ(status["rootOk"], false);
  EXPECT_EQ(status["rootError"], "还没有选素材目录");
  // The suggestion comes in two forms, one with "~" to show and one expanded to a full path.
  // Neither has been created or checked at this point.
  EXPECT_EQ(status["suggestedRoot"], "~/Videos/Ostrel工作区");
  EXPECT_EQ(status["suggestedRootExpanded"], (test_home() / "Videos/Ostrel工作区").string());
  auto init = work::init_work_root();
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error(), "还没有设置素材目录");

  fs::path gone = test_root() / "gone";
  store_root(gone);
  // A stored root that has disappeared is reported with its path, and not as if no root had been
  // set.
  EXPECT_EQ(work::require_material_root().error(), "这个目录不存在：" + gone.string());
  EXPECT_EQ(work::build_work_settings_status()["rootError"], "这个目录不存在：" + gone.string());
}

TEST(WorkSettingsFile, RootInitBuildsTheTree) {
  fs::path root = make_root();
  auto init = work::init_work_root();
  ASSERT_TRUE(init.has_value()) << init.error();
  // Comparing the dumps also fixes the order of the keys and of the categories, which a comparison
  // of parsed values might not show.
  EXPECT_EQ(init->dump(),
            core::OrderedJson({{"materialRoot", root.string()},
                               {"categories", {"character", "scene", "prop", "voice", "music", "copy", "poster"}},
                               {"dbPath", (root / ".ostrel-work/index.db").string()}})
                .dump());
  EXPECT_TRUE(fs::is_regular_file(root / ".ostrel-work/index.db"));
}

TEST(WorkPaths, HomeExpansionAndComponentEquality) {
  std::string home = test_home().string();
  // Only "~" alone or followed by a slash is replaced. "~bob/x" stays as it is, so it is a
  // relative path for the later checks, and "~/" keeps its final slash.
  EXPECT_EQ(work::expand_home_path(" ~/Videos/x ").string(), home + "/Videos/x");
  EXPECT_EQ(work::expand_home_path("~").string(), home);
  EXPECT_EQ(work::expand_home_path("~/").string(), home + "/");
  EXPECT_EQ(work::expand_home_path("~bob/x").string(), "~bob/x");
  EXPECT_EQ(work::expand_home_path("").string(), "");
  // Equality goes by path components, so doubled slashes, "." and a slash at the end do not count.
  // Comparing std::filesystem paths directly would tell "/a/b/" from "/a/b", because the first has
  // an empty last component.
  EXPECT_TRUE(work::paths_equal("/a/b/", "/a//b"));
  EXPECT_TRUE(work::paths_equal("/a/./b", "/a/b"));
  EXPECT_FALSE(work::paths_equal("/a/b", "/a/b/c"));
}

// The asset scope: one root at a time, checked on canonical paths.
TEST(WorkAssetScope, OnlyTheCurrentRootIsServed) {
  fs::path a = make_root("a");
  fs::path b = test_root() / "b";
  fs::create_directories(b);
  write_text(a / "x.txt", "a");
  write_text(b / "x.txt", "b");
  ASSERT_TRUE(work::sync_asset_scope(a).has_value());
  EXPECT_TRUE(shell::asset_scope().allows(a / "x.txt"));
  EXPECT_TRUE(shell::page_file_scope().allows(a / "x.txt"));
  // Syncing replaces the granted root instead of adding one, and the picture scope and the page's
  // file scope change together. The return to a further down shows that a root once dropped can be
  // granted again.
  ASSERT_TRUE(work::sync_asset_scope(b).has_value());
  EXPECT_FALSE(shell::asset_scope().allows(a / "x.txt"));
  EXPECT_FALSE(shell::page_file_scope().allows(a / "x.txt"));
  EXPECT_TRUE(shell::asset_scope().allows(b / "x.txt"));
  ASSERT_TRUE(work::sync_asset_scope(a).has_value());
  EXPECT_TRUE(shell::asset_scope().allows(a / "x.txt"));
  EXPECT_FALSE(shell::asset_scope().allows(b / "x.txt"));
}

TEST(WorkAssetScope, TheStartUpGrantLogsWhatItDid) {
  CapturedLog::instance().clear();
  work::grant_asset_scope_on_start();
  // take hands over the lines and removes them, so each step below counts only what its own call
  // logged.
  EXPECT_TRUE(CapturedLog::instance().take("ostrelai_lib::work::asset_scope").empty()) << "no root, no line";

  store_root(test_root() / "gone");
  work::grant_asset_scope_on_start();
  auto refused = CapturedLog::instance().take("ostrelai_lib::work::asset_scope");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message,
            "asset scope: 素材目录不可用，本次不开大图权限：这个目录不存在：" + (test_root() / "gone").string());

  fs::path root = make_root();
  write_text(root / "x.png", "x");
  work::grant_asset_scope_on_start();
  auto granted = CapturedLog::instance().take("ostrelai_lib::work::asset_scope");
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].message, "asset scope: 已放行素材根 " + fs::canonical(root).string() + "（递归）");
  EXPECT_TRUE(shell::asset_scope().allows(root / "x.png"));

  // The root stored before this was good and granted. Home is refused with a single line and its
  // private files stay closed.
  store_root(test_home());
  work::grant_asset_scope_on_start();
  auto home = CapturedLog::instance().take("ostrelai_lib::work::asset_scope");
  ASSERT_EQ(home.size(), 1u);
  EXPECT_TRUE(home[0].message.starts_with("asset scope: 素材目录不可用，本次不开大图权限：这个目录包含家目录"))
      << home[0].message;
  EXPECT_FALSE(shell::asset_scope().allows(test_home() / ".ssh/id_rsa"));
}

TEST(WorkAssetScope, PrivateAndFilesystemRootsAreNeverGranted) {
  fs::path lib = make_root();
  // A good root is granted first, so that the last check can show what the refused ones do to an
  // existing grant.
  ASSERT_TRUE(work::sync_asset_scope(lib).has_value());
  for (const fs::path& bad : {fs::path("/"), test_home(), test_root(), core::data_root()}) {
    // Makes sure each folder exists, so the refusal cannot be due to a missing one.
    fs::create_directories(bad);
    EXPECT_FALSE(work::sync_asset_scope(bad).has_value()) << bad;
  }
  EXPECT_EQ(work::sync_asset_scope("/").error(), "拒绝把文件系统根目录放进素材 scope");
  EXPECT_FALSE(shell::asset_scope().allows(test_home() / ".ssh/id_rsa"));
  // A refused sync leaves the earlier grant in force, reported by its canonical path.
  EXPECT_EQ(work::granted_material_root(), fs::canonical(lib));
}

TEST(WorkAssetScope, TheFileCheckTable) {
  fs::path real = test_root() / "real-lib";
  fs::create_directories(real / "素材/人物");
  fs::create_directory_symlink(real, test_root() / "lib");
  // The root is stored by the name of a link, so files must be accepted through the link as well
  // as by their real path.
  store_root(test_root() / "lib");
  // "real-lib2" begins with the text "real-lib" but is a different folder. A comparison of plain
  // string prefixes would let it in.
  fs::path sibling = test_root() / "real-lib2";
  write_text(sibling / "s.txt", "s");
  write_text(real / "素材/人物/a.txt", "a");
  write_text(test_root() / "outside.txt", "o");
  fs::create_symlink(test_root() / "outside.txt", real / "素材/人物/escape.txt");
  struct Case {
    std::string path;
    bool ok;
    std::string reason;
  };
  // "not_file" and "missing" are given only for places inside the root. A relative or an empty
  // path counts as outside, and so does the link escape.txt, which lies inside but leads out: its
  // target decides.
  const Case cases[] = {
      {(test_root() / "lib/素材/人物/a.txt").string(), true, "<null>"},
      {(real / "素材/人物/a.txt").string(), true, "<null>"},
      {(sibling / "s.txt").string(), false, "outside_root"},
      {"素材/人物/a.txt", false, "outside_root"},
      {"", false, "outside_root"},
      {(real / "素材/人物").string(), false, "not_file"},
      {(real / "素材/人物/gone.txt").string(), false, "missing"},
      {(real / "素材/人物/escape.txt").string(), false, "outside_root"},
      // Outside the root one answer, whether anything is there or not.
      {(test_root() / "outside.txt").string(), false, "outside_root"},
      {(test_root() / "gone-outside.txt").string(), false, "outside_root"},
      {(test_root() / "nowhere" / "x.txt").string(), false, "outside_root"},
  };
  for (const auto& c : cases) {
    auto check = work::check_material_file(c.path);
    EXPECT_EQ(check["ok"], c.ok) << c.path << " " << check.dump();
    EXPECT_EQ(text_of(check, "reason"), c.reason) << c.path;
  }
  auto ok = work::check_material_file((test_root() / "lib/素材/人物/a.txt").string());
  // The answer carries the canonical path, so a file asked for through the link comes back under
  // its real place.
  EXPECT_EQ(ok["path"], fs::canonical(real / "素材/人物/a.txt").string());
  EXPECT_EQ(ok["message"], "");
  EXPECT_EQ(work::check_material_file("rel")["message"], "只接受绝对路径");
}

// Below the root only the program's own picture places are shown by address (the
// generators' staged candidates in a category, the poster backgrounds); text is read from
// no hidden place at all; a hidden name answers alike whether it exists or not.
TEST(WorkAssetScope, HiddenNamesAndThePicturePlaces) {
  fs::path root = test_root() / "lib";
  fs::create_directories(root / "素材/人物");
  store_root(root);
  const fs::path candidate = root / "素材/海报/sub/.pending/gj-20261231-abcd/c.png";
  const fs::path background = root / "素材/海报/.bg-cache/k1.jpg";
  const fs::path scene = root / "素材/场景/.pending/gj-20261231-abcd/s.png";
  for (const fs::path& p : {candidate, background, scene}) write_text(p, "png");
  struct Case {
    fs::path path;
    bool shown;
  };
  // .pending counts only inside a category, directly or in a folder of it, and .bg-cache only
  // directly in 海报. So 素材/.pending, 人物/.bg-cache and sub/.bg-cache are refused. Being in a staging
  // folder does not help a second hidden name, such as .env or another .pending below it.
  const Case cases[] = {
      {candidate, true},
      {background, true},
      {scene, true},
      {root / ".pending/top.txt", false},
      {root / "a/.pending/secret.txt", false},
      {root / "x/.bg-cache/notes.txt", false},
      {root / "素材/.pending/gj-20261231-abcd/c.png", false},
      {root / "素材/人物/.bg-cache/k1.jpg", false},
      {root / "素材/海报/sub/.bg-cache/k1.jpg", false},
      {root / "素材/海报/.pending/gj-20261231-abcd/.env", false},
      {root / "素材/海报/.pending/.pending/c.png", false},
      {root / ".ostrel-work/index.db", false},
      {root / ".ostrel-work/gone.db", false},
  };
  for (const auto& c : cases) {
    // The refused files are really created, except gone.db. It must get the same reason and
    // message as index.db, so the answer does not tell whether a hidden file exists.
    if (!c.shown && c.path.filename() != "gone.db") write_text(c.path, "secret");
    auto check = work::check_material_file(c.path.string());
    EXPECT_EQ(check["ok"], c.shown) << c.path << " " << check.dump();
    // Reading as text is refused for the three shown pictures too; the exception for them covers
    // the file check alone.
    auto text = work::read_material_text(c.path.string());
    EXPECT_EQ(text["ok"], false) << c.path;
    if (!c.shown) {
      EXPECT_EQ(text_of(check, "reason"), "scope_denied") << c.path;
      EXPECT_EQ(text_of(check, "message"), "隐藏文件和隐藏目录里的文件应用内不打开；请用系统应用打开");
    }
  }
  EXPECT_EQ(work::read_material_text(candidate.string())["message"],
            "隐藏文件和隐藏目录里的文件应用内不打开；请用系统应用打开");
  shell::page_file_scope().clear();
  shell::asset_scope().clear();
}

TEST(WorkAssetScope, TextReadingStopsAtOneMebibyte) {
  fs::path root = make_root();
  // The limit is inclusive: 1048576 bytes are still read, one more is not.
  write_text(root / "exact.txt", std::string(1024 * 1024, 'a'));
  write_text(root / "over.txt", std::string(1024 * 1024 + 1, 'a'));
  write_text(root / "latin.txt", "caf\xe9");
  auto exact = work::read_material_text((root / "exact.txt").string());
  EXPECT_EQ(exact["ok"], true);
  EXPECT_EQ(exact["bytes"], 1024 * 1024);
  auto over = work::read_material_text((root / "over.txt").string());
  // For a file over the limit the text is null, but bytes still gives the real size, 1048577, so
  // the page can tell the user why it is not shown.
  EXPECT_EQ(over.dump(), core::OrderedJson({{"ok", false},
                                            {"text", nullptr},
                                            {"bytes", 1024 * 1024 + 1},
                                            {"tooLarge", true},
                                            {"message", "文件较大，用系统应用打开"}})
                             .dump());
  // The byte E9 alone is not valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the
  // read succeeds instead of failing on the whole file.
  EXPECT_EQ(work::read_material_text((root / "latin.txt").string())["text"], "caf\xef\xbf\xbd");
  EXPECT_EQ(work::read_material_text("/etc/hostname")["ok"], false);
}

}  // namespace
}  // namespace ostrel::test
