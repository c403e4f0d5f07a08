// The companion settings files in a private data root: key checks, what reads answer,
// atomic writes that keep permission bits, restricting a file, and the native side's typed
// read of what the page stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/page_call.h"
#include "companion_files/commands.h"
#include "companion_files/companion_files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Calls the commands through page_call, as the page would, so argument decoding and the reply's
// form are tested along with the file work. Files are then checked directly under the data root.
class CompanionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::instance().clear();
    // The umask belongs to the whole process and shapes the mode of new files, so it is pinned
    // here and restored in TearDown, even after a test that changes it again.
    old_umask_ = ::umask(022);
    root_ = core::data_root();
  }
  void TearDown() override { ::umask(old_umask_); }

  // Mirrors the program's naming by appending .json, so the empty key gives a file called just
  // ".json".
  fs::path file(const std::string& key) const { return root_ / (key + ".json"); }
  shell::Reply read(const std::string& key) { return page_call("read_pindle_config", {{"key", key}}); }
  shell::Reply write(const std::string& key, Json value) {
    return page_call("write_pindle_config", {{"key", key}, {"value", std::move(value)}});
  }
  shell::Reply restrict(const std::string& key) { return page_call("restrict_config_file", {{"key", key}}); }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    // The data root may not exist before the first write, and directory_iterator throws on a
    // missing folder.
    if (!fs::exists(root_)) return out;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().filename());
    }
    return out;
  }

  fs::path root_;
  mode_t old_umask_ = 022;
};

TEST_F(CompanionFiles, KeysOutsideTheAllowedSetAreRefusedByWritesAndRestrictsAndReadAsEmpty) {
  // Covers separators, dots, a space, non-ASCII letters and a trailing newline, which has to count
  // as part of the key instead of being trimmed away.
  const std::vector<std::string> bad = {"a.b", "../escape", "a/b", "with space", "ключ", "a\\b", "..", "x\n"};
  for (const auto& key : bad) {
    SCOPED_TRACE(key);
    auto w = write(key, Json{{"a", 1}});
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.value, "无效的配置键: " + key);
    auto r = restrict(key);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "无效的配置键: " + key);
    // The refused write and restrict may have logged too, so the capture is emptied to count just
    // the read's warning.
    CapturedLog::instance().clear();
    auto read_back = read(key);
    // A refused read still succeeds with an empty object and leaves the reason in the log, while
    // write and restrict return the error to the page.
    EXPECT_TRUE(read_back.ok);
    EXPECT_EQ(read_back.value, Json::object());
    EXPECT_EQ(CapturedLog::instance().count(log::Level::Warn, "read_pindle_config: invalid key '" + key + "'"), 1u);
  }
  // The place "../escape" would reach if it were joined to the data root.
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escape.json"));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(CompanionFiles, FilesOfOtherPartsOfTheProgramAreNeitherReadNorWritten) {
  // All of these pass the character rule, so they are refused by name. The reply is the same as
  // for a malformed key and does not tell the page that the file exists.
  const std::vector<std::string> owned = {"device",          "video",          "binding",       "sessions-map",
                                          "model-key-hints", "voice-settings", "work-settings", "wecom_accounts"};
  for (const auto& key : owned) {
    SCOPED_TRACE(key);
    const std::string before = "{\"secret\": \"" + key + "-value\"}";
    // Mode 0640 differs from the 0600 that a new file or a restrict would give, so the last check
    // also catches a change that leaves the content alone.
    write_text(file(key), before, 0640);
    auto r = read(key);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, Json::object()) << "nothing of " << key << ".json reaches the page";
    auto w = write(key, Json{{"device_id", "chosen-by-the-page"}});
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.value, "无效的配置键: " + key);
    EXPECT_FALSE(restrict(key).ok);
    EXPECT_EQ(read_text(file(key)), before);
    EXPECT_EQ(file_mode(file(key)), 0640u);
  }
  // Names that merely resemble them are ordinary keys.
  EXPECT_TRUE(write("device-2", Json{{"a", 1}}).ok);
  // Differs from the owned "video" only in case, so names are compared exactly.
  EXPECT_TRUE(write("Video", Json{{"a", 1}}).ok);
}

