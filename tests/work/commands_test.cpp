// The work rows through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

#include "app/page_call.h"
#include "shell/file_scope.h"
#include "shell/user_input.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "work/work.h"
#include "work_fixture.h"

namespace ostrel::test {
namespace {

// The first four calls are refused while the arguments are being read, and the fifth goes through.
// The whole error text is compared, so a changed word in a message fails here. The root is made
// first because the fifth call really files a job.
TEST(WorkRows, RecordArgumentsNameTheBadField) {
  make_root();
  struct Case {
    shell::Json args;
    std::string error;
  };
  // Each case breaks one thing: a field left out, a field of the wrong type, an input that is no
  // object, and no input at all. A wrong type is reported by the value found and the type wanted,
  // a missing field by its name.
  const Case cases[] = {
      {{{"input", {{"projectId", "p"}, {"channelId", "c"}, {"handoverText", "h"}}}},
       "invalid args `input` for command `work_job_add`: missing field `alias`"},
      {{{"input", {{"projectId", "p"}, {"alias", 5}, {"channelId", "c"}, {"handoverText", "h"}}}},
       "invalid args `input` for command `work_job_add`: invalid type: integer `5`, expected a string"},
      {{{"input", "text"}},
       "invalid args `input` for command `work_job_add`: invalid type: string \"text\", expected struct WorkJobInput"},
      {shell::Json::object(), "command work_job_add missing required key input"},
  };
  for (const auto& c : cases) {
    auto reply = page_call("work_job_add", c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply_text(reply), c.error);
  }
  // An extra key in the input is ignored, not refused. The id wk-00001 also shows that the four
  // refused calls before it used up no job number.
  auto ok = page_call(
      "work_job_add",
      {{"input", {{"projectId", "p"}, {"alias", "bot"}, {"channelId", "c"}, {"handoverText", "h"}, {"unknown", 1}}}});
  ASSERT_TRUE(ok.ok) << reply_text(ok);
  ASSERT_TRUE(ok.ordered_text.has_value());
  // Matching the start of the text pins the order of the keys, id before projectId, which a lookup
  // by key could not show.
  EXPECT_TRUE(ok.ordered_text->starts_with("{\"id\":\"wk-00001\",\"projectId\":\"p\"")) << *ok.ordered_text;
}

// No root is made beforehand, because the first call has to find none set. The later calls depend
// on the setting stored halfway through.
TEST(WorkRows, SettingsAndRootThroughTheRows) {
  auto init = page_call("work_root_init");
  EXPECT_FALSE(init.ok);
  EXPECT_EQ(reply_text(init), "还没有设置素材目录");
  fs::path root = test_root() / "lib";
  fs::create_directories(root);
  // The folder has to be noted as picked before it is set; the next test shows the same setting
  // refused without this step.
  shell::note_picked_folder(root);
  auto set = page_call("work_settings_set", {{"materialRoot", root.string()}});
  ASSERT_TRUE(set.ok) << reply_text(set);
  EXPECT_TRUE(set.ordered_text->starts_with("{\"materialRoot\":\"" + root.string() + "\"")) << *set.ordered_text;
  auto get = page_call("work_settings_get");
  EXPECT_EQ(get.value["rootOk"], true);
  auto sync = page_call("work_asset_scope_sync");
  EXPECT_EQ(reply_text(sync), root.string());
  // A path outside the root is an answer with a reason in it, and a relative path counts as
  // outside.
  auto check = page_call("work_asset_check", {{"path", "relative"}});
  EXPECT_EQ(check.value["reason"], "outside_root");
}

// The suggested root is made where this side suggests it, refused where a root may not be,
// and making it chooses nothing: the folder dialog still does.
TEST(WorkRows, TheSuggestedRootIsMadeOnlyWhereARootMayBe) {
  // The reply is compared as a string with a path built from here, so links in the temporary home
  // are resolved first.
  const fs::path home = fs::canonical(test_home());
  const fs::path suggested = home / "Videos" / "Ostrel工作区";
  struct Case {
    const char* what;
    fs::path videos_link;  // ~/Videos made a link to it; empty: ~/Videos missing
    std::string refusal_part;
  };
  // Spelled out, ~/Videos/Ostrel工作区 has nothing hidden or private in it. Only following the link
  // shows where the folder would land, so these cases fail if the check looks at the spelling
  // alone.
  const Case refused[] = {
      {"~/Videos into ~/.ssh", home / ".ssh", "不能放在隐藏目录或私密目录里"},
      {"~/Videos into the program's data", work::app_dir_or_default(), "不能放在程序配置目录里"},
  };
  for (const auto& c : refused) {
    fs::create_directories(c.videos_link);
    fs::create_directory_symlink(c.videos_link, home / "Videos");
    auto made = page_call("work_root_make_suggested");
    EXPECT_FALSE(made.ok) << c.what;
    EXPECT_NE(reply_text(made).find(c.refusal_part), std::string::npos) << c.what << ": " << reply_text(made);
    // Looked up through the link's target, because that is where a folder made too early would
    // turn up.
    EXPECT_FALSE(fs::exists(c.videos_link / "Ostrel工作区")) << c.what << ": nothing made there";
    // This removes the link and leaves its target. The next case needs the name free, and the
    // rounds below need ~/Videos to be missing at the start.
    fs::remove(home / "Videos");
  }

  // The first round makes both Videos and the folder in it; the second finds them there and must
  // answer the same. The path argument is passed only to show that it has no effect.
  for (int round = 0; round < 2; ++round) {
    auto made = page_call("work_root_make_suggested", {{"path", (test_root() / "elsewhere").string()}});
    ASSERT_TRUE(made.ok) << reply_text(made);
    EXPECT_EQ(made.value, suggested.string()) << "round " << round;
    EXPECT_TRUE(fs::is_directory(suggested));
  }
  EXPECT_FALSE(fs::exists(test_root() / "elsewhere")) << "no path of the page's is made";
  // The folder now exists, yet setting it is still refused until it is noted as picked. The same
  // call then succeeds, so the pick alone makes the difference.
  auto unpicked = page_call("work_settings_set", {{"materialRoot", suggested.string()}});
  EXPECT_FALSE(unpicked.ok);
  EXPECT_EQ(reply_text(unpicked), "素材目录要在系统的选择文件夹对话框里选（点「选择…」）：" + suggested.string());
  shell::note_picked_folder(suggested);
  auto chosen = page_call("work_settings_set", {{"materialRoot", suggested.string()}});
  ASSERT_TRUE(chosen.ok) << reply_text(chosen);
  EXPECT_EQ(page_call("work_settings_get").value["rootOk"], true);
}

// A finished video or its folder goes to the desktop only as the user's own click asks: a
// call the page makes by itself is refused and opens nothing; one press opens one.
TEST(WorkRows, TheOutputOpenersAnswerOnlyTheUsersInput) {
  auto& gate = shell::user_input();
  // The gate is shared with other tests in the process, so it is cleared here and again at the
  // end; a press left over would let the first unasked call through.
  gate.reset();
  Recorder recorder;
  Project p = make_project();
  // An MP4's first box, so the desktop's type for it is the video's.
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, where a plain literal would end at the first one. The box
  // length 0x20 is 32: 4 for the length, 4 for ftyp, 4 for isom, 4 for the version and 16 for the
  // brands. The text is split after \x20 and \x08 because the f that follows would be read as one
  // more hex digit.
  write_text(p.output / "film.mp4", "\0\0\0\x20"s + "ftypisom\0\0\x02\0isomiso2avc1mp41"s + "\0\0\0\x08"s + "free");
  // The openers take an id, not a path, so the scan has to record the film before either can be
  // called.
  auto scan = work::scan_project_outputs(p.root, p.id);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  const std::string id = text_of((*scan)["outputs"][0], "id");
  const std::string file = fs::canonical(p.output / "film.mp4").string();
  const std::string folder = fs::canonical(p.output).string();
  struct Case {
    const char* command;
    std::string refusal;
    std::string opened;
  };
  // Both commands give the same reason behind their own prefix, and each opens its own target: the
  // film, or the folder that holds it.
  const Case cases[] = {
      {"project_output_open", "打不开：" + std::string(shell::kOpenFileWithoutInput), file},
      {"project_output_open_dir", "打不开文件夹：" + std::string(shell::kOpenFileWithoutInput), folder},
  };
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto unasked = page_call(c.command, {{"id", id}});
    EXPECT_FALSE(unasked.ok);
    EXPECT_EQ(reply_text(unasked), c.refusal);
    // The user's click, and the page's mark as it handles it: one opening, and no second.
    const auto now = shell::UserInputGate::Clock::now();
    // The click is noted twice for the same window and the same instant, once as native input and
    // once as the page's mark, before the command is called.
    gate.note_native_input("main", now);
    gate.note_input("main", now);
    auto asked = page_call(c.command, {{"id", id}});
    ASSERT_TRUE(asked.ok) << reply_text(asked);
    EXPECT_EQ(reply_text(asked), c.opened);
    // The opening above used up the press, so the same call is refused again, in the same words as
    // before any click.
    EXPECT_EQ(reply_text(page_call(c.command, {{"id", id}})), c.refusal);
    // An output that is not there spends no press.
    gate.note_native_input("main", shell::UserInputGate::Clock::now());
    gate.note_input("main", shell::UserInputGate::Clock::now());
    // The id is looked up before the press is taken. Were it the other way round, a mistyped id
    // would cost the user a click.
    EXPECT_EQ(reply_text(page_call(c.command, {{"id", "ou-none"}})), "成品不存在：ou-none");
    // Taking the press here proves that it was still there, and also clears it, so the next case
    // starts without one.
    EXPECT_TRUE(gate.take_for_opener("main", shell::UserInputGate::Clock::now()));
    expected += c.opened + "\n";
  }
  // The opened paths are recorded some time after the replies, so the test waits for enough bytes
  // to arrive. Using at least, not exactly, ends the wait even when too much was opened, and the
  // size check below then reports it.
  EXPECT_TRUE(eventually([&] { return recorder.lines().size() >= expected.size(); }, std::chrono::seconds(20)));
  std::string got = recorder.lines();
  EXPECT_EQ(got.size(), expected.size()) << got;
  // Each path is searched for by itself because the two openings may be recorded in either order.
  for (const Case& c : cases) EXPECT_NE(got.find(c.opened + "\n"), std::string::npos) << got;
  gate.reset();
}

TEST(WorkRows, WritersPostedTogetherAllAnswer) {
  make_root();
  std::vector<std::future<shell::Reply>> calls;
  for (int i = 0; i < 20; ++i) {
    // The async policy is given outright because the default one may put a call off until get(),
    // and the twenty calls would then run one after another.
    calls.push_back(std::async(std::launch::async, [] { return page_call("work_next_job_id"); }));
  }
  std::set<std::string> ids;
  for (auto& c : calls) {
    auto reply = c.get();
    ASSERT_TRUE(reply.ok) << reply_text(reply);
    ids.insert(reply_text(reply));
  }
  // A number handed out twice would collapse in the set and leave fewer than twenty.
  EXPECT_EQ(ids.size(), 20u);
  // The numbers are padded with zeros, so text order is number order. Twenty different ids with 20
  // as the highest mean that 1 to 20 were handed out with no gap.
  EXPECT_EQ(*ids.rbegin(), "wk-00020");
  auto created = page_call("project_create", {{"name", "行"}, {"format", "portrait"}});
  ASSERT_TRUE(created.ok) << reply_text(created);
  auto listed = page_call("project_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.size(), 1u);
  // A missing library is told in the value's error field, and the rest of the index can still be
  // read beside it.
  auto methodology = page_call("work_methodology_index");
  EXPECT_TRUE(methodology.value["error"].get<std::string>().starts_with("方法论库不存在："));
}

TEST(WorkRows, AssetRowsThroughTheDispatcher) {
  fs::path root = make_root();
  fs::path in = test_root() / "dropped";
  fs::create_directories(in);
  write_text(in / "a.png", "dropped file");
  write_text(in / "not-dropped.png", "private");
  // Only a.png is let in. Both files exist in the same folder, so the refusal below can come only
  // from the missing permission.
  shell::page_file_scope().allow_file(in / "a.png");
  auto imported = page_call(
      "asset_import",
      {{"paths", {(in / "a.png").string(), (in / "not-dropped.png").string()}}, {"category", "prop"}, {"folder", "f"}});
  ASSERT_TRUE(imported.ok) << reply_text(imported);
  // One refused file does not fail the batch: the reply is ok, one file is counted, and the items
  // keep the order of the paths, so the refused one is at index 1.
  EXPECT_EQ(imported.value["imported"], 1);
  EXPECT_EQ(imported.value["items"][1]["reason"],
            "这个文件不是拖进来或选中的，不能导入：" + (in / "not-dropped.png").string());
  std::string id = imported.value["items"][0]["id"];
  // The stored name may differ from a.png, so it is cut from relPath behind the folder prefix.
  // Both size() and substr() count bytes, which keeps the cut right after the Chinese names.
  std::string stored =
      imported.value["items"][0]["relPath"].get<std::string>().substr(std::string("素材/物品/f/").size());

  auto listed = page_call("asset_list", {{"category", "prop"}, {"recursive", true}});
  ASSERT_TRUE(listed.ok) << reply_text(listed);
  ASSERT_EQ(listed.value["assets"].size(), 1u);
  EXPECT_EQ(listed.value["assets"][0]["id"], id);

  // A null parent puts the folder directly under the category, which is why the move below can
  // name it simply as g.
  auto made = page_call("folder_create", {{"category", "prop"}, {"parent", nullptr}, {"name", "g"}});
  EXPECT_TRUE(made.ok) << reply_text(made);
  // Both paths are relative to the category's folder, not to the root.
  auto moved = page_call("work_asset_move", {{"category", "prop"}, {"fromRel", "f/" + stored}, {"toRelDir", "g"}});
  ASSERT_TRUE(moved.ok) << reply_text(moved);
  EXPECT_TRUE(moved.ordered_text->starts_with("{\"status\":\"moved\",\"category\":\"prop\"")) << *moved.ordered_text;
  auto refused = page_call("work_asset_move", {{"category", "prop"}, {"fromRel", "../x"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "invalid_path");
  // The new name is given without an extension and the old one is kept, so b becomes b.png. The id
  // from the import still works after the move.
  auto renamed = page_call("asset_rename", {{"id", id}, {"newBaseName", "b"}});
  ASSERT_TRUE(renamed.ok) << reply_text(renamed);
  EXPECT_EQ(renamed.value["name"], "b.png");
  auto deleted = page_call("asset_delete", {{"id", id}});
  ASSERT_TRUE(deleted.ok) << reply_text(deleted);
  EXPECT_TRUE(deleted.value.is_null());
  // Deleting twice is an error with a code, not a silent success.
  auto again = page_call("asset_delete", {{"id", id}});
  EXPECT_FALSE(again.ok);
  ASSERT_TRUE(again.ordered_text.has_value());
  EXPECT_EQ(*again.ordered_text,
            R"({"code":"not_found","message":"这个素材不在库里（可能已经删了）","characters":[]})");
  // The folder can go because its one asset was moved to g and then deleted.
  EXPECT_EQ(reply_text(page_call("folder_delete", {{"category", "prop"}, {"path", "f"}})), "null");
  EXPECT_FALSE(fs::exists(root / "素材/物品/f"));
}

TEST(WorkRows, ReferenceAndCharacterRows) {
  fs::path root = make_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db.has_value());
  // The rows are written straight into the database, with no media files behind them. One image of
  // a person, one song and one prop are enough for the roles and the character below.
  exec_ok(*db,
          "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
          "created_at) VALUES "
          "('as-face','character','','f.png','f.png','素材/人物/f.png','/x','h1',1,'image','t'),"
          "('as-song','music','','s.mp3','s.mp3','素材/配乐/s.mp3','/x','h2',1,'audio','t'),"
          "('as-prop','prop','','p.png','p.png','素材/物品/p.png','/x','h3',1,'image','t')");
  auto project = page_call("project_create", {{"name", "片"}, {"format", "landscape"}});
  ASSERT_TRUE(project.ok) << reply_text(project);
  std::string p = project.value["id"];

  struct Bad {
    shell::Json items;
    std::string error;
  };
  // An item may be an array in the order kind, id, role, or an object with those keys. The cases
  // fail at an item that is neither, an array too short to hold an id, an object without one, and
  // a list that is no list.
  const Bad bad[] = {
      {shell::Json::array({5}),
       "invalid args `items` for command `project_ref_add`: invalid type: integer `5`, expected struct RefItem"},
      {shell::Json::array({shell::Json::array({"asset"})}),
       "invalid args `items` for command `project_ref_add`: invalid length 1, expected struct RefItem with 3 elements"},
      {shell::Json::array({{{"kind", "asset"}}}),
       "invalid args `items` for command `project_ref_add`: missing field `id`"},
      {"x", "invalid args `items` for command `project_ref_add`: invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& b : bad) {
    auto r = page_call("project_ref_add", {{"projectId", p}, {"items", b.items}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(reply_text(r), b.error);
  }
  // Three ways to give a role: left out of the array, given in it, and null in an object. The song
  // keeps 风格 as given, and the prop's null is filled in as 物品.
  auto added = page_call("project_ref_add",
                         {{"projectId", p},
                          {"items", shell::Json::array({shell::Json::array({"asset", "as-face"}),
                                                        shell::Json::array({"asset", "as-song", "风格"}),
                                                        {{"kind", "asset"}, {"id", "as-prop"}, {"role", nullptr}}})}});
  ASSERT_TRUE(added.ok) << reply_text(added);
  ASSERT_TRUE(added.ordered_text.has_value());
  EXPECT_TRUE(added.ordered_text->starts_with("{\"refs\":[{\"id\":\"rf-")) << *added.ordered_text;
  EXPECT_EQ(added.value["refs"][1]["role"], "风格");
  EXPECT_EQ(added.value["refs"][2]["role"], "物品");
  std::string last = added.value["refs"][2]["id"];
  // A negative index is brought up to 0, so the last of the three references moves to the front.
  auto moved = page_call("project_ref_move", {{"projectId", p}, {"refId", last}, {"toIndex", -3}});
  ASSERT_TRUE(moved.ok) << reply_text(moved);
  EXPECT_EQ(moved.value[0]["id"], last);
  // A fraction is refused, not rounded to a place.
  auto frac = page_call("project_ref_move", {{"projectId", p}, {"refId", last}, {"toIndex", 1.5}});
  EXPECT_FALSE(frac.ok);
  auto exported = page_call("project_refs_export", {{"projectId", p}});
  ASSERT_TRUE(exported.ok) << reply_text(exported);
  EXPECT_EQ(reply_text(exported), (root / "项目/片/refs.json").string());

  auto made = page_call("character_create", {{"name", "Ann"}, {"portraitAssetId", "as-face"}});
  ASSERT_TRUE(made.ok) << reply_text(made);
  EXPECT_TRUE(made.ordered_text->starts_with("{\"character\":{\"id\":\"ch-")) << *made.ordered_text;
  std::string ch = made.value["character"]["id"];
  auto listed = page_call("character_list");
  ASSERT_TRUE(listed.ok) << reply_text(listed);
  EXPECT_EQ(listed.value.size(), 1u);
  // The character was created with a portrait but no voice, so it exists and is listed, but no
  // project may refer to it yet. The message names the part that is lacking.
  auto incomplete = page_call(
      "project_ref_add", {{"projectId", p}, {"items", shell::Json::array({shell::Json::array({"character", ch})})}});
  EXPECT_EQ(reply_text(incomplete), "角色「Ann」还没绑齐（缺 音色），不能被项目引用");
  // A null force is accepted. The reference was refused above, so no project holds the character
  // and projectRefs is empty.
  auto deleted = page_call("character_delete", {{"id", ch}, {"force", nullptr}});
  ASSERT_TRUE(deleted.ok) << reply_text(deleted);
  EXPECT_EQ(*deleted.ordered_text, "{\"deleted\":true,\"projectRefs\":[]}");
}

}  // namespace
}  // namespace ostrel::test
