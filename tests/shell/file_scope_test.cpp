#include "shell/file_scope.h"

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <array>

#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

TEST(PathScope, FoldersFilesAndLinks) {
  fs::path root = test::test_root() / "granted";
  fs::path outside = test::test_root() / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  test::write_text(outside / "secret.txt", "s");
  fs::create_directory_symlink(outside, root / "link");

  PathScope scope;
  EXPECT_FALSE(scope.allows(root / "a.txt"));  // starts empty
  scope.allow_dir(root, true);
  EXPECT_TRUE(scope.allows(root / "sub" / "new.txt"));
  EXPECT_TRUE(scope.allows(root));
  EXPECT_FALSE(scope.allows(outside / "secret.txt"));
  // A link inside the root that leads out, and ".." after it, are judged by where they lead.
  EXPECT_FALSE(scope.allows(root / "link" / "secret.txt"));
  EXPECT_FALSE(scope.allows(root / "sub" / ".." / ".." / "outside" / "secret.txt"));
  EXPECT_FALSE(scope.allows("relative/path"));

  PathScope shallow;
  shallow.allow_dir(root, false);
  EXPECT_TRUE(shallow.allows(root / "a.txt"));
  EXPECT_FALSE(shallow.allows(root / "sub" / "a.txt"));

  PathScope one;
  one.allow_file(outside / "secret.txt");
  EXPECT_TRUE(one.allows(outside / "secret.txt"));
  EXPECT_FALSE(one.allows(outside / "other.txt"));
}

// A refused folder wins over every grant that reaches into it, by any name.
TEST(PathScope, ARefusedFolderStaysClosedWhateverLiesAroundIt) {
  fs::path home = test::test_root() / "granted";
  fs::path own = home / ".own";
  test::write_text(own / "key", "k");
  fs::create_directories(home / "sub");
  fs::create_directory_symlink(own, home / "way-in");

  PathScope scope;
  scope.allow_dir(home, true);
  scope.allow_file(own / "key");
  scope.set_material_root(own);
  scope.refuse_dir(own);
  for (const fs::path& p : {own / "key", own, own / "new.txt", home / "way-in" / "key", home / "sub" / ".." / ".own"}) {
    EXPECT_FALSE(scope.allows(p)) << p;
  }
  EXPECT_TRUE(scope.allows(home / "other.txt"));
  EXPECT_TRUE(scope.allows(home / ".own-other" / "x"));  // only the folder itself, not a name it starts

  keep_page_out_of(own);
  page_file_scope().allow_dir(home, true);
  asset_scope().allow_dir(home, true);
  EXPECT_FALSE(page_file_scope().allows(own / "key"));
  EXPECT_FALSE(asset_scope().allows(own / "key"));
  EXPECT_TRUE(asset_scope().allows(home / "other.txt"));
  page_file_scope().clear();
  asset_scope().clear();
}

TEST(PathScope, DroppedFilesJoinTheScopeWithTheirSizes) {
  page_file_scope().clear();
  fs::path dir = test::test_root() / "dropped";
  test::write_text(dir / "small.txt", "abc");
  test::write_text(dir / "big.bin", std::string(11 * 1024 * 1024, 'x'));
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "small.txt", dir / "link.txt");

  auto sizes = admit_dropped({(dir / "small.txt").string(), (dir / "big.bin").string(), (dir / "folder").string(),
                              (dir / "gone.txt").string(), (dir / "link.txt").string()});
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_EQ(sizes[0], 3u);
  EXPECT_EQ(sizes[1], 11u * 1024 * 1024);
  EXPECT_EQ(sizes[2], std::nullopt);  // not a regular file
  EXPECT_EQ(sizes[3], std::nullopt);
  EXPECT_EQ(sizes[4], 3u);  // the size of what the link leads to
  EXPECT_TRUE(page_file_scope().allows(dir / "small.txt"));
  EXPECT_TRUE(page_file_scope().allows(dir / "big.bin"));
  EXPECT_FALSE(page_file_scope().allows(dir / "other.txt"));
  page_file_scope().clear();
}