TEST_F(CompanionFiles, AllowedKeysRoundTripUnchangedWithoutCaseFolding) {
  const std::vector<std::string> good = {"pindle", "Pindle-Settings_2", "0", "-", "_"};
  for (const auto& key : good) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(write(key, Json{{"key", key}}).ok);
    EXPECT_TRUE(fs::is_regular_file(file(key)));
    EXPECT_EQ(read(key).value, (Json{{"key", key}}));
  }
  // "pindle" was stored above, yet its upper-case form finds nothing.
  EXPECT_EQ(read("PINDLE").value, Json::object());
}

TEST_F(CompanionFiles, TheEmptyKeyIsTheFileDotJsonInTheDataRoot) {
  auto w = write("", Json::array({1, 2}));
  ASSERT_TRUE(w.ok) << w.value;
  // Pretty-printed with two spaces per level and no newline at the end.
  EXPECT_EQ(read_text(root_ / ".json"), "[\n  1,\n  2\n]");
  EXPECT_EQ(read("").value, Json::array({1, 2}));
  EXPECT_TRUE(restrict("").ok);
  EXPECT_EQ(file_mode(root_ / ".json"), 0600u);
}

TEST_F(CompanionFiles, ReadsAnswerTheStoredValueOrTheEmptyObjectWithTheRightLogLine) {
  struct Case {
    std::string name;
    std::string content;  // written as the key's file; empty name = no file
    Json answer;
    log::Level level;
    std::string line;  // expected log fragment; empty = nothing logged
  };
  fs::create_directories(root_);
  // Scalars and null are whole valid documents and come back as they are: a stored null is not
  // turned into an empty object. Bad syntax is a parse warning, while the lone byte 0xE9 is not
  // valid UTF-8 and fails earlier, as a read error. For rows without a line the level is not
  // looked at.
  const std::vector<Case> cases = {
      {"number", "42", Json(42), log::Level::Info, ""},
      {"text", "\"hi\"", Json("hi"), log::Level::Info, ""},
      {"nothing", "null", Json(nullptr), log::Level::Info, ""},
      {"object", "{\"b\": [true, 1.5]}", Json{{"b", {true, 1.5}}}, log::Level::Info, ""},
      {"broken", "{\"a\":", Json::object(), log::Level::Warn, "read_pindle_config: failed to parse "},
      {"trailing", "{} {}", Json::object(), log::Level::Warn, "read_pindle_config: failed to parse "},
      {"latin1", std::string("\"caf\xe9\""), Json::object(), log::Level::Error, "read_pindle_config: failed to read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file(c.name), c.content, 0600);
    CapturedLog::instance().clear();
    auto r = read(c.name);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, c.answer);
    if (c.line.empty()) {
      EXPECT_EQ(CapturedLog::instance().count("read_pindle_config"), 0u);
    } else {
      // The whole path must follow the fragment, so the log names the file that could not be used.
      EXPECT_EQ(CapturedLog::instance().count(c.level, c.line + file(c.name).string() + ": "), 1u)
          << CapturedLog::instance().all();
    }
  }
}

