// Image generation, keeping and description against the loopback provider stand-in,
// through the real client (and the dispatcher where the page's view matters).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "app/page_call.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/text.h"
#include "imagegen/imagegen.h"
#include "imagegen/standin.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "video_settings/video_settings.h"
#include "work/work.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// The library's saved key and the key handed directly to the client are the same value, so both
// routes look alike to the provider. Logs are compared with its first six characters only.
constexpr std::string_view kKey = "sk-test-0123456789";

// Points the work settings at a fresh material root and, unless `with_key` is false, saves a key
// for the client to look up. Page calls depend on both files: without the first they answer that
// no material folder is set, without the second `no_key`. Tests that pass a root and key straight
// to the client still use the returned path.
fs::path setup_library(bool with_key = true) {
  fs::path root = test_root() / "lib";
  fs::create_directories(root);
  write_text(work::work_settings_path(), Json{{"materialRoot", root.string()}, {"version", 1}}.dump());
  if (with_key) {
    // Picture generation has no key of its own here: it borrows the one of the `minimax` video
    // model. `Json::array` is spelled out so that its single element, an object of four pairs,
    // stays inside a list.
    write_text(
        work::app_dir_or_default() / "video.json",
        Json{{"models",
              Json::array(
                  {{{"provider", "minimax"}, {"model", "video-01"}, {"name", "v"}, {"apiKey", std::string(kKey)}}})}}
            .dump());
  }
  return root;
}

// The default category `character` is stored under the folder 人物, which is also the default of
// `pending_is_empty`; a test that changes one has to change the other.
imagegen::ImageGenParams params(std::string prompt = "一只蓝色的保温杯放在木桌上", std::string category = "character") {
  imagegen::ImageGenParams p;
  p.prompt = std::move(prompt);
  p.category = std::move(category);
  return p;
}

// Takes `OrderedJson` because plain `Json` sorts its keys on parsing, which would hide the field
// order that the page receives and that callers compare.
std::vector<std::string> keys_of(const core::OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// A missing folder gives an empty list: the `error_code` form of the iterator starts at the end
// instead of throwing. Names are sorted because directory order is unspecified, and entries
// beginning with a dot are included.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// True both when `.pending` is empty and when it was never created, so it proves that no job
// folder is left but not that one ever existed.
bool pending_is_empty(const fs::path& root, std::string_view folder = "人物") {
  fs::path pending = root / "素材" / fs::path(std::string(folder)) / ".pending";
  return listing(pending).empty();
}

// generation through the page's row

TEST(ImageGenStandin, FourCandidatesWithTheThirdMissing) {
  ProviderStandin standin;
  fs::path root = setup_library();
  // Each entry of `elements` scripts one candidate in order. The third gets an address that
  // answers 404, and the answer carries no request id, which must be recorded as null rather than
  // left out.
  standin.queue("/v1/images/generations", {{"elements", {"url", "url", "404", "url"}}, {"no_request_id", true}});
  // The spaces around the prompt are there to be trimmed: both the stored record and the body sent
  // to the provider are compared with the bare text. Aspect 3:4 becomes 1536x2048, as 1536 / 2048
  // = 0.75.
  auto reply = page_call("work_image_generate",
                         {{"prompt", "  一只蓝色的保温杯  "}, {"n", 4}, {"aspect", "3:4"}, {"category", "character"}});
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  // Field order can only be checked on `ordered_text`; `reply.value` is not used for it.
  ASSERT_TRUE(reply.ordered_text.has_value());
  auto answer = core::OrderedJson::parse(*reply.ordered_text);
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"jobId", "images", "elapsedMs", "partial", "model", "aspect", "size"}));
  EXPECT_EQ(answer["partial"], true);
  EXPECT_EQ(answer["size"], "1536x2048");
  EXPECT_EQ(answer["model"], "MiniMax-H3-Image");
  // Has to be an ASSERT: the lines below index up to 3, and a shorter list must end the test
  // first.
  ASSERT_EQ(answer["images"].size(), 4u);
  EXPECT_EQ(keys_of(answer["images"][0]),
            (std::vector<std::string>{"index", "tmpPath", "bytes", "sha256", "width", "height", "ok"}));
  // Candidates keep the index the provider gave them. Number 2 fails, and the next one is still 3
  // rather than moving up.
  for (int i : {0, 1, 3}) {
    const auto& image = answer["images"][i];
    EXPECT_EQ(image["ok"], true) << i;
    EXPECT_EQ(image["width"], 1536) << i;
    EXPECT_EQ(image["height"], 2048) << i;
    // The hash is worked out again from the file on disk, so the reported `sha256` is tied to the
    // stored bytes and not merely to what was downloaded.
    auto bytes = core::read_file(image["tmpPath"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(core::sha256_hex(*bytes), image["sha256"]);
  }
  EXPECT_NE(answer["images"][0]["sha256"], answer["images"][1]["sha256"]) << "every picture differs";
  // A failed candidate keeps its slot, with its own error and null sizes, while the call as a
  // whole succeeds and reports `partial`.
  const auto& third = answer["images"][2];
  EXPECT_EQ(third["ok"], false);
  EXPECT_EQ(third["error"], "下载图片失败：HTTP 404");
  EXPECT_EQ(third["width"], nullptr);

  std::string job_id = answer["jobId"];
  fs::path job = root / "素材" / "人物" / ".pending" / job_id;
  // The gap at 2 is intended: file names follow the candidate index, which is how a later keep
  // request finds a picture by number.
  EXPECT_EQ(listing(job), (std::vector<std::string>{"0.jpg", "1.jpg", "3.jpg", "job.json"}));
  std::string record_text = read_text(job / "job.json");
  auto record = Json::parse(record_text);
  EXPECT_EQ(record_text, record.dump(2) + "\n") << "sorted keys, two-space indent";
  EXPECT_EQ(record["candidates"].size(), 4u);
  // The record names `2.jpg` although no such file was written. Whoever reads `job.json` must go
  // by `ok`, not by the presence of a name; zero bytes and an empty hash go with the failure.
  EXPECT_EQ(record["candidates"][2], (Json{{"bytes", 0},
                                           {"error", "下载图片失败：HTTP 404"},
                                           {"file", "2.jpg"},
                                           {"height", nullptr},
                                           {"index", 2},
                                           {"ok", false},
                                           {"sha256", ""},
                                           {"width", nullptr}}));
  EXPECT_EQ(record["requestId"], nullptr);
  EXPECT_EQ(record["prompt"], "一只蓝色的保温杯");

  // What the provider saw: the body, the key, and downloads without any credentials.
  auto posts = standin.requests_to("/v1/images/generations");
  // Four pictures are asked for in one request with `n` set to 4, not in four requests.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], (Json{{"model", "MiniMax-H3-Image"},
                                    {"n", 4},
                                    {"output_format", "jpeg"},
                                    {"prompt", "一只蓝色的保温杯"},
                                    {"response_format", "url"},
                                    {"size", "1536x2048"}}));
  EXPECT_EQ(posts[0]["keyPrefix"], std::string(kKey.substr(0, 6)));
  int gets = 0;
  // Counts every download, including the one answered with 404: four candidates make four GETs, so
  // the failed one was not tried again. Header names are lowered first because HTTP treats them
  // without regard to case.
  for (const auto& e : standin.log()) {
    if (e["method"] != "GET") continue;
    ++gets;
    for (const auto& h : e["headers"]) {
      EXPECT_NE(core::ascii_lower(h.get<std::string>()), "authorization");
      EXPECT_NE(core::ascii_lower(h.get<std::string>()), "cookie");
    }
  }
  EXPECT_EQ(gets, 4);
}

