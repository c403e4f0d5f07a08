#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>

namespace ostrel::shell {
namespace {

std::string compress(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table like the generated one: keys sorted, every entry a brotli stream.
struct Table {
  std::map<std::string, std::string> packed;
  std::vector<EmbeddedAsset> rows;
  explicit Table(std::map<std::string, std::string> files) {
    for (auto& [k, v] : files) packed[k] = compress(v);
    for (auto& [k, v] : packed) rows.push_back({k, v});
  }
  EmbeddedAssetSet set() const { return EmbeddedAssetSet(rows); }
};

const Table& site() {
  static Table t({{"/index.html", "<!doctype html>page"},
                  {"/assets/index-a1.js", "export {}"},
                  {"/notify/soft.mp3", std::string(12269, 'm')},
                  {"/docs.html", "docs"},
                  {"/guide/index.html", "guide"},
                  {"/a b.txt", "spaced"}});
  return t;
}

TEST(AssetServing, FollowsTheLookupRules) {
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-a1.js", "/assets/index-a1.js"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/a%20b.txt", "/a b.txt"},
      {"/settings/profile", "/index.html"},  // a page route gets the document
      {"/notify/missing.mp3", "/index.html"},
      {"/%zz", "/index.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_asset_key(site().set(), c.request).value_or("<none>"), c.key) << c.request;
  }
}

TEST(AssetServing, DecompressesPerRequestWithTheRightType) {
  auto mp3 = serve_asset(site().set(), "/notify/soft.mp3");
  ASSERT_TRUE(mp3.has_value());
  EXPECT_EQ(mp3->bytes.size(), 12269u);
  EXPECT_EQ(mp3->mime, "audio/mpeg");
  auto js = serve_asset(site().set(), "/assets/index-a1.js");
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(js->mime, "text/javascript");
  EXPECT_EQ(js->bytes, "export {}");
  EXPECT_EQ(serve_asset(site().set(), "/nowhere")->bytes, "<!doctype html>page");
}

TEST(AssetServing, NotFoundOnlyWithoutTheDocumentAndCorruptStreamsFail) {
  Table no_index(std::map<std::string, std::string>{{"/app.js", "x"}});
  EXPECT_EQ(serve_asset(no_index.set(), "/other").error(), AssetError::NotFound);
  EXPECT_TRUE(serve_asset(no_index.set(), "/app.js").has_value());

  std::vector<EmbeddedAsset> broken = {{"/index.html", "not brotli at all"}};
  EXPECT_EQ(serve_asset(EmbeddedAssetSet(broken), "/").error(), AssetError::Corrupt);
}

}  // namespace
}  // namespace ostrel::shell