TEST_F(CompanionFiles, AMissingFileReadsAsEmptySilentlyAndAFolderInTheWayIsLogged) {
  auto r = read("never-written");
  EXPECT_EQ(r.value, Json::object());
  EXPECT_EQ(CapturedLog::instance().count("read_pindle_config"), 0u);

  // A folder under the key's file name cannot be read as a file. It differs from a missing file in
  // being logged as an error, though the page gets the same empty object.
  fs::create_directories(file("folder"));
  EXPECT_EQ(read("folder").value, Json::object());
  EXPECT_EQ(
      CapturedLog::instance().count(log::Level::Error, "read_pindle_config: failed to read " + file("folder").string()),
      1u);
  // A write cannot replace the folder either, and says so.
  auto w = write("folder", Json{{"a", 1}});
  EXPECT_FALSE(w.ok);
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the prefix; the system's reason follows it.
  EXPECT_EQ(w.value.get<std::string>().rfind("写入配置失败: ", 0), 0u) << w.value;
  EXPECT_TRUE(fs::is_directory(file("folder")));
  // A failed replacement also cleans up its temporary file, unlike write_file_durable, which
  // leaves its own behind.
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(CompanionFiles, WritesStorePrettySortedJsonWithoutATrailingNewlineAndLogTheSize) {
  // Keys are out of order at both levels, so the expected text shows sorting inside nested objects
  // too.
  Json value = Json::parse(R"({"zeta": 1, "alpha": {"y": null, "b": "x"}, "mid": []})");
  auto w = write("pretty", value);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.value, "ok");
  // This text is 74 bytes long, and that is the size the log line has to report.
  const std::string expected =
      "{\n  \"alpha\": {\n    \"b\": \"x\",\n    \"y\": null\n  },\n  \"mid\": [],\n  \"zeta\": 1\n}";
  EXPECT_EQ(read_text(file("pretty")), expected);
  EXPECT_EQ(CapturedLog::instance().count(log::Level::Info, "write_pindle_config: wrote " + file("pretty").string() +
                                                                " (" + std::to_string(expected.size()) + " bytes)"),
            1u);
  // An explicit null is a value to store; it is not treated as a missing argument.
  ASSERT_TRUE(write("pretty", nullptr).ok);
  EXPECT_EQ(read_text(file("pretty")), "null");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(CompanionFiles, WritesKeepTheReplacedFilesPermissionBitsAndStartNewFilesPrivate) {
  struct Case {
    std::string key;
    std::optional<unsigned> before;
    unsigned after;
  };
  // Without an earlier file the result is 0600, otherwise the old bits carry over. The 0400 row
  // works because the write puts a new file in place of the old one and does not open the old one
  // for writing.
  const std::vector<Case> cases = {{"fresh", std::nullopt, 0600},
                                   {"shared", 0640, 0640},
                                   {"open", 0644, 0644},
                                   {"private", 0600, 0600},
                                   {"readonly", 0400, 0400}};
  ::umask(0);  // a new file must be 0600 by choice, not by the umask
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.before) {
      // Created writable first and given its real mode by chmod, which the umask does not affect.
      write_text(file(c.key), "{}", 0600);
      ::chmod(file(c.key).c_str(), *c.before);
    }
    ASSERT_TRUE(write(c.key, Json{{"v", 1}}).ok);
    EXPECT_EQ(file_mode(file(c.key)), c.after);
  }
  // restrict makes it private, and later writes keep it so.
  ASSERT_TRUE(restrict("open").ok);
  // The file was 0644 until restrict made it 0600. The second write must take the bits the file
  // has now, not those it was first given.
  ASSERT_TRUE(write("open", Json{{"v", 2}}).ok);
  EXPECT_EQ(file_mode(file("open")), 0600u);
  EXPECT_EQ(read("open").value, (Json{{"v", 2}}));
}