TEST(ImageGenStandin, CandidateFormatsAndRefusedAddresses) {
  ProviderStandin standin;
  fs::path root = setup_library();
  // Six elements are scripted but only four are asked for, so `neither` and `error` fall past the
  // cut. Of the remaining four, the first and last are stored and the middle two have addresses
  // the client won't fetch.
  standin.queue("/v1/images/generations", {{"elements", {"png", "file", "remote_http", "webp", "neither", "error"}}});
  auto p = params();
  p.count = 4;
  auto result = imagegen::request_image_generation_now(root, std::string(kKey), {}, p, standin.options(60s));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->images.size(), 4u) << "cut at the count";
  EXPECT_TRUE(result->images[0].ok);
  // The extension follows the picture format that arrived, so one job can hold `0.png` next to
  // `3.webp`.
  EXPECT_EQ(result->images[0].path.filename(), "0.png");
  EXPECT_EQ(result->images[0].size, (imagegen::ImageSize{1536, 2048}));
  for (int i : {1, 2}) {
    EXPECT_FALSE(result->images[i].ok);
    // Only the start is compared; what follows the prefix is left open and printed if the check
    // fails.
    EXPECT_TRUE(result->images[i].error->starts_with("下载图片失败（网络）：不收这个图片地址"))
        << *result->images[i].error;
  }
  EXPECT_EQ(result->images[3].path.filename(), "3.webp");
  EXPECT_TRUE(result->request_id.has_value());
  // `partial` means a mixture: candidates 0 and 3 were stored, 1 and 2 were not. When every
  // candidate fails it is false, as the redirect case below shows.
  EXPECT_TRUE(result->partial);

  // A download past 32 MB fails its candidate.
  standin.queue("/v1/images/generations", {{"elements", {"huge", "url"}}});
  p.count = 2;
  // The oversized candidate fails alone. The second one, fetched in the same call, is still
  // stored, so this job keeps its folder.
  auto huge = imagegen::request_image_generation_now(root, std::string(kKey), {}, p, standin.options(120s));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->images[0].error, "读图片失败（网络）：图片超过 32 MB");
  EXPECT_TRUE(huge->images[1].ok);

  // A redirect is held to the same rule as the first address.
  standin.queue("/v1/images/generations", {{"elements", {"redirect:file:///etc/hostname"}}});
  p.count = 1;
  auto redirected = imagegen::request_image_generation_now(root, std::string(kKey), {}, p, standin.options(60s));
  ASSERT_TRUE(redirected);
  EXPECT_FALSE(redirected->images[0].ok);
  // Nothing was stored, yet the call still returns a result with the failure inside its candidate.
  // Callers must therefore look at each `ok`; a successful result with `partial` false doesn't
  // mean that there are pictures.
  EXPECT_FALSE(redirected->partial);
  // The two folders belong to the two earlier calls, each of which stored at least one picture.
  EXPECT_EQ(listing(root / "素材/人物/.pending").size(), 2u) << "nothing stored: that job folder goes";
}

// HEAD asks what GET would answer: the same status and length, and no body.
TEST(ImageGenStandin, HeadIsAnsweredAsGetWithoutTheBody) {
  ProviderStandin standin;
  auto ask = [&](const std::string& method, const std::string& path) {
    core::HttpRequest request;
    request.method = method;
    request.url = standin.root() + path;
    return core::http_send(request);
  };
  // GET serves as the yardstick for HEAD, so the expected status, type and length are not written
  // down. The second path makes the same comparison for a name that was never set up.
  for (const char* path : {"/files/64x48-336699.png", "/files/nothing-here.png"}) {
    SCOPED_TRACE(path);
    auto get = ask("GET", path);
    auto head = ask("HEAD", path);
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status, get->status);
    // The length is that of the body GET returned, even though HEAD itself must bring none.
    EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size()));
    EXPECT_EQ(head->header("Content-Type"), get->header("Content-Type"));
    EXPECT_TRUE(head->body.empty());
  }
  // One HEAD per path must reach the log under its own method, which shows that the helper really
  // sent HEAD and did not turn it into GET.
  int heads = 0;
  for (const auto& e : standin.log()) heads += e["method"] == "HEAD" ? 1 : 0;
  EXPECT_EQ(heads, 2);
}

// The same call, with a category that doesn't exist, is made first without a root and then without
// a key. Each time the answer names the missing setting and not the category, which fixes the
// order of the checks: root, then key, then the rest.
TEST(ImageGenStandin, KeyAndRootComeFirst) {
  ProviderStandin standin;
  auto no_root = page_call("work_image_generate", {{"prompt", "x"}, {"category", "nothing"}});
  EXPECT_EQ(no_root.ordered_text.value_or(""), R"({"code":"local_io","message":"还没有设置素材目录"})");
  fs::path root = setup_library(false);
  auto no_key = page_call("work_image_generate", {{"prompt", "x"}, {"category", "nothing"}});
  EXPECT_EQ(Json::parse(no_key.ordered_text.value_or("{}"))["code"], "no_key");
  // A refused call must not create the material folder as a side effect.
  EXPECT_FALSE(fs::exists(root / "素材"));
  auto bad_n = page_call("work_image_generate", {{"prompt", "好的提示"}, {"category", "prop"}, {"n", 1.5}});
  EXPECT_FALSE(bad_n.ok);
  EXPECT_TRUE(standin.log().empty()) << "nothing was sent";
}

// the provider's answers

struct ErrorRow {
  // Labels the row in failure output, which is needed because all rows run inside one test.
  const char* name;
  // Passed unchanged to `queue`, so a row can set the status, the body as JSON or raw text, or
  // bytes in a named charset.
  Json script;
  // Compared exactly, like the message below it. The two are checked separately because several
  // codes cover more than one wording.
  const char* code;
  const char* message;
};