// Below the material root, a hidden name is as closed as below home: the work folder,
// a project's .git or .env, by any spelling or link.
TEST(PathScope, HiddenNamesBelowTheMaterialRootAreClosed) {
  fs::path root = test::test_root() / "projects";
  test::write_text(root / "app" / ".env", "TOKEN=1");
  test::write_text(root / ".git" / "config", "[core]");
  test::write_text(root / ".ostrel-work" / "index.db", "db");
  test::write_text(root / "素材" / "人物" / "a.png", "png");
  fs::create_directory_symlink(root / ".git", root / "git-link");

  PathScope scope;
  scope.set_material_root(root);
  for (const fs::path& p : {root / "app" / ".env", root / ".git" / "config", root / ".ostrel-work" / "index.db",
                            root / "git-link" / "config", root / "素材" / ".." / ".git" / "config",
                            root / "app" / ".new-hidden.txt", root / ".ostrel-work"}) {
    EXPECT_FALSE(scope.allows(p)) << p;
  }
  for (const fs::path& p : {root, root / "素材" / "人物" / "a.png", root / "app" / "new.txt", root / "app" / "x.env"}) {
    EXPECT_TRUE(scope.allows(p)) << p;
  }
  // The program's own hidden places open to the asset scheme, and only those: a folder of
  // that name anywhere else below the root stays closed, and the file commands reach none.
  const fs::path candidate = root / "素材" / "海报" / ".pending" / "job-1" / "c.png";
  test::write_text(candidate, "png");
  asset_scope().open_hidden_below_root({{"素材/海报", ".pending", true}, {"素材/海报", ".bg-cache", false}});
  set_page_material_root(root);
  for (const fs::path& p : {candidate, root / "素材" / "海报" / "a" / "b" / ".pending" / "j" / "c.png",
                            root / "素材" / "海报" / ".bg-cache" / "k.jpg"}) {
    EXPECT_TRUE(asset_scope().allows(p)) << p;
    EXPECT_FALSE(page_file_scope().allows(p)) << p;
  }
  for (const fs::path& p :
       {root / ".pending" / "top.txt", root / "a" / ".pending" / "secret.txt", root / "x" / ".bg-cache" / "notes.txt",
        root / "素材" / ".pending" / "c.png", root / "素材" / "海报x" / ".pending" / "c.png",
        root / "素材" / "海报" / "a" / ".bg-cache" / "k.jpg", root / "素材" / "海报" / ".pending" / ".git" / "config",
        root / "素材" / "海报" / ".pending" / "j" / ".pending" / "c.png", root / ".ostrel-work" / "index.db"}) {
    EXPECT_FALSE(asset_scope().allows(p)) << p;
  }
  set_page_material_root(std::nullopt);
  asset_scope().open_hidden_below_root({});
}

// What the native dialogs answered: folders by their real place, save targets one file
// each and never in a refused folder; a NUL is never part of any of them.
TEST(DialogChoices, PickedFoldersAndSaveTargets) {
  forget_dialog_choices();
  page_file_scope().clear();
  asset_scope().clear();
  fs::path real = test::test_root() / "real";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, test::test_root() / "link");
  note_picked_folder(test::test_root() / "link");
  EXPECT_TRUE(folder_was_picked(fs::canonical(real)));
  EXPECT_FALSE(folder_was_picked(fs::canonical(real / "sub")));
  EXPECT_FALSE(folder_was_picked(fs::canonical(test::test_root())));

  EXPECT_TRUE(admit_save_target(real / "out.txt"));
  EXPECT_TRUE(save_target_admitted(resolve_for_access(test::test_root() / "link" / "out.txt")));
  EXPECT_FALSE(save_target_admitted(resolve_for_access(real / "other.txt")));
  keep_page_out_of(test::test_root() / "own");
  EXPECT_FALSE(admit_save_target(test::test_root() / "own" / "planted.json"));
  EXPECT_FALSE(admit_save_target(fs::path(std::string("/tmp/a\0b", 8))));

  EXPECT_EQ(nul_refusal(std::string("a\0b", 3)), "路径或名字里有空字符（\\0），不能用");
  EXPECT_EQ(nul_refusal("plain"), std::nullopt);
  page_file_scope().set_material_root(real);
  EXPECT_FALSE(page_file_scope().allows(fs::path(std::string((real / "x").string() + std::string("\0.sh", 4)))));
  // Resolved first, as the asset scheme does: the name before the NUL is never what is checked.
  test::write_text(real / "ok.txt", "ok");
  const fs::path with_nul(std::string((real / "ok.txt").string() + std::string("\0.png", 5)));
  EXPECT_EQ(resolve_for_access(with_nul), with_nul);
  EXPECT_FALSE(page_file_scope().allows(resolve_for_access(with_nul)));
  forget_dialog_choices();
  page_file_scope().clear();
  asset_scope().clear();
}