TEST_F(CompanionFiles, ALinkPlantedAtTheNextTemporaryNameIsNotWrittenThrough) {
  fs::create_directories(root_);
  const fs::path victim = test_root() / "victim.txt";
  write_text(victim, "untouched", 0644);
  // The temporary names of this process are ".<key>.json.tmp-<pid>-<n>": plant links for
  // the sequence numbers this process can have reached.
  for (int n = 0; n < 1000; ++n) {
    // Covers sequence numbers 0 to 999. A write that opened one of these names and followed the
    // link would put its content into victim.txt.
    fs::create_symlink(victim, root_ / (".target.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
  }
  ASSERT_TRUE(write("target", Json{{"secret", "s"}}).ok);
  EXPECT_EQ(read_text(victim), "untouched");
  EXPECT_EQ(read("target").value, (Json{{"secret", "s"}}));
  // Also rules out that one of the planted links was itself renamed to the target.
  EXPECT_FALSE(fs::is_symlink(file("target")));
}

TEST_F(CompanionFiles, RestrictFailsWithTheSystemTextForAMissingFile) {
  auto r = restrict("absent");
  EXPECT_FALSE(r.ok);
  // The system's own wording with its error number, where 2 is the code for a missing file.
  EXPECT_EQ(r.value, "设置权限失败: No such file or directory (os error 2)");
  write_text(file("present"), "{}", 0644);
  auto ok = restrict("present");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, "ok");
  EXPECT_EQ(file_mode(file("present")), 0600u);
}

TEST_F(CompanionFiles, MissingOrMistypedArgumentsFailBeforeAnyFileIsTouched) {
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // An absent argument and one of the wrong type give different texts. A null key counts as
  // present but mistyped, so it gets the type error.
  const std::vector<Case> cases = {
      {"read_pindle_config", Json::object(), "command read_pindle_config missing required key key"},
      {"write_pindle_config", {{"key", "k"}}, "command write_pindle_config missing required key value"},
      {"write_pindle_config",
       {{"key", 5}, {"value", 1}},
       "invalid args `key` for command `write_pindle_config`: invalid type: integer `5`, expected a string"},
      {"restrict_config_file",
       {{"key", nullptr}},
       "invalid args `key` for command `restrict_config_file`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = page_call(c.name, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
  }
  // The second row names a usable key, "k", but no value, so it is the one that could have left a
  // file behind.
  EXPECT_FALSE(fs::exists(root_ / "k.json"));
}

TEST_F(CompanionFiles, TheNativeSideReadsTheBotIdentityThePageWrote) {
  using companion_files::StoredFault;
  // Spaces in names and values are kept. "plain" is not an object, yet it still gets an entry with
  // nothing set. In "typed" the number 5 and the text "true" are not converted, while an empty
  // token stays an empty string and is not taken as absent.
  const Json entries = Json::parse(R"({
    " a ": {"bot_id": " 1 ", "api_url": "https://c.example/", "token": "tk", "dm_id": "d", "dm_linked": true},
    "plain": 3,
    "typed": {"bot_id": 5, "token": "", "dm_linked": "true"}})");
  ASSERT_TRUE(write("bot-identity", entries).ok);
  auto bots = companion_files::read_bot_identities(root_);
  ASSERT_TRUE(bots) << bots.error().text();
  ASSERT_EQ(bots->size(), 3u);
  const auto& a = bots->at(" a ");
  EXPECT_EQ(a.bot_id, " 1 ");
  EXPECT_EQ(a.api_url, "https://c.example/");
  EXPECT_EQ(a.token, "tk");
  EXPECT_EQ(a.dm_id, "d");
  EXPECT_TRUE(a.dm_linked);
  EXPECT_FALSE(bots->at("plain").bot_id);
  EXPECT_FALSE(bots->at("typed").bot_id);
  EXPECT_EQ(bots->at("typed").token, "");
  EXPECT_FALSE(bots->at("typed").dm_linked);

  // One stored state of the identity file and the fault it must give; a row without a fault must
  // read as an empty set.
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file; "<dir>": a folder in its place
    std::optional<StoredFault> fault;    // none: read, with no entries
    std::string text;                    // the error's text begins with this, after the file
  };
  // The huge row is valid JSON of 4,194,307 bytes including its two quotes, so only its size can
  // make it unreadable. The array is valid JSON of the wrong shape and counts as no entries, not
  // as a fault. The broken row holds a token for the last check in the loop.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, StoredFault::Missing, "读不到 "},
      {"folder", "<dir>", StoredFault::Unreadable, "读不到 "},
      {"broken", R"({"ostrel": {"bot_id": "1", "token": "sk-SECRET-9"} oops})", StoredFault::Malformed, ""},
      {"latin1", std::string("{\"caf\xe9\": {}}"), StoredFault::Malformed, ""},
      {"huge", "\"" + std::string((4u << 20) + 1, 'x') + "\"", StoredFault::Unreadable, "读不到 "},
      {"array", "[1]", std::nullopt, ""},
  };
  const fs::path path = file("bot-identity");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all because the round before may have left either a file or a folder at this path.
    fs::remove_all(path);
    if (c.content == "<dir>") {
      fs::create_directories(path);
    } else if (c.content) {
      write_text(path, *c.content);
    }
    auto read = companion_files::read_bot_identities(root_);
    if (!c.fault) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_TRUE(read->empty());
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, *c.fault);
    EXPECT_EQ(read.error().file, path);
    const std::string text = read.error().text();
    // This text does not begin with a fixed phrase, so the phrase is searched for inside it.
    if (*c.fault == StoredFault::Malformed) {
      EXPECT_TRUE(text.find(" 不是合法 JSON：") != std::string::npos) << text;
    } else {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    }
    // Parser messages often quote the input near the fault; the token in the broken row must not
    // reach the error text that way.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  fs::remove_all(path);
}