TEST(ImageGenStandin, ProviderAnswersMapToFailures) {
  ProviderStandin standin;
  fs::path root = setup_library();
  // The rows settle which signal wins. Statuses 401, 402 and 429 decide alone: 429 with 1027 is
  // `busy`, not `sensitive`. For 200, 400, 500 and 503 a known code in the body decides first,
  // whether it is a number or a string, and is looked for in `base_resp`, `error`, the elements of
  // `data`, or parentheses within the message. Only then does the status choose: 503 gives `busy`,
  // 422 and 500 give `bad_request`. A code must have four characters, so 20130 counts as none and
  // 500 falls back to its general text.
  const std::vector<ErrorRow> rows = {
      {"401 whatever it says",
       {{"status", 401}, {"base_resp", {{"status_code", 1008}}}},
       "key_invalid",
       "图片密钥无效，请到 设置 → 模型配置 → 视频模型 检查"},
      {"200 with 2049",
       {{"base_resp", {{"status_code", 2049}, {"status_msg", "k"}}}},
       "key_invalid",
       "图片密钥无效，请到 设置 → 模型配置 → 视频模型 检查"},
      {"200 with \"1004\"",
       {{"base_resp", {{"status_code", "1004"}}}},
       "key_invalid",
       "图片密钥无效，请到 设置 → 模型配置 → 视频模型 检查"},
      {"200 with 1008", {{"base_resp", {{"status_code", 1008}}}}, "insufficient", "MiniMax 余额不足，请充值后重试"},
      {"200 with 1027",
       {{"base_resp", {{"status_code", 1027}, {"status_msg", "涉黄"}}}},
       "sensitive",
       "这张没过审（平台判定）：涉黄"},
      {"200 with another code",
       {{"base_resp", {{"status_code", 1234}, {"status_msg", "odd"}}}},
       "bad_request",
       "接口返回错误码 1234：odd"},
      {"200 not JSON", {{"raw", "not json"}}, "bad_request", "接口返回的不是 JSON：not json"},
      {"429 with 1027",
       {{"status", 429}, {"base_resp", {{"status_code", 1027}}}},
       "busy",
       "MiniMax 正忙，等十几秒再试。"},
      {"402 with 2013",
       {{"status", 402}, {"base_resp", {{"status_code", 2013}}}},
       "insufficient",
       "MiniMax 余额不足，请充值后重试"},
      {"500 with 1008 in error",
       {{"status", 500}, {"body", {{"error", {{"code", 1008}, {"message", "m"}}}}}},
       "insufficient",
       "MiniMax 余额不足，请充值后重试"},
      {"503 with no code", {{"status", 503}, {"body", Json::object()}}, "busy", "MiniMax 正忙，等十几秒再试。"},
      {"500 with 1027",
       {{"status", 500}, {"base_resp", {{"status_code", 1027}, {"status_msg", "s"}}}},
       "sensitive",
       "这张没过审（平台判定）：s"},
      {"400 with 2013 in error",
       {{"status", 400}, {"body", {{"error", {{"code", 2013}, {"message", "bad size"}}}}}},
       "bad_request",
       "这段描述没法生成（接口拒绝了参数）：bad size"},
      {"500 with 1026",
       {{"status", 500}, {"body", {{"error", {{"code", "1026"}, {"message", "nope"}}}}}},
       "bad_request",
       "这段描述没法生成（接口拒绝了参数）：nope"},
      {"500 with another four-character code",
       {{"status", 500}, {"base_resp", {{"status_code", 7777}, {"status_msg", "x"}}}},
       "bad_request",
       "接口返回 HTTP 500：x"},
      {"500 code in parentheses",
       {{"status", 500}, {"body", {{"base_resp", {{"status_msg", "rate (2013) limit"}}}}}},
       "bad_request",
       "这段描述没法生成（接口拒绝了参数）：rate (2013) limit"},
      {"500 code of data[i].error",
       {{"status", 500}, {"body", {{"data", {{{"error", {{"code", 1008}, {"message", "no money"}}}}}}}}},
       "insufficient",
       "MiniMax 余额不足，请充值后重试"},
      {"500 five-character code counts as none",
       {{"status", 500}, {"body", {{"error", {{"code", 20130}, {"message", "m"}}}}}},
       "bad_request",
       "接口返回 HTTP 500：m"},
      {"422 no code",
       {{"status", 422}, {"raw", ""}},
       "bad_request",
       "这段描述没法生成（接口拒绝了参数）：（服务端没有返回文字）"},
      {"402 no code", {{"status", 402}, {"raw", "pay"}}, "insufficient", "MiniMax 余额不足，请充值后重试"},
      {"500 HTML page",
       {{"status", 500}, {"raw", "<html><body>oops</body></html>"}},
       "bad_request",
       "接口返回 HTTP 500：<html><body>oops</body></html>"},
      {"500 empty body", {{"status", 500}, {"raw", ""}}, "bad_request", "接口返回 HTTP 500：（服务端没有返回文字）"},
      // Bodies in the charset their Content-Type names: "服务器正忙", and a base_resp, in GBK.
      {"500 text in GBK",
       {{"status", 500}, {"raw_hex", "b7fecef1c6f7d5fdc3a6"}, {"charset", "gbk"}},
       "bad_request",
       "接口返回 HTTP 500：服务器正忙"},
      {"200 JSON in GBK",
       {{"raw_hex",
         "7b22626173655f72657370223a7b227374617475735f636f6465223a313032372c227374617475735f6d7367223a22bbadc3e6c9e6bbc6"
         "227d7d"},
        {"charset", "GBK"}},
       "sensitive",
       "这张没过审（平台判定）：画面涉黄"},
  };
  // One script answers one request, so a row that made no request, or made two, would shift the
  // answers of the rows after it. The library is shared as well: the empty check works only
  // because every row fails and stores nothing.
  for (const auto& row : rows) {
    standin.queue("/v1/images/generations", row.script);
    auto result = imagegen::request_image_generation_now(root, std::string(kKey), {}, params(), standin.options(60s));
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().code, row.code) << row.name;
    EXPECT_EQ(result.error().message, row.message) << row.name;
    EXPECT_TRUE(pending_is_empty(root)) << row.name << ": a failed call leaves no job folder";
  }

  // Per candidate: an error element, one with neither, and a good one.
  standin.queue("/v1/images/generations", {{"elements", {"error", "neither", "url"}}});
  auto p = params();
  p.count = 3;
  auto mixed = imagegen::request_image_generation_now(root, std::string(kKey), {}, p, standin.options(60s));
  ASSERT_TRUE(mixed);
  // An error element is shown as its code, a colon and its message. The same 1027 that fails a
  // whole call as `sensitive` in the table above stays with its candidate here.
  EXPECT_EQ(mixed->images[0].error, "1027: blocked by review");
  EXPECT_EQ(mixed->images[1].error, "接口没给 url（也没有 error）");
  EXPECT_TRUE(mixed->images[2].ok);
  EXPECT_TRUE(mixed->partial);
}