// What a dialog answers is the user's choice only where the page could not have steered
// it: never inside a hidden folder of home (as named or where a link leads), never a desktop
// launcher; a page default there gives way to home, or ~/Desktop for a save.
TEST(DialogChoices, HiddenFoldersOfHomeAndLaunchersAreRefused) {
  forget_dialog_choices();
  page_file_scope().clear();
  asset_scope().clear();
  const fs::path home = test::test_home();
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".config" / "autostart");
  fs::create_directories(home / "projects" / "app");
  fs::create_directories(home / "Documents");
  fs::create_directory_symlink(home / ".config", home / "Documents" / "cfg");
  test::write_text(home / ".ssh" / "id_ed25519", "key");
  test::write_text(home / "Documents" / "a.png", "png");
  test::write_text(home / "Documents" / "run.DESKTOP", "[Desktop Entry]");
  struct Case {
    fs::path path;
    bool admitted;     // as a save answer, and as a picked file
    const char* text;  // how the save answer is refused
  };
  const Case cases[] = {
      {home / "Documents" / "chat.txt", true, ""},
      {home / "projects" / "app" / "notes.md", true, ""},
      {home / ".ssh" / "authorized_keys", false, "不能存到隐藏目录或私密目录里（~/.ssh）"},
      {home / ".ssh" / "id_ed25519", false, "不能存到隐藏目录或私密目录里（~/.ssh）"},
      {home / ".config" / "autostart" / "chat.desktop", false, "不能存到隐藏目录或私密目录里（~/.config）"},
      {home / ".bashrc", false, "不能存到隐藏目录或私密目录里（~/.bashrc）"},
      {home / ".local" / "bin" / "helper", false, "不能存到隐藏目录或私密目录里（~/.local）"},
      {home / "Documents" / "cfg" / "autostart" / "x.txt", false, "不能存到隐藏目录或私密目录里（~/.config）"},
      {home / "Desktop" / "chat.desktop", false, "不能存成桌面启动器（.desktop 文件）"},
      {home / "Documents" / "run.DESKTOP", false, "不能存成桌面启动器（.desktop 文件）"},
      // Tools that drop trailing dots, spaces and control characters leave a launcher behind.
      {home / "Desktop" / "chat.desktop.", false, "不能存成桌面启动器（.desktop 文件）"},
      {home / "Desktop" / "chat.desktop ", false, "不能存成桌面启动器（.desktop 文件）"},
      {home / "Desktop" / "chat.desktop\t", false, "不能存成桌面启动器（.desktop 文件）"},
      {home / "Desktop" / "chat.desktop\x7f", false, "不能存成桌面启动器（.desktop 文件）"},
      {home / "Documents" / "run.DESKTOP..", false, "不能存成桌面启动器（.desktop 文件）"},
      {home / "Documents" / "run.Desktop. \n", false, "不能存成桌面启动器（.desktop 文件）"},
      {home / "Documents" / "chat.desktop.txt", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto saved = admit_save_target(c.path);
    EXPECT_EQ(saved.has_value(), c.admitted);
    EXPECT_EQ(save_target_admitted(resolve_for_access(c.path)), c.admitted);
    if (!saved) {
      EXPECT_EQ(saved.error(), std::string(c.text) + "：" + c.path.string());
    }
    EXPECT_EQ(!pick_refusal(c.path, false).has_value(), c.admitted);
  }
  EXPECT_EQ(pick_refusal(home / ".ssh" / "id_ed25519", false),
            "不能选隐藏目录或私密目录里的文件（~/.ssh）：" + (home / ".ssh" / "id_ed25519").string());
  EXPECT_EQ(pick_refusal(home / "Documents" / "cfg", true),
            "不能选隐藏目录或私密目录里的文件夹（~/.config）：" + (home / "Documents" / "cfg").string());
  EXPECT_EQ(pick_refusal(home / "Documents", true), std::nullopt);
  EXPECT_EQ(pick_refusal(home, true), std::nullopt);
  EXPECT_FALSE(admit_save_target(fs::path(std::string("/tmp/a\0b", 8))).has_value());

  forget_dialog_choices();
}

