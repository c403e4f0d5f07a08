// Free-prompt and try-on jobs through their rows: every refusal before a row is written,
// the rows and variables as stored, and each job run by the real engine against the
// provider stand-in, which sees the references in their order.
#include "standin_fixture.h"

namespace ostrel::test {
namespace {

// One bad input with the full text of its refusal; what only labels the case when a check fails.
struct Refusal {
  const char* what;
  Json input;
  std::string error;
};

// The rows are counted once, after the last case, and over the whole library. A call therefore
// needs a library without jobs, and a test must make its successful jobs afterwards.
void expect_refusals(const char* command, const std::vector<Refusal>& cases, const fs::path& root) {
  for (const auto& c : cases) {
    auto reply = page_call(command, {{"input", c.input}});
    EXPECT_FALSE(reply.ok) << c.what;
    EXPECT_EQ(reply_text(reply), c.error) << c.what;
  }
  EXPECT_EQ(rows(root, "SELECT COUNT(*) FROM design_jobs"), 0);
  EXPECT_EQ(rows(root, "SELECT COUNT(*) FROM design_job_items"), 0);
}

TEST(FreeJobs, RefusalsInOrderWriteNothing) {
  fs::path root = library();
  std::string audio = add_asset(root, "scene", "素材/场景/a.wav", "RIFF....WAVE", "audio");
  std::string gone = add_asset(root, "scene", "素材/场景/gone.png", tiny_png(4, 4, "g"));
  // The row stays and only the file goes. The next asset is the reverse: its file stays and its
  // row is marked deleted. The two get different messages.
  fs::remove(root / "素材/场景/gone.png");
  std::string deleted = add_asset(root, "scene", "素材/场景/d.png", tiny_png(4, 4, "d"));
  exec(root, "UPDATE assets SET deleted_at = 't' WHERE id = '" + deleted + "'");
  // Three steps up from 素材/场景 lead out of the library. The answer is the same as for a missing
  // file, so it does not tell whether something lies there.
  std::string outside_file = add_asset(root, "scene", "素材/场景/../../../outside.png", tiny_png(4, 4, "o"));
  // Nine levels, one more than a folder may have.
  std::string nine = "a/b/c/d/e/f/g/h/i";
  std::string long_prompt;
  // The character takes three bytes in UTF-8, so the prompt has 6003 bytes. The refusal speaks of
  // 2001, which shows that the limit counts characters.
  for (int i = 0; i < 2001; ++i) long_prompt += "猫";
  // The first two cases fail while the arguments are decoded, the rest on the rules for a job. The
  // one-character prompt has blanks around it because it is measured after trimming, and counts 0
  // and 9 lie just outside the range of 1 to 8.
  expect_refusals(
      "design_free_create",
      {
          {"no prompt", Json::object(),
           "invalid args `input` for command `design_free_create`: missing field `prompt`"},
          {"negative count",
           {{"prompt", "一只猫"}, {"count", -1}},
           "invalid args `input` for command `design_free_create`: invalid value: integer `-1`, expected u32"},
          {"one character", {{"prompt", "  猫 "}}, "写点什么再生成（至少 2 个字）"},
          {"2001 characters", {{"prompt", long_prompt}}, "提示词最多 2000 字，现在 2001 字"},
          {"braces", {{"prompt", "一只 }} 猫"}}, "提示词里不能出现 {{ 或 }}（那是模板变量）"},
          {"count 0", {{"prompt", "一只猫"}, {"count", 0}}, "张数要在 1~8 之间，这次是 0 张"},
          {"count 9", {{"prompt", "一只猫"}, {"count", 9}}, "张数要在 1~8 之间，这次是 9 张"},
          {"aspect",
           {{"prompt", "一只猫"}, {"aspect", "2:3"}},
           "不支持的比例「2:3」；只能是 1:1 / 3:4 / 4:3 / 16:9 / 9:16"},
          {"category",
           {{"prompt", "一只猫"}, {"category", "Prop"}},
           "只有 人物 / 场景 / 物品 能生成图片（收到「Prop」）"},
          {"nine levels", {{"prompt", "一只猫"}, {"folder", nine}}, "最多 8 层"},
          {"model", {{"prompt", "一只猫"}, {"model", "dall-e"}}, "不是可用的图片模型：dall-e"},
          {"audio reference", {{"prompt", "一只猫"}, {"referenceAssetId", audio}}, "参考图必须是一张图片"},
          {"deleted reference",
           {{"prompt", "一只猫"}, {"referenceAssetId", deleted}},
           "参考图找不到了（可能被删了），重新选一张"},
          {"file gone", {{"prompt", "一只猫"}, {"referenceAssetId", gone}}, "参考图文件不在磁盘上了，重新选一张"},
          {"file outside the library",
           {{"prompt", "一只猫"}, {"referenceAssetId", outside_file}},
           "参考图文件不在磁盘上了，重新选一张"},
      },
      root);
}

TEST(FreeJobs, DefaultsAndTheOneReferenceReachTheProvider) {
  ProviderStandin standin;
  fs::path root = library();
  // A null count is treated like a missing one and gives the default of four images. The blanks
  // around the prompt are there to be trimmed.
  auto plain =
      page_call("design_free_create", {{"input", {{"prompt", " 画一只猫 "}, {"projectId", ""}, {"count", nullptr}}}});
  ASSERT_TRUE(plain.ok) << reply_text(plain);
  const Json& job = plain.value;
  EXPECT_EQ(job["kind"], "free");
  EXPECT_EQ(job["category"], "prop");
  EXPECT_EQ(job["productName"], "自由生图");
  EXPECT_EQ(job["projectId"], "");
  EXPECT_EQ(job["status"], "queued");
  // The whole object is compared, so a new variable fails here too. The ratio 1:1 is kept next to
  // the pixel size derived from it, while the items below carry only the ratio.
  EXPECT_EQ(job["vars"], (Json{{"aspect", "1:1"},
                               {"folder", ""},
                               {"kind", "free"},
                               {"model", "MiniMax-H3-Image"},
                               {"prompt", "画一只猫"},
                               {"refAbsPath", nullptr},
                               {"referenceAssetId", nullptr},
                               {"scenes", Json::array()},
                               {"size", "2048x2048"},
                               {"templateIds", Json::array()}}));
  ASSERT_EQ(job["items"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(job["items"][i]["shotIndex"], i);
    EXPECT_EQ(job["items"][i]["templateId"], "free");
    EXPECT_EQ(job["items"][i]["size"], "1:1");
    EXPECT_EQ(job["items"][i]["status"], "queued");
  }
  Json done = job_when_done(job["id"]);
  EXPECT_EQ(done["okCount"], 4);
  // Without a reference the job uses the generations endpoint, with one request per item.
  EXPECT_EQ(standin.requests_to("/v1/images/generations").size(), 4u);

  // A scene picture as the reference, into a folder of the scene category, at 16:9.
  standin.reset();
  std::string ref_bytes = tiny_png(64, 36, std::string(300, 'r'));
  std::string ref = add_asset(root, "scene", "素材/场景/street.png", ref_bytes);
  // The aspect, the folder and the reference id carry stray blanks or slashes on purpose. The
  // folder " /夜景/雨/ " has to be stored as 夜景/雨, and the id has to match the asset after trimming.
  auto with_ref = page_call("design_free_create", {{"input",
                                                    {{"prompt", "雨夜的街道"},
                                                     {"count", 2},
                                                     {"aspect", " 16:9 "},
                                                     {"category", "scene"},
                                                     {"folder", " /夜景/雨/ "},
                                                     {"referenceAssetId", " " + ref + " "},
                                                     {"model", "MiniMax-H3-Image-Highspeed"}}}});
  ASSERT_TRUE(with_ref.ok) << reply_text(with_ref);
  EXPECT_EQ(with_ref.value["vars"]["folder"], "夜景/雨");
  EXPECT_EQ(with_ref.value["vars"]["referenceAssetId"], ref);
  // The stored path is absolute with links resolved, so the root has to be made canonical before
  // the two can be equal.
  EXPECT_EQ(with_ref.value["vars"]["refAbsPath"], (fs::canonical(root) / "素材/场景/street.png").string());
  Json finished = job_when_done(with_ref.value["id"]);
  EXPECT_EQ(finished["okCount"], 2);
  // A reference moves the job to the edits endpoint, again with one request per item.
  auto edits = standin.requests_to("/v1/images/edits");
  ASSERT_EQ(edits.size(), 2u);
  for (const auto& e : edits) {
    // The long side stays at 2048 and the other follows from the ratio: 2048 * 9 / 16 = 1152.
    EXPECT_EQ(e["body"]["size"], "2048x1152");
    EXPECT_EQ(e["body"]["model"], "MiniMax-H3-Image-Highspeed");
    ASSERT_EQ(e["body"]["images"].size(), 1u);
    EXPECT_EQ(e["body"]["images"][0]["image_url"], data_url_length("image/png", ref_bytes.size()));
  }
  // The candidates land in the job's own category and folder.
  for (const auto& item : finished["items"]) {
    // The path is searched and not compared, because the parts before and after this piece differ
    // from run to run.
    EXPECT_TRUE(item["pendingPath"].get<std::string>().find("/素材/场景/夜景/雨/.pending/") != std::string::npos)
        << item.dump();
  }
}

TEST(TryonJobs, RefusalsInOrderWriteNothing) {
  fs::path root = library();
  std::string person = add_asset(root, "character", "素材/人物/p.png", tiny_png(40, 60, "p"));
  // The product also serves as the person from the wrong category in one case below.
  std::string product = add_asset(root, "prop", "素材/物品/dress.png", tiny_png(40, 40, "d"));
  // The row is written directly to get an incomplete character: it has no portrait, and its voice
  // id names an asset that was not added. The refusal lists both as missing.
  exec(root,
       "INSERT INTO characters (id, name, voice_asset_id, created_at, updated_at) VALUES "
       "('ch-voice', '小林', 'as-novoice', 't', 't')");
  // Enough shots: six four-shot templates make 24, one more makes 25.
  auto matrix = design::load_template_by_id(root, "fashion-model-matrix");
  ASSERT_TRUE(matrix && *matrix);
  ASSERT_EQ((*matrix)->shots.size(), 4u);
  // A template named several times counts each time, so one template is enough to reach 6 * 4 = 24
  // shots. The single shot of tryon-studio then makes 25.
  Json six = Json::array();
  for (int i = 0; i < 6; ++i) six.push_back("fashion-model-matrix");
  Json seven = six;
  seven.push_back("tryon-studio");
  Json ok = {{"personAssetId", person}, {"productAssetId", product}, {"templateIds", {"tryon-studio"}}};
  // Lays the patch over a copy of the valid input, key by key at the top level. A nested object is
  // replaced whole, and a null is sent as null instead of removing the key.
  auto with = [&](Json patch) {
    Json out = ok;
    for (auto& [k, v] : patch.items()) out[k] = v;
    return out;
  };
  // Some cases have more than one thing to trip over. The one without templates also names an
  // unknown style, and the answer about templates shows which check comes first. The one with
  // ec-hero puts a good template before it, so the check has to go past the first entry.
  expect_refusals(
      "design_tryon_create",
      {
          {"no product",
           {{"personAssetId", person}},
           "invalid args `input` for command `design_tryon_create`: missing field `productAssetId`"},
          {"a number among the vars", with({{"vars", {{"scene", 3}}}}),
           "invalid args `input` for command `design_tryon_create`: invalid type: integer `3`, expected a string"},
          {"no person", with({{"personAssetId", "  "}, {"characterId", nullptr}}),
           "bad_request: 先选一个人物：素材库里的一张人像，或一个已建好的固定角色"},
          {"two persons", with({{"characterId", "ch-voice"}}),
           "bad_request: 人物只能选一种来源：一张人物素材，或一个固定角色（不要两个都给）"},
          {"unknown character", with({{"personAssetId", nullptr}, {"characterId", " ch-none "}}),
           "character_not_found: 角色「ch-none」不存在（可能被删了）"},
          {"character without portrait", with({{"personAssetId", nullptr}, {"characterId", "ch-voice"}}),
           "character_incomplete: 角色「小林」还不完整，缺：人物图、音色；先去素材里给它定一张人像再试穿"},
          {"person from the wrong category", with({{"personAssetId", product}}),
           "person_wrong_category: 人物素材要从「人物」类别里选"},
          {"product missing", with({{"productAssetId", "as-none"}}),
           "product_not_found: 商品图找不到了（可能被删了），重新选一张"},
          {"model", with({{"model", "dall-e"}}), "不是可用的图片模型：dall-e"},
          {"aspect", with({{"aspect", "21:9"}}), "不支持的比例「21:9」；只能是 1:1 / 3:4 / 4:3 / 16:9 / 9:16"},
          {"no templates", with({{"templateIds", Json::array()}, {"vars", {{"styleId", "style-none"}}}}),
           "至少选一个试穿模块再开始生成"},
          {"unknown template", with({{"templateIds", {"tryon-none"}}}),
           "模板「tryon-none」不存在（可能被删了），刷新模板库再试"},
          {"not a try-on template", with({{"templateIds", {"tryon-studio", "ec-hero"}}}),
           "template_not_tryon: 模板「首屏主视觉」不是试穿模板"},
          {"25 shots", with({{"templateIds", seven}}), "单任务最多 24 张，这次选了 25 张；减几个模块再试"},
      },
      root);
  // Exactly 24 shots are allowed. This call has to come after the refusals, because it writes the
  // rows they require to be absent.
  auto full = page_call("design_tryon_create", {{"input", with({{"templateIds", six}})}});
  ASSERT_TRUE(full.ok) << reply_text(full);
  EXPECT_EQ(full.value["items"].size(), 24u);
}

TEST(TryonJobs, ACharactersPortraitThenTheProductReachTheProvider) {
  ProviderStandin standin;
  fs::path root = library();
  // The face and the dress get fillers of 500 and 200 bytes. With different lengths the recorded
  // requests can tell which image came first.
  std::string face = tiny_png(60, 90, std::string(500, 'f'));
  std::string dress = tiny_png(80, 80, std::string(200, 'd'));
  std::string person = add_asset(root, "character", "素材/人物/lin.png", face);
  // The job's product name is taken from this name without the ending .front.png, which leaves 32
  // characters.
  std::string product = add_asset(root, "prop", "素材/物品/dress.png", dress, "image",
                                  "连衣裙夏季新款雪纺碎花长裙温柔风法式复古收腰显瘦气质女装上衣外套.front.png");
  // The character gets a name and a portrait and nothing else, and that is enough for a try-on.
  auto character = work::create_character(root, {"小林", std::nullopt, person, std::nullopt, std::nullopt});
  ASSERT_TRUE(character.has_value()) << character.error();
  std::string character_id;
  {
    auto db = work::open_work_db(root);
    // There is one character in this library, so the query needs no condition. The block closes
    // the statement and the connection before the job is created.
    auto stmt = db->prepare("SELECT id FROM characters");
    auto row = stmt->step();
    ASSERT_TRUE(row && *row);
    character_id = stmt->column_text(0);
  }

  // The person is given by the character alone, and the blank model must fall back to the default.
  // The blank scene goes two ways: it is stored as sent, but replaced where the prompt is built.
  auto created = page_call("design_tryon_create", {{"input",
                                                    {{"characterId", character_id},
                                                     {"productAssetId", product},
                                                     {"templateIds", {"tryon-street", "fashion-model-matrix"}},
                                                     {"aspect", "9:16"},
                                                     {"model", "   "},
                                                     {"vars", {{"scene", "  "}}}}}});
  ASSERT_TRUE(created.ok) << reply_text(created);
  const Json& job = created.value;
  EXPECT_EQ(job["kind"], "tryon");
  EXPECT_EQ(job["category"], "prop");
  EXPECT_EQ(job["productAssetId"], product);
  EXPECT_EQ(job["productName"], "连衣裙夏季新款雪纺碎花长裙温柔风法式复古收腰显瘦气质女装上衣外套");
  const Json& vars = job["vars"];
  EXPECT_EQ(vars["characterId"], character_id);
  // The character is resolved to its portrait when the job is created, so the variables hold both
  // ids and the hash of the picture used.
  EXPECT_EQ(vars["personAssetId"], person);
  EXPECT_EQ(vars["personSha256"], core::sha256_hex(face));
  EXPECT_EQ(vars["productSha256"], core::sha256_hex(dress));
  EXPECT_EQ(vars["model"], "MiniMax-H3-Image");
  EXPECT_EQ(vars["aspect"], "9:16");
  EXPECT_EQ(vars["templateIds"], (Json{"tryon-street", "fashion-model-matrix"}));
  // The stored variables keep the blank scene; the template that declares it got the default.
  EXPECT_EQ(vars["vars"], (Json{{"framing", "全身"}, {"person_ratio", "70"}, {"scene", "  "}}));
  // One shot from tryon-street and four from fashion-model-matrix, in the order the templates were
  // named.
  ASSERT_EQ(job["items"].size(), 5u);
  std::vector<std::int64_t> indexes;
  for (const auto& item : job["items"]) {
    indexes.push_back(item["shotIndex"]);
    EXPECT_EQ(item["size"], "9:16");
  }
  // The index restarts with each template, so it does not identify an item within the job unless
  // the template id goes with it.
  EXPECT_EQ(indexes, (std::vector<std::int64_t>{0, 0, 1, 2, 3}));
  // The first pattern finds the default scene that took the place of the blank one, the second the
  // product's name, both in the finished prompt.
  auto first_prompt = rows(root,
                           "SELECT COUNT(*) FROM design_job_items WHERE template_id = 'tryon-street' AND prompt "
                           "LIKE '%城市街道，行人稀疏%' AND prompt LIKE '%连衣裙%'");
  EXPECT_EQ(first_prompt, 1);

  Json done = job_when_done(job["id"]);
  EXPECT_EQ(done["okCount"], 5);
  auto edits = standin.requests_to("/v1/images/edits");
  ASSERT_EQ(edits.size(), 5u);
  for (const auto& e : edits) {
    // The chosen aspect overrides the sizes of the shots for both templates, and 9:16 puts the
    // long side upright.
    EXPECT_EQ(e["body"]["size"], "1152x2048");
    ASSERT_EQ(e["body"]["images"].size(), 2u);
    EXPECT_EQ(e["body"]["images"][0]["image_url"], data_url_length("image/png", face.size())) << "person first";
    EXPECT_EQ(e["body"]["images"][1]["image_url"], data_url_length("image/png", dress.size())) << "then the product";
  }

  // Without an aspect every item keeps its shot's own size and the variables say null.
  auto own = page_call(
      "design_tryon_create",
      {{"input", {{"personAssetId", person}, {"productAssetId", product}, {"templateIds", {"tryon-detail"}}}}});
  ASSERT_TRUE(own.ok) << reply_text(own);
  // The ratio comes from the template's shot this time. The person was given as an asset, so there
  // is no character to record.
  EXPECT_EQ(own.value["items"][0]["size"], "1:1");
  EXPECT_EQ(own.value["vars"]["aspect"], nullptr);
  EXPECT_EQ(own.value["vars"]["characterId"], nullptr);
}

}  // namespace
}  // namespace ostrel::test