// Some keys are refused without any script, simply by their value: `bad-key` as invalid and
// `broke-key` as out of balance. The queued script in the middle changes only the form in which
// `bad-key` is refused, and the resulting code must stay the same.
TEST(ImageGenStandin, KeysTheStandinRefuses) {
  ProviderStandin standin;
  fs::path root = setup_library();
  auto bad = imagegen::request_image_generation_now(root, "bad-key", {}, params(), standin.options(60s));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "key_invalid");
  standin.queue("/v1/images/generations", {{"bad_key", "base_resp"}});
  auto bad_200 = imagegen::request_image_generation_now(root, "bad-key", {}, params(), standin.options(60s));
  ASSERT_FALSE(bad_200);
  EXPECT_EQ(bad_200.error().code, "key_invalid");
  auto broke = imagegen::request_image_generation_now(root, "broke-key", {}, params(), standin.options(60s));
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().code, "insufficient");
  EXPECT_TRUE(pending_is_empty(root));
  for (const auto& line : standin.log()) {
    EXPECT_EQ(line["keyPrefix"].get<std::string>().size() <= 6, true);
  }
}

// the request's limits

TEST(ImageGenStandin, PromptLengthAndReferences) {
  ProviderStandin standin;
  fs::path root = setup_library();
  // Each 字 takes three bytes in UTF-8, so this prompt has 2000 characters in 6000 bytes. That it
  // passes shows that the limit counts characters, not bytes.
  std::string chars2000;
  for (int i = 0; i < 2000; ++i) chars2000 += "字";
  auto p = params(chars2000);
  p.count = 1;
  auto ok = imagegen::request_image_generation_now(root, std::string(kKey), {}, p, standin.options(60s));
  ASSERT_TRUE(ok) << ok.error().message;
  // Character 2001, the first one over the limit.
  p.prompt += "字";
  auto long_one = imagegen::request_image_generation_now(root, std::string(kKey), {}, p, standin.options(60s));
  ASSERT_FALSE(long_one);
  EXPECT_EQ(long_one.error().message, "提示词最多 2000 字");

  // Three references are refused before any folder exists.
  fs::path fresh = test_root() / "lib2";
  // A second root is needed because the call above has already created 素材 in the first. The
  // references `a`, `b` and `c` are not real files either; the answer is about their number, so
  // the count is checked before any of them is read.
  fs::create_directories(fresh);
  auto three =
      imagegen::request_image_generation_now(fresh, std::string(kKey), {"a", "b", "c"}, params(), standin.options(60s));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message, "最多带 2 张参考图（人物 + 商品），这次给了 3 张");
  EXPECT_FALSE(fs::exists(fresh / "素材"));

  // 8 MiB exactly goes to the editing endpoint; one byte more is refused.
  fs::path ref = test_root() / "ref.JPG";
  // 8 << 20 is 8,388,608 bytes. The first two are then set to the JPEG start marker, and the name
  // ends in `.JPG`, so the upper-case extension is covered too.
  std::string bytes(8u << 20, '\x11');
  bytes[0] = '\xFF';
  bytes[1] = '\xD8';
  write_text(ref, bytes);
  // `p` still holds the 2001-character prompt, which would be refused before the reference
  // mattered.
  p.prompt = "参考图的提示";
  auto sent = imagegen::request_image_generation_now(root, std::string(kKey), {ref.string()}, p, standin.options(60s));
  ASSERT_TRUE(sent) << sent.error().message;
  auto edits = standin.requests_to("/v1/images/edits");
  ASSERT_EQ(edits.size(), 1u);
  // The log replaces the picture with the length of the whole data address. The prefix
  // `data:image/jpeg;base64,` has 23 characters, and 8,388,608 bytes become 11,184,812 in padded
  // base64, so the number is 11,184,835.
  EXPECT_EQ(edits[0]["body"]["images"][0]["image_url"],
            fmt::format("data:image/jpeg;base64,<{} bytes>", 23 + core::base64_encode(bytes).size()));
  write_text(ref, bytes + "x");
  auto big = imagegen::request_image_generation_now(root, std::string(kKey), {ref.string()}, p, standin.options(60s));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, "image_too_large");
  // Still the one request from the exact-size case: the larger file was refused before anything
  // was sent.
  EXPECT_EQ(standin.requests_to("/v1/images/edits").size(), 1u);
}

TEST(ImageGenStandin, HeldRequestTimesOutAndLeavesNoFolder) {
  ProviderStandin standin;
  fs::path root = setup_library();
  standin.queue("/v1/images/generations", {{"hold", true}});
  auto result = imagegen::request_image_generation_now(root, std::string(kKey), {}, params(), standin.options(2s));
  // Comes before the first ASSERT, because a failed ASSERT returns from the test and would leave
  // the request held.
  standin.release();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "timeout");
  EXPECT_EQ(result.error().message, "生成超时（已用 2 秒）");
  EXPECT_TRUE(pending_is_empty(root));
}

// Gives a folder (not a link's target) the modification time `age` ago.
void age_folder(const fs::path& dir, std::chrono::seconds age) {
  // Cut to whole seconds, which is exact enough for ages of zero or two hours. Call this after the
  // folder's files are written, since adding an entry sets the folder's time back to now.
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  // `utimensat` takes the access time first and the modification time second; both get the same
  // value.
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << dir;
}