// The folders the user's XDG settings name for configuration, data and state, and ~/bin, are
// private like ~/.config wherever they are: a save there would run on the next login or
// command, a pick would hand the page a secret.
TEST(DialogChoices, TheNamedXdgFoldersAndBinAreRefused) {
  forget_dialog_choices();
  page_file_scope().clear();
  asset_scope().clear();
  const fs::path home = test::test_home();
  const fs::path cfg = home / "cfg";
  const fs::path elsewhere = test::test_root() / "xdg-data";
  test::ScopedEnv config("XDG_CONFIG_HOME", cfg.string());
  test::ScopedEnv data("XDG_DATA_HOME", elsewhere.string());
  test::ScopedEnv state("XDG_STATE_HOME", (home / "state").string());
  for (const fs::path& d : {cfg / "systemd" / "user", elsewhere, home / "state", home / "bin", home / "Documents"})
    fs::create_directories(d);
  struct Case {
    fs::path path;
    std::string shown;  // the private folder the refusal names; empty: admitted
  };
  const Case cases[] = {
      {cfg / "environment.d" / "50-x.conf", "~/cfg"},
      {cfg / "systemd" / "user" / "x.service", "~/cfg"},
      {elsewhere / "applications" / "x.txt", elsewhere.string()},
      {home / "state" / "history", "~/state"},
      {home / "bin" / "ls", "~/bin"},
      {home / "Documents" / "notes.txt", ""},
      {home / "binder" / "notes.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto saved = admit_save_target(c.path);
    EXPECT_EQ(saved.has_value(), c.shown.empty());
    EXPECT_EQ(!pick_refusal(c.path, false).has_value(), c.shown.empty());
    if (!saved) {
      EXPECT_EQ(saved.error(), fmt::format("不能存到隐藏目录或私密目录里（{}）：{}", c.shown, c.path.string()));
    }
  }
  // A setting naming home itself makes nothing private.
  test::ScopedEnv at_home("XDG_CONFIG_HOME", home.string());
  EXPECT_TRUE(admit_save_target(home / "Documents" / "b.txt").has_value());
  forget_dialog_choices();
}

// A dialog opens only where the page may point it: a purpose's own start, one of the
// well-known folders, the material root, or the folder last chosen for that purpose; never
// another folder, never a private one.
TEST(DialogChoices, ADialogStartsOnlyInAKnownPlace) {
  forget_dialog_choices();
  page_file_scope().clear();
  set_page_material_root(std::nullopt);
  const fs::path home = test::test_home();
  DialogPlaces places{home, home / "Desktop", home / "Documents", home / "Downloads", home / "Pictures"};
  for (const fs::path& d : {places.desktop, places.documents, places.pictures, home / "lib", home / "made"})
    fs::create_directories(d);
  const DialogPurpose* save = dialog_purpose("chat_export");
  const DialogPurpose* folder = dialog_purpose("material_root");
  const DialogPurpose* picture = dialog_purpose("product_image");
  ASSERT_TRUE(save && folder && picture && dialog_purpose("reference_image"));
  EXPECT_EQ(dialog_purpose("anything"), nullptr);
  EXPECT_EQ(save->title, "导出聊天记录");
  EXPECT_EQ(save->kind, DialogPurpose::Kind::Save);
  EXPECT_EQ(folder->kind, DialogPurpose::Kind::OpenFolder);
  EXPECT_TRUE(picture->images);

  using Start = std::optional<std::string_view>;
  struct Case {
    const char* what;
    const DialogPurpose* purpose;
    Start start;
    fs::path where;  // empty: refused
  };
  const Case before[] = {
      {"the purpose's own", save, std::nullopt, places.desktop},
      {"documents", save, "documents", places.documents},
      {"a missing Downloads gives way to the purpose's own", save, "downloads", places.desktop},
      {"pictures", picture, std::nullopt, places.pictures},
      {"no material root yet, nor one made", folder, std::nullopt, home},
      {"the material root asked for, none yet", folder, "material_root", home},
      {"nothing chosen yet", save, "last", places.desktop},
      {"a folder of the page's", save, "/etc", {}},
      {"a path", save, "~/.config/autostart", {}},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.what);
    auto at = dialog_start_for(*c.purpose, c.start, places);
    EXPECT_EQ(at.has_value(), !c.where.empty());
    if (at) {
      EXPECT_EQ(*at, c.where);
    }
  }
  // The folder the program made at the user's word, then the root the user chose; the folder
  // last chosen for a purpose (for that purpose only), unless it became private.
  offer_material_start(home / "made");
  EXPECT_EQ(dialog_start_for(*folder, std::nullopt, places), home / "made");
  set_page_material_root(home / "lib");
  EXPECT_EQ(dialog_start_for(*folder, "material_root", places), home / "lib");
  note_dialog_choice("chat_export", places.documents);
  EXPECT_EQ(dialog_start_for(*save, std::nullopt, places), places.documents);
  EXPECT_EQ(dialog_start_for(*save, "desktop", places), places.desktop);
  EXPECT_EQ(dialog_start_for(*picture, "last", places), places.pictures);
  fs::create_directories(home / ".hidden");
  note_dialog_choice("chat_export", home / ".hidden");
  EXPECT_EQ(dialog_start_for(*save, "last", places), places.desktop);
  // A Desktop that is not there gives way to home.
  DialogPlaces bare{home, home / "NoDesktop", {}, {}, {}};
  EXPECT_EQ(dialog_start_for(*save, "desktop", bare), home);
  set_page_material_root(std::nullopt);
  forget_dialog_choices();

  // A suggested name is a plain file name, or none.
  struct Name {
    std::string given;
    std::optional<std::string> shown;
  };
  const Name names[] = {
      {"lin_2026-12-31.txt", "lin_2026-12-31.txt"},
      {"聊天记录.txt", "聊天记录.txt"},
      {"json.py", "json.py"},
      {"../json.py", std::nullopt},
      {"sub/x.txt", std::nullopt},
      {".bashrc", std::nullopt},
      {"x.desktop", std::nullopt},
      {"x.desktop.", std::nullopt},
      {"x.DESKTOP  ", std::nullopt},
      {"x.desktop.txt", "x.desktop.txt"},
      {"a\nb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"", std::nullopt},
      // Names that read as something else: a bidirectional control shows "r8-\u202etxt.sh"
      // as "r8-hs.txt"; zero-width and other format characters hide; look-alike slashes pass
      // for a folder.
      {"r8-\u202etxt.sh", std::nullopt},
      {"a\u202ab.txt", std::nullopt},
      {"a\u2066b.txt", std::nullopt},
      {"a\u2069b.txt", std::nullopt},
      {"a\u200eb.txt", std::nullopt},
      {"a\u061cb.txt", std::nullopt},
      {"a\u200bb.txt", std::nullopt},
      {"a\u200db.txt", std::nullopt},
      {"\ufeffa.txt", std::nullopt},
      {"a\u00adb.txt", std::nullopt},
      {"a\u2060b.txt", std::nullopt},
      {"a\u2028b.txt", std::nullopt},
      {"a\u0085b.txt", std::nullopt},
      {"a\U000E0041b.txt", std::nullopt},
      {"etc\u2215passwd.txt", std::nullopt},
      {"etc\u2044passwd.txt", std::nullopt},
      {"etc\u29f8passwd.txt", std::nullopt},
      {"etc\uff0fpasswd.txt", std::nullopt},
      {"etc\uff3cpasswd.txt", std::nullopt},
      {"etc\u2216passwd.txt", std::nullopt},
      {"etc\u29f5passwd.txt", std::nullopt},
      {"etc\u29f9passwd.txt", std::nullopt},
      {"etc\\passwd.txt", std::nullopt},
      {std::string("a\xff") + "b.txt", std::nullopt},
      // Letters of every script, marks and emoji are a name's own.
      {"r\u00e9sum\u00e9 \u0627\u0644\u0639\u0631\u0628\u064a\u0629 \U0001F600.txt",
       "r\u00e9sum\u00e9 \u0627\u0644\u0639\u0631\u0628\u064a\u0629 \U0001F600.txt"},
      {"\u4e0e lin (2026\uff09-\u804a\u5929.txt", "\u4e0e lin (2026\uff09-\u804a\u5929.txt"},
  };
  for (const Name& n : names) EXPECT_EQ(suggested_save_name(n.given), n.shown) << n.given;
}

// A suggested name is dropped for a character that shows nothing, shows as a blank other than
// the plain space, or passes for a slash or a dot, wherever it stands: inside the name, and
// right after ".desktop", where "r9.desktop" and a Hangul filler reads as a launcher in the
// chooser's list. Letters, digits and the signs of ordinary names stay, whatever the
// confusables data likens them to.
TEST(DialogChoices, ASuggestedNameThatReadsAsSomethingElseIsDropped) {
  const std::u32string misleading =
      // Default-ignorable: the combining grapheme joiner, variation selectors, the Hangul and
      // Khmer fillers, an unassigned one.
      U"\u034f\ufe0f\ufe00\U000E0100\u3164\u115f\u1160\uffa0\u17b4\u2065"
      // Blanks other than the plain, no-break and ideographic spaces: the em and narrow spaces,
      // the blank Braille pattern, the null notehead, the object replacement character.
      U"\u2003\u202f\u2800\U0001D159\ufffc"
      // Slashes: the double and triple solidus operators, the division and fraction slashes,
      // the fullwidth, big and box-drawing ones, the mathematical diagonals, the Philippine
      // punctuation, the kana repeat mark's upper half; backslashes of every width.
      U"\u2afd\u2afb\u2215\u2044\uff0f\u29f8\u2571\u27cb\u1735\u3033"
      U"\\\u2216\u29f5\u29f9\ufe68\uff3c\u2572\u27cd"
      // The solidus overlays, drawn through the character before them.
      U"\u20eb\u0337\u0338\u20e5"
      // Dots: the one and two dot leaders, the fullwidth and small full stops, the Syriac
      // full stop.
      U"\u2024\u2025\uff0e\ufe52\u0701";
  for (char32_t code : misleading) {
    std::array<char, 8> utf8{};
    const std::string c(utf8.data(), g_unichar_to_utf8(code, utf8.data()));
    for (const std::string& name : {"a" + c + "b.txt", "r9.desktop" + c})
      EXPECT_EQ(suggested_save_name(name), std::nullopt)
          << fmt::format("U+{:04X} in {}", static_cast<uint32_t>(code), name);
  }
  const char* const kept[] = {
      "\u30ce\u30fc\u30c8.txt",                          // katakana, whose ノ the data likens to '/'
      "\uff89\u4e3f\u2f03.txt",                          // the halfwidth ノ, the ideograph 丿 and its Kangxi radical
      "r\u00e9sum\u00e9.txt",                            // precomposed letters
      "\u804a\u5929\u8bb0\u5f55 2026-12-31.txt",         // Chinese, a plain space, digits, hyphens
      "\u4f1a\u8bae\u7eaa\u8981\u3002\u5b9a\u7a3f.txt",  // the data likens 。 to no dot
      "\u0662\u0660\u0662\u0666.txt",                    // Arabic-Indic digits, the zero among them
      "my-file_name 01.tar.gz",                          // ASCII dots, hyphen, underscore
      "50% \u5b8c\u6210\uff05.txt",                      // percent signs hold a slash in the data
      "\u00bd \u2488.txt",                               // a fraction, a digit with its full stop
  };
  for (const char* name : kept) EXPECT_EQ(suggested_save_name(name), name) << name;
}

// The names of chats people write: the ellipsis draws as three dots, the no-break and
// ideographic spaces as a space, and the emoji selector right after an emoji is how that emoji
// is written. Each stays where its look-alike would not pass for something else.
TEST(DialogChoices, ChatNamesAsPeopleWriteThemAreOffered) {
  struct Name {
    const char* given;
    bool offered;
  };
  const Name names[] = {
      {"「……」记录 一.txt", true},  // 「……」记录 一.txt
      {"会议　记录.txt", true},     // 会议　记录.txt
      {"Mr. Smith.txt", true},
      {"❤️ notes.txt", true},       // ❤️
      {"☀️_2026-12-31.txt", true},  // ☀️
      {"⭐️ 星标.txt", true},       // ⭐️
      {"1️⃣ 第一.txt", true},        // the keycap 1️⃣
      {"….txt", true},
      // Emoji joined by the zero-width joiner: a family, a heart on fire, a person at work.
      {"👨\u200d👩\u200d👧 家.txt", true},
      {"❤️\u200d🔥.txt", true},
      {"👨\u200d💻 研发群.txt", true},
      {"👩🏽\u200d💻 值班.txt", true},  // a skin tone before the joiner
      {"👨\u200d⚕️ 医生.txt", true},     // a joined symbol with its selector
      // The joiner anywhere else shows nothing: between letters or digits, at either end of
      // an emoji, or twice.
      {"a\u200db.txt", false},
      {"1\u200d2.txt", false},
      {"👨\u200d.txt", false},
      {"\u200d👨.txt", false},
      {"👨\u200d\u200d👩.txt", false},
      {"r10.desktop\u200d", false},
      // The selector after no emoji, after a keycap base outside its keycap, or twice.
      {"a️b.txt", false},
      {"r1️.txt", false},
      {"❤️️.txt", false},
      {"️.txt", false},
      // A launcher still reads as one with those blanks after it.
      {"r10.desktop ", false},
      {"r10.desktop　", false},
      {"r10.desktop 　.", false},
      // An ellipsis after it reads as the launcher's name clipped.
      {"r10.desktop…", false},
      {"r10.desktop… ", false},
      {"r10.desktop.…", false},
      // Nothing drawn where an object would be.
      {"r10.desktop￼", false},
      {"a￼b.txt", false},
  };
  for (const Name& n : names)
    EXPECT_EQ(suggested_save_name(n.given), n.offered ? std::optional<std::string>(n.given) : std::nullopt) << n.given;
  EXPECT_TRUE(desktop_launcher_name("r10.desktop "));
  EXPECT_TRUE(desktop_launcher_name("R10.DESKTOP　 "));
  EXPECT_TRUE(desktop_launcher_name("r10.desktop…"));
  EXPECT_FALSE(desktop_launcher_name("r10.desktop…txt"));
}

// reveal_item_in_dir tells a missing file and one outside the scope apart in no way.
TEST(DialogChoices, RevealAnswersOnlyInsideTheScope) {
  page_file_scope().clear();
  fs::path root = test::test_root() / "lib";
  test::write_text(root / "a.txt", "a");
  test::write_text(test::test_root() / "elsewhere" / "b.txt", "b");
  page_file_scope().set_material_root(root);
  EXPECT_EQ(reveal_refusal((root / "a.txt").string()), std::nullopt);
  const fs::path outside = test::test_root() / "elsewhere" / "b.txt";
  const fs::path missing = test::test_root() / "elsewhere" / "none.txt";
  EXPECT_EQ(reveal_refusal(outside.string()), "Path does not exist: " + outside.string());
  EXPECT_EQ(reveal_refusal(missing.string()), "Path does not exist: " + missing.string());
  EXPECT_EQ(reveal_refusal("relative.txt"), "Path does not exist: relative.txt");
  EXPECT_EQ(reveal_refusal((root / "a.txt").string() + std::string("\0", 1)), nul_refusal(std::string("\0", 1)));
  page_file_scope().clear();
}

}  // namespace
}  // namespace ostrel::shell
