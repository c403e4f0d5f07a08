// Image markers in chat messages: the scan, the preflight of each image against the
// multimodal limits (real files in the test's folder), the text-only fallback, and the
// daemon's vision error turned into a retry.
#include "app/page_call.h"
#include "images/images.h"
#include "shell/file_scope.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>

#include <filesystem>

namespace ostrel::test {
namespace {

namespace im = images;
namespace fs = std::filesystem;
using core::Json;

// Extends an empty file to the exact byte count, so the content is zeros and no real picture. The
// preflight still accepts such files, which shows that it goes by path, name and size and not by
// content.
fs::path image_of_size(const std::string& name, std::uintmax_t bytes) {
  fs::path p = test_root() / "img" / name;
  write_text(p, "");
  fs::resize_file(p, bytes);
  return p;
}

// The preflight's own rules, with every path reachable.
const im::PathReach everywhere = [](const std::string&) { return true; };

// "kind" of each error in order.
std::vector<std::string> kinds(const core::OrderedJson& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["kind"].get<std::string>());
  return out;
}

// A closed marker with a non-blank body leaves the text and its body joins the list untrimmed, so
// " /x.png" keeps its space. A blank body or a missing closing bracket leaves the marker in the
// text as typed, and neither stops the markers before or after it from being found.
TEST(ImageMarkers, Scan) {
  struct Case {
    std::string content;
    std::string text;
    std::vector<std::string> images;
  };
  const Case cases[] = {
      {"no markers", "no markers", {}},
      {"a[IMAGE:/x.png]b[IMAGE:https://h/y.jpg]c", "abc", {"/x.png", "https://h/y.jpg"}},
      {"a[IMAGE:  ]b", "a[IMAGE:  ]b", {}},
      {"a[IMAGE:]b[IMAGE:/z.gif]", "a[IMAGE:]b", {"/z.gif"}},
      {"a[IMAGE: /x.png]", "a", {" /x.png"}},
      {"a[IMAGE:/x.png", "a[IMAGE:/x.png", {}},
      {"[IMAGE:/a.png]mid[IMAGE:/b.png", "mid[IMAGE:/b.png", {"/a.png"}},
  };
  for (const auto& c : cases) {
    auto s = im::scan_image_markers(c.content);
    EXPECT_EQ(s.text, c.text) << c.content;
    EXPECT_EQ(s.images, c.images) << c.content;
  }
}

TEST(ImagePreflight, EachImageIsCheckedAgainstTheLimits) {
  // 20 * 1048576 is 20971520 bytes: a file of exactly that size passes and one of 20971521 is
  // refused, so the limit is inclusive and a megabyte is 1024 * 1024 bytes.
  const std::string exact = image_of_size("exact.png", 20 * 1'048'576).string();
  const std::string over = image_of_size("over.png", 20 * 1'048'576 + 1).string();
  // The extension is compared without regard to case.
  const std::string upper = image_of_size("PHOTO.JPG", 10).string();
  // A name that is nothing but ".png" has no extension by the filesystem library's rules, so it is
  // refused as a file without one.
  const std::string dotfile = image_of_size(".png", 10).string();
  const std::string text_file = image_of_size("notes.txt", 10).string();
  // These two are never created. The .txt one collects two errors, the missing file first and the
  // type second; the .png one collects the first alone.
  const std::string missing_txt = (test_root() / "img" / "photo.txt").string();
  const std::string missing_png = (test_root() / "img" / "photo.png").string();
  // The folder exists, yet it is answered as a file that was not found. With nothing after the
  // slash it has no extension either, hence its second error.
  const std::string folder = (test_root() / "img").string() + "/";
  const std::string types = "支持 .png / .jpg / .jpeg / .webp / .gif。";
  struct Case {
    std::string reference;
    std::vector<std::string> messages;  // the errors, in order
    std::optional<std::uint64_t> size;  // of the file entry, when there is one
    // False for a reference that is not an absolute path: it yields an error but no entry in
    // "files". A remote address does get an entry, with a null size.
    bool file_entry;
  };
  // The leading space in " " + exact survives the scan, so that path no longer counts as absolute.
  // The scheme of a remote address is recognised in capitals too, and a refused remote image gets
  // that one error, with no complaint about its .exe ending.
  const Case cases[] = {
      {exact, {}, 20 * 1'048'576, true},
      {over, {"图片超过 20 MB：" + over + "（20971521 字节）"}, 20 * 1'048'576 + 1, true},
      {upper, {}, 10, true},
      {dotfile, {"不支持的图片类型（.无扩展名）：" + dotfile + "。" + types}, 10, true},
      {text_file, {"不支持的图片类型（.txt）：" + text_file + "。" + types}, 10, true},
      {missing_txt,
       {"找不到这个文件：" + missing_txt, "不支持的图片类型（.txt）：" + missing_txt + "。" + types},
       std::nullopt,
       true},
      {missing_png, {"找不到这个文件：" + missing_png}, std::nullopt, true},
      {folder,
       {"找不到这个文件：" + folder, "不支持的图片类型（.无扩展名）：" + folder + "。" + types},
       std::nullopt,
       true},
      {"relative.png", {"需要绝对路径：relative.png"}, std::nullopt, false},
      {" " + exact, {"需要绝对路径： " + exact}, std::nullopt, false},
      {"HTTPS://example.com/a.exe",
       {"远程图片默认不允许：HTTPS://example.com/a.exe。把 `multimodal.allow_remote_fetch` 设为 true 才能抓取，或先把图片下载到本地再用绝对路径。"},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    auto answer = im::image_preflight("看 [IMAGE:" + c.reference + "] 这张", im::ImageLimits{}, everywhere);
    std::vector<std::string> messages;
    for (const auto& e : answer["errors"]) messages.push_back(e["message"].get<std::string>());
    EXPECT_EQ(messages, c.messages) << c.reference;
    EXPECT_EQ(answer["canSend"], c.messages.empty()) << c.reference;
    // The spaces on both sides of the marker stay, so two of them meet where it was.
    EXPECT_EQ(answer["text"], "看  这张");
    // Fatal, because the size check below indexes the first entry.
    ASSERT_EQ(answer["files"].size(), c.file_entry ? 1u : 0u) << c.reference;
    if (c.file_entry) {
      EXPECT_EQ(answer["files"][0]["sizeBytes"], c.size ? core::OrderedJson(*c.size) : core::OrderedJson(nullptr))
          << c.reference;
    }
    // The default limits name no vision provider, so the warning and the need to confirm appear
    // for good and refused images alike; they do not affect canSend.
    EXPECT_EQ(kinds(answer["warnings"]), std::vector<std::string>{"vision-missing"});
    EXPECT_EQ(answer["needsConfirm"], true);
  }
}

TEST(ImagePreflight, CountsRemoteFetchVisionAndTheAnswersShape) {
  const std::string png = image_of_size("a.png", 1).string();
  // The same path five times plus one missing file makes 6 images against a limit of 4: repeats
  // are counted, not merged. The count error comes ahead of the errors of single images.
  std::string five;
  for (int i = 0; i < 5; ++i) five += "[IMAGE:" + png + "]";
  auto answer = im::image_preflight(five + "[IMAGE:/nope.png]", im::ImageLimits{}, everywhere);
  EXPECT_THAT(kinds(answer["errors"]), ::testing::ElementsAre("too-many-images", "image-not-found"));
  EXPECT_EQ(answer["errors"][0]["message"], "一条消息最多 4 张图片，这次有 6 张。");

  // With remote fetch allowed and a vision provider named, an http image passes without errors or
  // warnings. The whole dump is compared, which also fixes the order of the keys; the size is null
  // although the extension is read from the address.
  im::ImageLimits open;
  open.allow_remote_fetch = true;
  open.vision_provider = "vision.one";
  answer = im::image_preflight("[IMAGE:http://h/x.png]", open, everywhere);
  EXPECT_EQ(
      answer.dump(),
      R"({"paths":["http://h/x.png"],"text":"","errors":[],"warnings":[],)"
      R"("files":[{"path":"http://h/x.png","sizeBytes":null,"ext":"png"}],"canSend":true,"needsConfirm":false,)"
      R"("visionMissing":false,"visionProvider":"vision.one","limits":{"maxImages":4,"maxImageSizeMb":20,"allowRemoteFetch":true}})");

  // No image means no vision warning, even though these limits name no provider either.
  answer = im::image_preflight("plain text", im::ImageLimits{}, everywhere);
  EXPECT_EQ(answer["warnings"].size(), 0u);
  EXPECT_EQ(answer["needsConfirm"], false);
  EXPECT_EQ(answer["canSend"], true);

  // Through the dispatcher, with no daemon located: the defaults, nothing run.
  shell::page_file_scope().allow_file(png);
  // Unlike the direct calls with `everywhere`, this route asks the page's file scope, so the file
  // had to be allowed first.
  auto reply = page_call("image_preflight", Json{{"content", "[IMAGE:" + png + "]"}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["limits"], Json({{"allowRemoteFetch", false}, {"maxImageSizeMb", 20}, {"maxImages", 4}}));
  EXPECT_EQ(reply.value["canSend"], true);
  // The scope outlives this test, so it is emptied for the next one.
  shell::page_file_scope().clear();
}

// A path the user did not choose answers as a missing file does: no size, no "found",
// whether or not a file is there; a dropped or picked file, or the material root's, is seen.
TEST(ImagePreflight, OutsideWhatTheUserChoseNothingIsTold) {
  // The name ends in .png so that no type error can arise: what the answer says depends on reach
  // alone.
  const fs::path secret = image_of_size("outside/id_ed25519.png", 1234);
  const fs::path gone = secret.parent_path() / "missing.png";
  const fs::path root = test_root() / "material";
  // Lands beside the img folder, in the material root, and keeps the ".." in its path, so reach
  // has to be decided on the resolved location. It also brings the material folder into being,
  // which the symlink below needs.
  const fs::path inside = image_of_size("../material/in.png", 7);
  const fs::path link = root / "link.png";
  // The link lies inside the root but its target does not, and the target decides.
  fs::create_symlink(secret, link);
  shell::page_file_scope().clear();
  shell::set_page_material_root(root);
  auto answer_for = [](const fs::path& p) {
    auto reply = page_call("image_preflight", Json{{"content", "[IMAGE:" + p.string() + "]"}});
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.value;
  };
  auto outside = answer_for(secret), missing = answer_for(gone), linked = answer_for(link);
  // The file exists with 1234 bytes, but the answer has the null size and the wording that a
  // missing file gets.
  EXPECT_EQ(outside["files"][0]["sizeBytes"], nullptr);
  EXPECT_EQ(outside["errors"][0]["message"], "找不到这个文件：" + secret.string());
  EXPECT_EQ(missing["errors"][0]["message"], "找不到这个文件：" + gone.string());
  EXPECT_EQ(linked["errors"][0]["message"], "找不到这个文件：" + link.string()) << "a link out of the root";
  for (auto* a : {&outside, &missing}) EXPECT_EQ((*a)["canSend"], false);
  EXPECT_EQ(answer_for(inside)["files"][0]["sizeBytes"], 7);

  // The same path that was denied above now answers with its real size, so the scope is consulted
  // anew on each call.
  shell::page_file_scope().allow_file(secret);  // dropped or picked this run
  EXPECT_EQ(answer_for(secret)["files"][0]["sizeBytes"], 1234);
  shell::set_page_material_root(std::nullopt);
  shell::page_file_scope().clear();
}

TEST(ImagePreflight, LimitsAsTheConfigurationHoldsThem) {
  struct Case {
    // Read by position: image count, size in MB, remote fetch, vision provider. A list that ends
    // early or a nullopt leaves the default in place.
    std::vector<std::optional<Json>> values;
    std::uint32_t images;
    std::uint64_t mb;
    bool remote;
    std::optional<std::string> vision;
  };
  // Numbers and booleans may also come as strings with spaces around them, so " +7 " gives 7 and "
  // true " gives true. A value that does not fit its field falls back to the default: -1, 1.5,
  // "yes", the number 1 for a boolean, or 5000000000, which is above the 32-bit maximum of
  // 4294967295. A blank vision provider counts as none.
  const Case cases[] = {
      {{}, 4, 20, false, std::nullopt},
      {{Json(2), Json(5), Json(true), Json("  v1 ")}, 2, 5, true, "v1"},
      {{Json(" +7 "), Json("30"), Json(" true "), Json("   ")}, 7, 30, true, std::nullopt},
      {{Json(-1), Json(1.5), Json("yes"), Json(3)}, 4, 20, false, std::nullopt},
      {{Json(5'000'000'000ULL), Json("x"), Json(1), std::nullopt}, 4, 20, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto l = im::image_limits_from(c.values);
    EXPECT_EQ(l.max_images, c.images);
    EXPECT_EQ(l.max_image_size_mb, c.mb);
    EXPECT_EQ(l.allow_remote_fetch, c.remote);
    EXPECT_EQ(l.vision_provider, c.vision);
  }
  // A size limit whose byte count overflows holds every file.
  im::ImageLimits huge;
  // The file of 21 MB is over the default of 20, so it can pass only if the configured limit is
  // the one applied.
  huge.max_image_size_mb = UINT64_MAX;
  const std::string big = image_of_size("big.png", 21 * 1'048'576).string();
  EXPECT_EQ(im::image_preflight("[IMAGE:" + big + "]", huge, everywhere)["canSend"], true);
}

TEST(ImageFallback, DegradedTextAndVisionErrors) {
  // Whitespace left at the end of the text is cut before one line per image is added. Without an
  // image the message comes back untouched, trailing spaces included.
  EXPECT_EQ(page_call("image_degraded_text", Json{{"content", "说明  \n\t[IMAGE:/a.png][IMAGE:/b.png]  "}}).value,
            "说明\n（图片已省略：/a.png）\n（图片已省略：/b.png）");
  EXPECT_EQ(page_call("image_degraded_text", Json{{"content", "no images  "}}).value, "no images  ");
  EXPECT_EQ(page_call("image_strip", Json{{"content", "x[IMAGE:/a.png]y"}}).value, "xy");

  struct Case {
    std::string code;
    std::string message;
    std::string answer;
  };
  // The code must match exactly, capitals included, and the message must contain
  // capability=vision; otherwise the answer is null. The provider is what follows the opening
  // quote, up to the closing quote or the end of the message, so 'tail without a closing quote
  // still gives tail. Without a name the provider is empty and the message is the general one.
  const Case cases[] = {
      {"PROVIDER_ERROR", "provider_capability_error capability=vision vision_model_provider 'acme' has none",
       R"({"kind":"vision-unsupported","provider":"acme","message":"视觉模型 acme 不支持图片输入（provider_capability_error capability=vision）。","retryWithText":"hi\n（图片已省略：/a.png）"})"},
      {"PROVIDER_ERROR", "capability=vision vision_model_provider 'tail",
       R"({"kind":"vision-unsupported","provider":"tail","message":"视觉模型 tail 不支持图片输入（provider_capability_error capability=vision）。","retryWithText":"hi\n（图片已省略：/a.png）"})"},
      {"PROVIDER_ERROR", "capability=vision only",
       R"({"kind":"vision-unsupported","provider":"","message":"当前视觉模型不支持图片输入。","retryWithText":"hi\n（图片已省略：/a.png）"})"},
      {"PROVIDER_ERROR", "capability=audio", "null"},
      {"provider_error", "capability=vision", "null"},
  };
  for (const auto& c : cases) {
    auto reply =
        page_call("image_map_error", Json{{"code", c.code}, {"message", c.message}, {"content", "hi [IMAGE:/a.png]"}});
    // An error that maps to nothing is still a successful call, with null as its answer.
    ASSERT_TRUE(reply.ok);
    // Compared as text, so the order of the keys counts as well.
    EXPECT_EQ(*reply.ordered_text, c.answer) << c.message;
  }
}

}  // namespace
}  // namespace ostrel::test