TEST(ImageGenStandin, TheFirstGenerationOfARunClearsTheJobFoldersAKilledRunLeft) {
  ProviderStandin standin;
  fs::path root = setup_library();
  const fs::path people = root / "素材/人物/.pending";
  // `file` is the single file placed in the folder, `age` how long ago the folder was last
  // changed, and `removed` whether the sweep must take it.
  struct Case {
    std::string name;
    fs::path dir;
    std::string file;
    std::chrono::seconds age;
    bool removed;
  };
  // A folder goes only if all of this holds: it lies in a `.pending` folder at any depth below 素材,
  // no other folder on the way starts with a dot, its name is a generation job id, it has no
  // `job.json`, and it is older than the time-out. The later rows each break one of these
  // conditions and must survive.
  const Case cases[] = {
      {"left mid-generation", people / "gj-20240101-abcd", "0.jpg", 2h, true},
      {"deep in another category", root / "素材/场景/街道/夜/.pending/gj-20240101-beef", "1.png", 2h, true},
      {"finished, waiting to be kept", people / "gj-20240101-0001", "job.json", 2h, false},
      {"younger than the time-out", people / "gj-20240101-0002", "0.jpg", 0s, false},
      {"a poster's pending folder", root / "素材/海报/.pending/dj-1234abcd", "poster.png", 2h, false},
      {"not a job id", people / "notes", "0.jpg", 2h, false},
      {"under a dot folder", root / "素材/人物/.hidden/.pending/gj-20240101-0003", "0.jpg", 2h, false},
  };
  // Write first, age second. The other way round, creating the file would make every folder look
  // new, and the sweep would take none of them.
  for (const auto& c : cases) {
    write_text(c.dir / c.file, "partial image bytes");
    age_folder(c.dir, c.age);
  }
  // A link in place of a job folder: neither it nor what it points at is touched.
  const fs::path outside = test_root() / "outside";
  // The target is two hours old and holds no `job.json`, so a sweep that followed the link would
  // see a folder fit for removal and delete files outside the library.
  write_text(outside / "0.jpg", "not ours");
  age_folder(outside, 2h);
  fs::create_directory_symlink(outside, people / "gj-20240101-0004");

  standin.queue("/v1/images/generations", {{"elements", {"url"}}});
  // No sweep is called by name: the generation itself has to trigger it.
  auto reply = page_call("work_image_generate", {{"prompt", "一只蓝色的保温杯"}, {"n", 1}, {"category", "character"}});
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  // Compares absence with the expectation, so the one check covers folders that must go and
  // folders that must stay.
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.dir), c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(people / "gj-20240101-0004"));
  EXPECT_TRUE(fs::exists(outside / "0.jpg"));
  const std::string job = reply.value["jobId"].get<std::string>();
  EXPECT_TRUE(fs::exists(people / job / "job.json")) << "the run's own job stays";
}

TEST(ImageGenStandin, TheSweepPassesOverAJobThisProcessIsFilling) {
  ProviderStandin standin;
  fs::path root = setup_library();
  standin.queue("/v1/images/generations", {{"hold", true}});
  // The held request blocks its caller, so it runs on another thread. The lambda uses `root` and
  // `standin` by reference, which is sound because the future is destroyed before them and its
  // destructor waits for the thread.
  auto running = std::async(std::launch::async, [&] {
    return imagegen::request_image_generation_now(root, std::string(kKey), {}, params(), standin.options(60s));
  });
  const fs::path people = root / "素材/人物/.pending";
  // The job folder appears while the provider is still holding its answer, and that is the moment
  // the sweep could take it. Polling is needed because the other thread has no fixed pace.
  ASSERT_TRUE(eventually([&] { return !listing(people).empty(); }, 20s));
  // With a minimum age of zero no folder is spared for being young, and this one has no reason to
  // count as finished either. A result of 0 therefore shows that a job in progress is recognised
  // as such.
  EXPECT_EQ(imagegen::sweep_abandoned_generation_jobs(root, 0ms), 0u);
  EXPECT_EQ(listing(people).size(), 1u);
  // Must come before `get()`, which would otherwise wait until the request's 60 seconds had run
  // out.
  standin.release();
  (void)running.get();
}

// `generate_images` takes no key: it finds one through the provider named in the parameters. With
// `other` there is no matching entry in the saved settings, and the call ends in `no_key`.
TEST(ImageGenStandin, GenerateImagesLooksTheKeyUpAndRunsOffThePool) {
  ProviderStandin standin;
  fs::path root = setup_library();
  auto p = params("场景的提示词", "scene");
  p.count = 1;
  auto result = core::runtime().block_on(imagegen::generate_images(root, p, {}));
  ASSERT_TRUE(result) << result.error().message;
  // No aspect is set here, and the `scene` category comes out as 2048x1152, which is 16:9. The
  // second check reads the size of the picture itself, not the size asked for.
  EXPECT_EQ(result->size, "2048x1152");
  EXPECT_EQ(result->images[0].size, (imagegen::ImageSize{2048, 1152}));
  p.provider = "other";
  auto no_key = core::runtime().block_on(imagegen::generate_images(root, p, {}));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().code, "no_key");
}

TEST(ImageGenStandin, CallsRunSideBySideOnTheProviderPool) {
  ProviderStandin standin;
  fs::path root = setup_library();
  // Three scripts for three requests, each held back for 1.5 seconds so that the calls have time
  // to overlap.
  for (int i = 0; i < 3; ++i) standin.queue("/v1/images/generations", {{"delay_ms", 1500}, {"elements", {"fixed"}}});
  auto p = params("物品的提示词", "prop");
  p.count = 1;
  std::vector<std::future<imagegen::ImageGenOutcome>> calls;
  // `co_spawn` with `use_future` starts a call and returns at once. Waiting for the results inside
  // this loop would run the calls one after another, and the peak below would be 1.
  for (int i = 0; i < 3; ++i) {
    calls.push_back(
        boost::asio::co_spawn(core::runtime().io(), imagegen::generate_images(root, p, {}), boost::asio::use_future));
  }
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->partial);
  }
  auto log = core::HttpRequest{};
  log.method = "POST";
  log.url = standin.root() + "/__control/log";
  auto answer = core::http_send(log);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(answer->body)["peakOpen"], 3) << "the three requests were with the provider at once";
}

// keeping

// A job folder as a generation leaves it, with small PNG candidates.
std::string tiny_png(std::uint32_t w, std::uint32_t h, std::string tail) {
  // The length is given because the text contains zero bytes; without it the string would end
  // after the eight-byte signature. The 16 bytes are the signature, a four-byte chunk length of
  // 13, and `IHDR`.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Width and height follow as four bytes each, highest first, as PNG wants them: 300 becomes 00
  // 00 01 2C. That makes 24 bytes, enough to read a size from but not a complete picture. The tail
  // then gives each file its own hash.
  for (std::uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
  }
  return b + tail;
}

// Writes only the candidates named in `indexes`, so leaving a number out stands for a picture that
// failed. The parent folder of `.pending` is the category folder, or the subfolder in `folder`;
// `commit` must be given the same one to find the job.
fs::path make_job(const fs::path& root, const std::string& job_id, std::initializer_list<int> indexes,
                  const std::string& folder = "") {
  fs::path dir = root / "素材" / "人物";
  if (!folder.empty()) dir /= folder;
  dir = dir / ".pending" / job_id;
  // The tail is the job id followed by the index, so equal content can be rebuilt elsewhere by
  // writing the same text.
  for (int i : indexes) write_text(dir / fmt::format("{}.png", i), tiny_png(300, 400, job_id + std::to_string(i)));
  write_text(dir / "job.json", Json{{"aspectRatio", "3:4"},
                                    {"model", "MiniMax-H3-Image"},
                                    {"n", 4},
                                    {"prompt", " 一二三四五六七八九十壹贰叁肆 "},
                                    {"provider", "minimax"}}
                                   .dump());
  return dir;
}