// The theme the page last drew gives the next start's window its background: a choice that
// follows the desktop leaves it to the desktop, else only a kept "light" counts, and anything
// else is the page's default dark.
TEST_F(CompanionFiles, TheLastDrawnThemeIsLightOnlyWhenThePageKeptLightAndTheDesktopsWhenItFollowsIt) {
  using companion_files::WindowTheme;
  struct Case {
    std::optional<std::string> content;  // none: no file
    WindowTheme theme;
  };
  // "system" counts only as the boolean true and then wins over any theme, even a missing one; the
  // text "true" and the number 1 are ignored and the theme decides. "light" must match in exact
  // case inside an object. The row with 5000 leading spaces is valid JSON with a light theme, so
  // its length alone makes it dark.
  const std::vector<Case> cases = {
      {std::nullopt, WindowTheme::Dark},
      {R"({"theme": "light"})", WindowTheme::Light},
      {R"({"theme": "dark"})", WindowTheme::Dark},
      {R"({"theme": "Light"})", WindowTheme::Dark},
      {R"("light")", WindowTheme::Dark},
      {R"({"theme": 1})", WindowTheme::Dark},
      {R"({"theme": "light")", WindowTheme::Dark},
      {std::string(5000, ' ') + R"({"theme": "light"})", WindowTheme::Dark},
      {R"({"theme": "light", "system": true})", WindowTheme::Desktop},
      {R"({"theme": "dark", "system": true})", WindowTheme::Desktop},
      {R"({"system": true})", WindowTheme::Desktop},
      {R"({"theme": "light", "system": false})", WindowTheme::Light},
      {R"({"theme": "light", "system": "true"})", WindowTheme::Light},
      {R"({"theme": "dark", "system": 1})", WindowTheme::Dark},
  };
  for (const auto& c : cases) {
    fs::remove(file("window-look"));
    if (c.content) {
      fs::create_directories(root_);
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file before it is read. It cannot create folders, hence the call before it.
      std::ofstream(file("window-look")) << *c.content;
    }
    // Cut to 40 characters so that a failure in the padded row does not print thousands of spaces.
    EXPECT_EQ(companion_files::last_window_theme(root_), c.theme) << c.content.value_or("(no file)").substr(0, 40);
  }
  // Repeats two cases through the page's own write, whose pretty-printed form the native read has
  // to accept as well.
  ASSERT_TRUE(write("window-look", Json{{"theme", "light"}}).ok);
  EXPECT_EQ(companion_files::last_window_theme(root_), WindowTheme::Light);
  ASSERT_TRUE(write("window-look", Json{{"theme", "light"}, {"system", true}}).ok);
  EXPECT_EQ(companion_files::last_window_theme(root_), WindowTheme::Desktop);
}

TEST_F(CompanionFiles, ConcurrentWritesOfOneKeyLeaveOneWholeValueAndNoTemporaryFiles) {
  std::vector<std::thread> writers;
  // Eight threads make 20 writes each, 160 replacements of one file. Each thread counts n upwards.
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(write("shared", Json{{"writer", t}, {"n", i}}).ok);
    });
  }
  for (auto& w : writers) w.join();
  Json last = read("shared").value;
  // The write that lands last must be the final one of its own thread, so n is 19 whichever thread
  // wins. The writer number cannot be predicted and is left unchecked.
  EXPECT_EQ(last["n"], 19);
  EXPECT_TRUE(temp_files().empty());
}

}  // namespace
}  // namespace ostrel::test