// Returns success and failure in the same way, as parsed JSON: a refusal simply has a `code` where
// a success has `kept`. When a reply has no ordered text its plain value is used, and the order of
// its fields then means nothing.
core::OrderedJson commit(const std::string& job_id, Json keep, std::optional<std::string> folder = std::nullopt) {
  Json args = {{"jobId", job_id}, {"keepIndexes", keep}, {"category", "character"}};
  if (folder) args["folder"] = *folder;
  auto reply = page_call("work_image_commit", args);
  return core::OrderedJson::parse(reply.ordered_text.value_or(reply.value.dump()));
}

TEST(ImageGenKeep, KeepsChosenCandidatesAndDropsTheRest) {
  fs::path root = setup_library();
  fs::path job = make_job(root, "gj-20261219-00a1", {0, 1, 3});
  // Index 0 exists and is kept, 2 was never written and fails, and 1 and 3 are dropped because
  // they were not chosen.
  auto answer = commit("gj-20261219-00a1", {0, 2});
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"jobId", "kept", "skipped", "failed", "pendingRemoved"}));
  ASSERT_EQ(answer["kept"].size(), 1u) << answer.dump();
  const auto& kept = answer["kept"][0];
  // Made from the prompt by trimming it and cutting it to twelve characters: the fourteen numerals
  // end at 贰. The prompt in `extras` below keeps its full length and even its outer spaces.
  EXPECT_EQ(kept["name"], "gen-一二三四五六七八九十壹贰");
  EXPECT_EQ(kept["source"], "generated");
  EXPECT_EQ(kept["width"], 300);
  EXPECT_EQ(kept["height"], 400);
  EXPECT_EQ(
      kept["extras"].dump(),
      R"({"gen":{"aspect":"3:4","index":0,"jobId":"gj-20261219-00a1","model":"MiniMax-H3-Image","n":4,"prompt":" 一二三四五六七八九十壹贰叁肆 ","provider":"minimax"}})");
  EXPECT_TRUE(fs::is_regular_file(kept["absPath"].get<std::string>()));
  EXPECT_EQ(answer["failed"].dump(), R"([{"index":2,"error":"临时文件不见了"}])");
  // A missing picture doesn't hold the folder back, since trying again could not bring it back. A
  // failed database write does, as a later test shows.
  EXPECT_EQ(answer["pendingRemoved"], true);
  EXPECT_FALSE(fs::exists(job));

  // Again: the kept index counts as skipped; an index never kept is missing.
  auto again = commit("gj-20261219-00a1", {0});
  EXPECT_EQ(again["skipped"], 1);
  EXPECT_EQ(again["pendingRemoved"], true);
  auto missing = commit("gj-20261219-00a1", {3});
  EXPECT_EQ(missing["code"], "job_missing");
  // `Json::array()` and not `{}`, because empty braces would make a null instead of an empty list.
  auto nothing = commit("gj-20261219-00a1", Json::array());
  EXPECT_EQ(nothing["skipped"], 0);

  // An empty choice with the folder there acts as a discard.
  fs::path other = make_job(root, "gj-20261219-00a2", {0});
  auto discard = commit("gj-20261219-00a2", Json::array());
  EXPECT_EQ(discard.dump(), R"({"jobId":"gj-20261219-00a2","kept":[],"skipped":0,"failed":[],"pendingRemoved":true})");
  EXPECT_FALSE(fs::exists(other));

  // Skips `commit`, which would parse the reply as JSON; here `ok` and the raw refusal text are
  // what matter.
  auto negative =
      page_call("work_image_commit", {{"jobId", "gj-20261219-00a2"}, {"keepIndexes", {-1}}, {"category", "character"}});
  EXPECT_FALSE(negative.ok);
  EXPECT_TRUE(reply_text(negative).starts_with("invalid args `keepIndexes` for command `work_image_commit`"))
      << reply_text(negative);
}

TEST(ImageGenKeep, EqualContentSkippedOrRevivedAndNameClashes) {
  fs::path root = setup_library();
  const std::string folder = "春季/上新";
  make_job(root, "gj-20261219-00b1", {0, 1}, folder);
  auto first = commit("gj-20261219-00b1", {0, 1}, folder);
  ASSERT_EQ(first["kept"].size(), 2u) << first.dump();
  std::string deleted_id = first["kept"][1]["id"];
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  {
    // Deletion is a mark on the row, not its removal. The row and its hash stay, which is what
    // lets equal content bring it back later.
    auto stmt = db->prepare("UPDATE assets SET deleted_at='2026-12-19T10:00:00+08:00' WHERE id=?1");
    (void)stmt->bind_text(1, deleted_id);
    ASSERT_TRUE(stmt->run());
  }
  // With the file gone too, reviving the row isn't enough: the second keep must also put the
  // picture back in place.
  fs::remove(first["kept"][1]["absPath"].get<std::string>());

  // A second job with the same two pictures and a new one whose stored name is taken
  // twice by other files.
  fs::path dir = root / "素材" / "人物" / "春季" / "上新";
  fs::path job2 = make_job(root, "gj-20261219-00b2", {}, folder);
  // The tail is the first job's id plus index 0, so these bytes equal a picture that is still
  // live. The next line does the same with index 1, whose row is marked as deleted.
  write_text(job2 / "0.png", tiny_png(300, 400, "gj-20261219-00b10"));
  write_text(job2 / "1.png", tiny_png(300, 400, "gj-20261219-00b11"));
  std::string fresh = tiny_png(300, 400, "fresh");
  // The upper-case extension must still be found as candidate 2, and it is stored as `.png`.
  write_text(job2 / "2.PNG", fresh);
  // The stored name depends on content, title and extension, so the test can work it out
  // beforehand and occupy it. Cutting four characters removes `.png`.
  std::string stored = work::stored_name_for(core::sha256_hex(fresh), "gen-一二三四五六七八九十壹贰", "png");
  std::string stem = stored.substr(0, stored.size() - 4);
  write_text(dir / stored, "another picture");
  write_text(dir / (stem + "-2.png"), "yet another");

  auto second = commit("gj-20261219-00b2", {0, 1, 2}, folder);
  EXPECT_EQ(second["skipped"], 1) << second.dump();
  ASSERT_EQ(second["kept"].size(), 2u) << second.dump();
  EXPECT_EQ(second["kept"][0]["id"], deleted_id) << "the deleted asset comes back";
  EXPECT_TRUE(fs::is_regular_file(second["kept"][0]["absPath"].get<std::string>()));
  EXPECT_EQ(second["kept"][0]["extras"]["gen"]["jobId"], "gj-20261219-00b2");
  // Each suffix is added to the name that was just tried, not to the first one: `stem.png` is
  // taken, then `stem-2.png`, so the third try is `stem-2-3.png`.
  EXPECT_EQ(second["kept"][1]["storedName"], stem + "-2-3.png");
  // A clash must never overwrite the file already there.
  EXPECT_EQ(read_text(dir / stored), "another picture");
  EXPECT_EQ(second["pendingRemoved"], true);
  auto live = db->prepare("SELECT count(*) FROM assets WHERE deleted_at IS NULL AND folder=?1");
  (void)live->bind_text(1, folder);
  ASSERT_TRUE(live->step().value_or(false));
  // Three live rows: the untouched first picture, the revived second one and the new third. A
  // revival that inserted a row of its own would show up in `kept` under another id.
  EXPECT_EQ(live->column_int64(0), 3);
}

TEST(ImageGenKeep, FailedRowWriteKeepsTheJobFolder) {
  fs::path root = setup_library();
  fs::path job = make_job(root, "gj-20261219-00c1", {0, 1});
  {
    auto db = work::open_work_db(root);
    ASSERT_TRUE(db);
    // The trigger makes every insert into `assets` fail inside the database, after the pictures
    // were found, so the test reaches the step where a file and its row could come apart.
    ASSERT_TRUE(db->exec(
        "CREATE TRIGGER refuse_assets BEFORE INSERT ON assets BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  }
  auto answer = commit("gj-20261219-00c1", {0, 1});
  ASSERT_EQ(answer["failed"].size(), 2u) << answer.dump();
  EXPECT_TRUE(answer["failed"][0]["error"].get<std::string>().starts_with("写索引失败：")) << answer.dump();
  EXPECT_EQ(answer["pendingRemoved"], false);
  // The whole job survives, `job.json` included, because the retry below needs both the pictures
  // and the record.
  EXPECT_EQ(listing(job), (std::vector<std::string>{"0.png", "1.png", "job.json"}));
  EXPECT_EQ(listing(root / "素材" / "人物"), (std::vector<std::string>{".pending"})) << "no file without a row";

  {
    auto db = work::open_work_db(root);
    ASSERT_TRUE(db->exec("DROP TRIGGER refuse_assets"));
  }
  auto retried = commit("gj-20261219-00c1", {0, 1});
  EXPECT_EQ(retried["kept"].size(), 2u) << retried.dump();
  EXPECT_EQ(retried["pendingRemoved"], true);
  EXPECT_FALSE(fs::exists(job));
}

// describing

std::string insert_asset(const fs::path& root, const fs::path& file, std::int64_t bytes, std::string kind = "image",
                         std::optional<std::string> rel = std::nullopt) {
  // Uses EXPECT because ASSERT can't be used in a function that returns a value.
  auto db = work::open_work_db(root);
  EXPECT_TRUE(db);
  std::string id = work::new_work_id("as");
  // The row is written directly so that it can disagree with the disk: `bytes` is whatever the
  // caller says. The hash is taken from the new id, not the file, so two rows can share one file
  // without having equal hashes.
  auto stmt = db->prepare(
      "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
      "created_at) VALUES (?1, 'prop', '', 'n', ?2, ?3, ?4, ?5, ?6, ?7, '2026-12-19T10:00:00+08:00')");
  (void)stmt->bind_text(1, id);
  (void)stmt->bind_text(2, file.filename().string());
  (void)stmt->bind_text(3, rel.value_or("素材/物品/" + file.filename().string()));
  (void)stmt->bind_text(4, file.string());
  (void)stmt->bind_text(5, core::sha256_hex(id));
  (void)stmt->bind_int64(6, bytes);
  (void)stmt->bind_text(7, kind);
  EXPECT_TRUE(stmt->run());
  return id;
}

TEST(ImageGenDescribe, AgainstTheStandin) {
  ProviderStandin standin;
  fs::path root = setup_library();
  fs::path png = root / "素材" / "物品" / "cup.PNG";
  write_text(png, tiny_png(10, 10, "cup"));
  // Records 40 bytes for a file of 27 (24 of header plus `cup`). A size that is merely different
  // doesn't stop a description; only the limit does.
  std::string id = insert_asset(root, png, 40);

  // The log is shared by the whole process, so lines from earlier work must go before exactly one
  // is expected.
  CapturedLog::instance().clear();
  auto reply = page_call("work_image_describe", {{"id", id}});
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  EXPECT_EQ(
      reply.ordered_text.value_or(""),
      R"({"subject":"一只蓝色保温杯","sellingPoints":["长效保温","轻巧便携","防漏杯盖"],"sceneGuess":["办公室","户外徒步"],"textInImage":"KEEP WARM","confidence":0.86})");
  auto posts = standin.requests_to("/v1/text/chatcompletion_v2");
  ASSERT_EQ(posts.size(), 1u);
  // The picture is the second part of the message's content. Its type comes out as `image/png`
  // although the file is named `.PNG`.
  EXPECT_TRUE(posts[0]["body"]["messages"][0]["content"][1]["image_url"]["url"].get<std::string>().starts_with(
      "data:image/png;base64,"));
  auto lines = CapturedLog::instance().take("ostrelai_lib::imagegen");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "work_image_describe 完成");
  EXPECT_EQ(lines[0].fields["prompt_tokens"], "1234");
  EXPECT_EQ(lines[0].fields["completion_tokens"], "56");
  EXPECT_TRUE(lines[0].fields.contains("elapsed_ms"));

  // A reply wrapped in prose.
  standin.queue(
      "/v1/text/chatcompletion_v2",
      {{"content",
        "好的，结果如下：{\"subject\":\"杯子\",\"selling_points\":\"a；b；c；d\",\"confidence\":\"0.6\"} 希望有帮助"}});
  auto prose = imagegen::describe_image(id, standin.options(60s));
  ASSERT_TRUE(prose) << prose.error().message;
  EXPECT_EQ(prose->subject, "杯子");
  // The points arrived as one string under a snake-case name. It is split at the full-width
  // semicolon and only the first three are kept, so `d` is dropped.
  EXPECT_EQ(prose->selling_points, (std::vector<std::string>{"a", "b", "c"}));
  // The confidence was sent as the string "0.6" and must arrive as a number.
  EXPECT_DOUBLE_EQ(prose->confidence, 0.6);
}

TEST(ImageGenDescribe, SizesAndKey) {
  ProviderStandin standin;
  fs::path root = setup_library();
  fs::path file = root / "素材" / "物品" / "big.jpg";
  write_text(file, std::string(100, 'x'));
  // 4,194,305 is one byte more than 4 MiB. The file itself has only 100 bytes, so it is the
  // recorded size that refuses this one.
  std::string recorded_big = insert_asset(root, file, 4'194'305);
  auto big = imagegen::describe_image(recorded_big, standin.options(60s));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "图片太大（4.0MB），暂不支持超过 4MB 的原图");

  fs::path grown = root / "素材" / "物品" / "grown.jpg";
  // The reverse case: the row says 100 bytes, but the file has grown past the limit. A second
  // check on the real size catches it, with a message that gives no figure.
  write_text(grown, std::string(4'194'305, 'x'));
  std::string small = insert_asset(root, grown, 100);
  auto grew = imagegen::describe_image(small, standin.options(60s));
  ASSERT_FALSE(grew);
  EXPECT_EQ(grew.error().code, "image_too_large");
  EXPECT_EQ(grew.error().message, "图片太大（超过 4MB），暂不支持");

  // The file and its size would pass; the media kind alone refuses it.
  std::string audio = insert_asset(root, file, 100, "audio");
  EXPECT_EQ(imagegen::describe_image(audio, standin.options(60s)).error().code, "not_image");
  EXPECT_EQ(imagegen::describe_image("as-00000000", standin.options(60s)).error().code, "not_found");

  // A row pointing out of the library sends nothing.
  write_text(test_root() / "secret.jpg", "\xFF\xD8secret");
  // The recorded 8 bytes match the file (two marker bytes plus six letters) and the kind is
  // `image`, so neither size nor kind can be the cause of the refusal.
  std::string outside = insert_asset(root, test_root() / "secret.jpg", 8, "image", "素材/物品/../../secret.jpg");
  EXPECT_EQ(imagegen::describe_image(outside, standin.options(60s)).error().code, "internal");
  // Covers every refusal so far: each came before the provider was contacted.
  EXPECT_TRUE(standin.requests_to("/v1/text/chatcompletion_v2").empty());

  // Kept for last, so that the checks above ran with a key in place and their answers can't be
  // about a missing one.
  fs::remove(work::app_dir_or_default() / "video.json");
  std::string ok = insert_asset(root, root / "素材" / "物品" / "ok.jpg", 100);
  write_text(root / "素材" / "物品" / "ok.jpg", "jpg");
  auto no_key = imagegen::describe_image(ok, standin.options(60s));
  ASSERT_FALSE(no_key);
  // A missing key is `key_invalid` here, whereas generation calls it `no_key`. Code that handles
  // both commands can't share one test for it.
  EXPECT_EQ(no_key.error().code, "key_invalid");
  EXPECT_EQ(no_key.error().message,
            "还没有配 MiniMax 视频模型，生成图片要用它的 Key。到 设置 → 模型配置 → 视频模型 填写。");
  EXPECT_TRUE(standin.requests_to("/v1/text/chatcompletion_v2").empty());
}

TEST(ImageGenDescribe, ErrorRepliesAndTimeOuts) {
  ProviderStandin standin;
  fs::path root = setup_library();
  fs::path file = root / "素材" / "物品" / "a.jpg";
  write_text(file, "\xFF\xD8jpeg");
  std::string id = insert_asset(root, file, 6);
  // Describing has its own set of codes: an empty balance is `no_quota`, not `insufficient`, and
  // 503 is `bad_response`, not `busy`. The key message names 401 only when the HTTP status failed.
  // A `status_code` of "0" counts as success even as a string, so that row fails later, for want
  // of a model reply. Text quoted from a body has its runs of spaces reduced to one.
  const std::vector<ErrorRow> rows = {
      {"401 without a body",
       {{"status", 401}, {"raw", ""}},
       "key_invalid",
       "视觉接口说密钥无效（401/1004/2049）。到 设置 → 模型配置 检查 MiniMax Key。"},
      {"500 with base_resp 1008",
       {{"status", 500}, {"base_resp", {{"status_code", 1008}}}},
       "no_quota",
       "MiniMax 余额不足，请充值后重试"},
      {"500 with a top-level 2049",
       {{"status", 500}, {"body", {{"code", 2049}}}},
       "key_invalid",
       "视觉接口说密钥无效（401/1004/2049）。到 设置 → 模型配置 检查 MiniMax Key。"},
      {"402", {{"status", 402}, {"raw", "pay"}}, "no_quota", "MiniMax 余额不足，请充值后重试"},
      {"503 HTML",
       {{"status", 503}, {"raw", "<html> busy   now </html>"}},
       "bad_response",
       "视觉接口返回 HTTP 503：<html> busy now </html>"},
      {"200 with 1004",
       {{"base_resp", {{"status_code", 1004}}}},
       "key_invalid",
       "视觉接口说密钥无效（1004/2049）。到 设置 → 模型配置 检查 MiniMax Key。"},
      {"200 with 9999",
       {{"base_resp", {{"status_code", "9999"}, {"status_msg", "odd"}}}},
       "bad_response",
       "视觉接口返回错误码 9999：odd"},
      {"200 without choices",
       {{"body", {{"base_resp", {{"status_code", "0"}}}}}},
       "bad_response",
       R"(模型没有按要求回 JSON：{"base_resp":{"status_code":"0"}})"},
      {"200 text without braces", {{"content", "没有看清"}}, "bad_response", "模型没有按要求回 JSON：没有看清"},
      {"503 text in GBK",
       {{"status", 503}, {"raw_hex", "b7fecef1c6f7d5fdc3a6"}, {"charset", "gbk"}},
       "bad_response",
       "视觉接口返回 HTTP 503：服务器正忙"},
  };
  // All rows describe the same asset, so only the queued answer differs between them.
  for (const auto& row : rows) {
    standin.queue("/v1/text/chatcompletion_v2", row.script);
    auto result = imagegen::describe_image(id, standin.options(60s));
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().code, row.code) << row.name;
    EXPECT_EQ(result.error().message, row.message) << row.name;
  }

  // No part of an answer arrives, so the message gives the time used. In the next case the
  // response begins and then stops, which is still a `timeout` but is worded as a broken read.
  standin.queue("/v1/text/chatcompletion_v2", {{"hold", true}});
  auto sending = imagegen::describe_image(id, standin.options(2s));
  standin.release();
  ASSERT_FALSE(sending);
  EXPECT_EQ(sending.error().message, "看图超时（已用 2 秒）");

  standin.queue("/v1/text/chatcompletion_v2", {{"head_then_silence", true}});
  auto reading = imagegen::describe_image(id, standin.options(2s));
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().code, "timeout");
  EXPECT_EQ(reading.error().message, "看图超时：读响应时连接断了");
}

TEST(ImageGenStandin, VideoModelTestConnects) {
  ProviderStandin standin;
  setup_library();
  video_settings::VideoTestOptions options;
  // Unlike the page calls, this check is told explicitly where to send its request.
  options.api_root = standin.root();
  // With `nullopt` the key saved by `setup_library` is used. The second call passes a key of its
  // own, which must win over the saved one, or it would connect as well.
  auto ok = video_settings::test_video_model(video_settings::video_config_path(), "minimax", "video-01", std::nullopt,
                                             options);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "连接成功");
  auto bad =
      video_settings::test_video_model(video_settings::video_config_path(), "minimax", "video-01", "bad-key", options);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace ostrel::test
