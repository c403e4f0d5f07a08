/*
 * Tests how embedded and on-disk files become answers for the web view's custom schemes. Embedded
 * files run from a small brotli table through key lookup and decompression to a SchemeAnswer with
 * type, length and policy header. Files from disk must first pass the process-wide asset scope,
 * which the fixture fills and clears around its tests; they are then checked whole, by byte range
 * and as thumbnails. Bodies are read through the answer's GInputStream, so length and content are
 * compared with what a reader really receives.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "shell/file_scope.h"
#include "shell/scheme_answer.h"
#include "support/temp_home.h"

namespace ostrel::shell {
namespace {

// size goes in as the capacity of out and comes back as the number of bytes written. The resize
// must therefore follow the call, or the stream would carry trailing zero bytes.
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
  // Packs all files first and builds the rows afterwards from the finished map. std::map iterates
  // in key order, which gives the sorted rows however the files were listed.
  explicit Table(std::map<std::string, std::string> files) {
    for (auto& [k, v] : files) packed[k] = compress(v);
    for (auto& [k, v] : packed) rows.push_back({k, v});
  }
  EmbeddedAssetSet set() const { return EmbeddedAssetSet(rows); }
};

// The static table is compressed on the first call and then shared by the tests. Its entries cover
// the different lookups: a plain file, a page named without .html, a folder with an index, and a
// key with a space.
const Table& site() {
  static Table t({{"/index.html", "<!doctype html>page"},
                  {"/assets/index-a1.js", "export {}"},
                  {"/notify/soft.mp3", std::string(12269, 'm')},
                  {"/docs.html", "docs"},
                  {"/guide/index.html", "guide"},
                  {"/a b.txt", "spaced"}});
  return t;
}

// Maps a request path to the key that answers it. "/docs" finds "/docs.html", "/guide" finds the
// folder's index, and percent escapes are decoded before the lookup. Paths without a match end at
// "/index.html", including a missing sound file and the malformed escape "/%zz".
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
    // value_or turns a missing key into a text that equals no expected key, so the row fails with
    // a readable message instead of reading an empty result.
    EXPECT_EQ(resolve_asset_key(site().set(), c.request).value_or("<none>"), c.key) << c.request;
  }
}

TEST(AssetServing, DecompressesPerRequestWithTheRightType) {
  auto mp3 = serve_asset(site().set(), "/notify/soft.mp3");
  ASSERT_TRUE(mp3.has_value());
  // 12269 is the size before packing. A run of one letter compresses to far less, so a body handed
  // out still packed would fail here.
  EXPECT_EQ(mp3->bytes.size(), 12269u);
  EXPECT_EQ(mp3->mime, "audio/mpeg");
  auto js = serve_asset(site().set(), "/assets/index-a1.js");
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(js->mime, "text/javascript");
  EXPECT_EQ(js->bytes, "export {}");
  EXPECT_EQ(serve_asset(site().set(), "/nowhere")->bytes, "<!doctype html>page");
}

// An unknown path is NotFound only if there is no index document to fall back on; files that do
// exist are still served from such a table.
TEST(AssetServing, NotFoundOnlyWithoutTheDocumentAndCorruptStreamsFail) {
  Table no_index(std::map<std::string, std::string>{{"/app.js", "x"}});
  EXPECT_EQ(serve_asset(no_index.set(), "/other").error(), AssetError::NotFound);
  EXPECT_TRUE(serve_asset(no_index.set(), "/app.js").has_value());

  // This row skips compress(), so the lookup succeeds and the decoder is what fails. That
  // separates Corrupt from NotFound.
  std::vector<EmbeddedAsset> broken = {{"/index.html", "not brotli at all"}};
  EXPECT_EQ(serve_asset(EmbeddedAssetSet(broken), "/").error(), AssetError::Corrupt);
}

// The whole body of an answer, read as WebKit reads it, chunk by chunk.
std::string body_of(const SchemeAnswer& answer) {
  std::string out;
  char chunk[8192];
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(answer.stream(), chunk, sizeof chunk, nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    // Zero means the end of the stream and a negative count an error, which the expectation above
    // has already reported.
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// Only the HTML answers carry the policy; script and sound come without it. The route
// "/settings/profile" gets it too, since its body is the index document.
TEST(SchemeAnswers, TheAppSchemeAnswersTheEmbeddedFilesWithTheirHeaders) {
  const std::string csp = "default-src 'self'";
  struct Case {
    const char* request;
    std::string body;
    const char* mime;
    bool with_csp;
  };
  const Case cases[] = {
      {"/", "<!doctype html>page", "text/html", true},
      {"/settings/profile", "<!doctype html>page", "text/html", true},
      {"/assets/index-a1.js", "export {}", "text/javascript", false},
      {"/notify/soft.mp3", std::string(12269, 'm'), "audio/mpeg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    SchemeAnswer answer = app_scheme_answer(site().set(), c.request, csp);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.mime(), c.mime);
    EXPECT_EQ(answer.csp(), c.with_csp ? csp : "");
    EXPECT_EQ(answer.length(), static_cast<gint64>(c.body.size()));
    EXPECT_EQ(body_of(answer), c.body);
  }
  Table no_index(std::map<std::string, std::string>{{"/app.js", "x"}});
  std::vector<EmbeddedAsset> broken = {{"/index.html", "not brotli at all"}};
  // The two sets fail for different reasons, one with no document and one with a document that
  // cannot be unpacked. The page sees the same "asset not found" for both.
  for (const EmbeddedAssetSet& set : {no_index.set(), EmbeddedAssetSet(broken)}) {
    SchemeAnswer answer = app_scheme_answer(set, "/other", csp);
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "asset not found");
  }
}

// Grants one folder under the test root. Files written directly into the root lie outside the
// grant and serve as the forbidden ones.
class AssetSchemeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::test_root() / "granted";
    std::filesystem::create_directories(root_ / "folder");
    asset_scope().allow_dir(root_, true);
  }
  // The scope is shared by the whole process, so a grant left here would leak into later tests.
  void TearDown() override { asset_scope().clear(); }
  std::filesystem::path root_;
};

// Separates two refusals: a path outside the grant, and a path inside it that cannot be read as a
// file. A missing file, a folder and a pipe all give the second message.
TEST_F(AssetSchemeFiles, RefusesWhatItMayNotOrCannotServe) {
  test::write_text(test::test_root() / "outside.txt", "secret");
  test::write_text(root_ / "ok.txt", "ok");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* error;
  };
  // The ".." row begins inside the granted folder but resolves to outside.txt, so comparing the
  // prefix alone would let it through. In the last row the length 5 is needed: built from the
  // literal alone, the string would stop at the NUL and be empty.
  const Case cases[] = {
      {(test::test_root() / "outside.txt").string(), "path not allowed on the asset scope"},
      {(root_ / "folder" / ".." / ".." / "outside.txt").string(), "path not allowed on the asset scope"},
      {(root_ / "missing.png").string(), "file not readable"},
      {(root_ / "folder").string(), "file not readable"},
      // Nobody writes to the pipe: opening it must not wait for a writer.
      {(root_ / "pipe").string(), "file not readable"},
      // A NUL, decoded from the URL: the system would open "ok.txt".
      {(root_ / "ok.txt").string() + "%00.png", "path not allowed on the asset scope"},
      {(root_ / "ok.txt").string() + std::string("\0.png", 5), "path not allowed on the asset scope"},
  };
  for (const Case& c : cases) {
    SchemeAnswer answer = asset_scheme_answer(c.path);
    EXPECT_FALSE(answer.ok()) << c.path;
    EXPECT_EQ(answer.error(), c.error) << c.path;
  }
}

TEST_F(AssetSchemeFiles, StreamsAWholeFileWithItsType) {
  // Larger than the read buffer, with a pattern that shows a chunk out of place.
  std::string bytes;
  // The values run 0, 7, 14 and so on, wrapping at 251: i = 36 gives 252 % 251 = 1. The pattern
  // repeats every 251 bytes, which does not divide the 8192-byte chunk of body_of(), so a swapped
  // or repeated chunk changes the bytes.
  for (int i = 0; i < 700'000; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  test::write_text(root_ / "clip one.png", bytes);
  const std::string plain = (root_ / "clip one.png").string();
  std::string encoded;
  // Encodes just slash and space, the two characters this file's own name needs: "/a/clip one.png"
  // becomes "%2Fa%2Fclip%20one.png".
  for (char ch : plain) encoded += ch == '/' ? std::string("%2F") : ch == ' ' ? std::string("%20") : std::string(1, ch);
  // The page's URLs: the path percent-encoded after the host's own "/".
  for (const std::string& request : {plain, "/" + encoded}) {
    SCOPED_TRACE(request);
    SchemeAnswer answer = asset_scheme_answer(request);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.mime(), "image/png");
    EXPECT_EQ(answer.csp(), "");
    EXPECT_EQ(answer.length(), static_cast<gint64>(bytes.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 700,000 bytes.
    EXPECT_TRUE(body_of(answer) == bytes);
  }
}

// The content is a single letter, so the type can come only from the name. "c.MOV" shows that the
// case of the extension does not matter.
TEST_F(AssetSchemeFiles, AVideoIsAnsweredWithTheTypeItsNameSuggests) {
  struct Case {
    const char* name;
    const char* mime;
  };
  const Case cases[] = {
      {"a.mp4", "video/mp4"},        {"b.m4v", "video/mp4"},       {"c.MOV", "video/quicktime"},
      {"d.mkv", "video/x-matroska"}, {"e.avi", "video/x-msvideo"}, {"f.flv", "video/x-flv"},
      {"g.wmv", "video/x-ms-wmv"},   {"h.webm", "video/webm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(root_ / c.name, "v");
    SchemeAnswer answer = asset_scheme_answer((root_ / c.name).string());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.mime(), c.mime);
    EXPECT_EQ(answer.csp(), "");
  }
}

// Covers the three forms of a single range, ranges that cannot be met, and headers that are
// ignored. Status, Content-Range, length and body must all agree.
TEST_F(AssetSchemeFiles, ARangeIsAnsweredWithThatPartOfTheFile) {
  std::string bytes;
  // Neighbouring positions get different values: offset 10 holds 10 and offset 990 holds 990 % 251
  // = 237. A part cut from the wrong offset thus shows in the body, not only in the header.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i % 251));
  test::write_text(root_ / "clip.mp4", bytes);
  const std::string path = (root_ / "clip.mp4").string();
  struct Case {
    const char* range;
    int status;
    std::size_t first, count;
    const char* content_range;
  };
  // With 1000 bytes the last position is 999. "bytes=-5" counts from the end, 1000 - 5 = 995, and
  // "bytes=900-5000" is cut at 999, which leaves 100 bytes. A reversed range, a list of ranges and
  // a unit other than bytes are ignored and give the whole file with status 200.
  const Case cases[] = {
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
      {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
      {"bytes=900-5000", 206, 900, 100, "bytes 900-999/1000"},
      // Past the end: nothing to serve, and the size so the player can ask again.
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=4000-4100", 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=5-2", 200, 0, 1000, ""},
      {"bytes=0-1,5-6", 200, 0, 1000, ""},
      {"items=0-1", 200, 0, 1000, ""},
      {"", 200, 0, 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    SchemeAnswer answer = asset_scheme_answer(path, c.range);
    // Holds for the 416 rows as well: a range that cannot be met is an answer with an empty body,
    // not a failure.
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.content_range(), c.content_range);
    EXPECT_EQ(answer.length(), static_cast<gint64>(c.count));
    EXPECT_TRUE(body_of(answer) == bytes.substr(c.first, c.count));
    EXPECT_EQ(answer.mime(), "video/mp4");
  }
}

// All files hold the same markup, so type and policy follow from the name. Formats that can carry
// script get "sandbox", which gives the document an origin of its own; the picture and the sound
// get no policy.
TEST_F(AssetSchemeFiles, DocumentsFromDiskRunInAnOpaqueOriginOfTheirOwn) {
  // An agent's page or picture must never run with an origin that can reach the shell object.
  struct Case {
    const char* name;
    const char* mime;
    const char* csp;
  };
  const Case cases[] = {
      {"report.html", "text/html", "sandbox"},
      {"page.xhtml", "application/xhtml+xml", "sandbox"},
      {"drawing.svg", "image/svg+xml", "sandbox"},
      {"feed.xml", "application/xml", "sandbox"},
      {"photo.jpg", "image/jpeg", ""},
      {"voice.mp3", "audio/mpeg", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(root_ / c.name, "<x/>");
    SchemeAnswer answer = asset_scheme_answer((root_ / c.name).string());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.mime(), c.mime);
    EXPECT_EQ(answer.csp(), c.csp);
  }
}

// The origin is compared as a whole and by exact case. A trailing slash, capital letters or a
// longer host starting with the same text are all refused, as are the empty origin and "null".
TEST(SchemeAnswers, OnlyTheAppsOwnOriginMayReadFilesAcrossOrigins) {
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"ostrelai://localhost", true},
      {"", false},
      {"null", false},
      {"ostrelai://localhost.evil.example", false},
      {"ostrelai://localhost/", false},
      {"OSTRELAI://LOCALHOST", false},
      {"http://127.0.0.1:8080", false},
      {"https://pindle.quennet.com", false},
      {"asset://localhost", false},
  };
  for (const Case& c : cases) {
    auto allow = asset_allow_origin(c.origin);
    EXPECT_EQ(allow.has_value(), c.allowed) << c.origin;
    if (allow) {
      // The returned value is the caller's own origin, not a wildcard.
      EXPECT_EQ(*allow, c.origin);
    }
  }
}

// Starts two jobs, one that returns an answer and one that throws, and runs the main loop until
// both callbacks have come in. The thread ids recorded on the way show where the work and the
// answer ran.
TEST(SchemeAnswers, WorkRunsOnAWorkerAndTheAnswerComesBackOnTheMainLoop) {
  const auto main_thread = std::this_thread::get_id();
  std::thread::id worked_on;
  std::thread::id answered_on;
  std::string error;
  std::string fault;
  int answers = 0;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  answer_off_main(
      [&] {
        worked_on = std::this_thread::get_id();
        return SchemeAnswer::failure("from the worker");
      },
      [&](SchemeAnswer answer) {
        answered_on = std::this_thread::get_id();
        error = answer.error();
        // Either job may finish first, so both callbacks count and whichever is second stops the
        // loop. Quitting on the first would leave the other's result unset.
        if (++answers == 2) g_main_loop_quit(loop);
      });
  // The explicit return type is needed because the body only throws, and would otherwise be
  // deduced as void. The exception's text comes back as the answer's error.
  answer_off_main([]() -> SchemeAnswer { throw std::runtime_error("boom"); },
                  [&](SchemeAnswer answer) {
                    fault = answer.error();
                    if (++answers == 2) g_main_loop_quit(loop);
                  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_NE(worked_on, main_thread);
  EXPECT_EQ(answered_on, main_thread);
  EXPECT_EQ(error, "from the worker");
  EXPECT_EQ(fault, "boom") << "a fault in the work still answers";
}

// Writes a PNG of one flat colour. The alpha flag adds a fourth channel even though the fill
// itself is opaque, and that channel is what tells "clear.png" from the other pictures in the
// thumbnail test.
void write_picture(const std::filesystem::path& path, int width, int height, bool alpha) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  gdk_pixbuf_fill(p, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
}

// Decodes the bytes and returns width and height, or 0 by 0 if they are no picture. The loader has
// to be closed before its result is complete, and it owns the pixbuf, so the size is read before
// the loader is released.
std::pair<int, int> picture_size(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
  std::pair<int, int> size = p ? std::pair{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)} : std::pair{0, 0};
  g_object_unref(loader);
  return size;
}

// A readable number is brought into 16 to 2048: 4 becomes 16 and 999999 becomes 2048. An empty
// value, trailing letters or the eight-digit 99999999 give no edge at all, and "ww" does not count
// as "w".
TEST(ThumbnailAddress, ReadsTheEdgeFromTheQuery) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"w=160", 160},          {"x=1&w=320", 320},           {"w=4", 16},
      {"w=999999", 2048},      {"", std::nullopt},           {"w=", std::nullopt},
      {"w=12a", std::nullopt}, {"w=99999999", std::nullopt}, {"ww=160", std::nullopt},
  };
  for (const auto& [query, edge] : cases) EXPECT_EQ(thumbnail_edge(query), edge) << query;
}

// Thumbnails of pictures without an alpha channel come back as JPEG, those with one as PNG, which
// can keep it. Files that are not scaled go out as they are.
TEST_F(AssetSchemeFiles, AThumbnailIsThePictureAtTheShownSize) {
  write_picture(root_ / "wide.png", 1200, 800, false);
  write_picture(root_ / "clear.png", 600, 900, true);
  write_picture(root_ / "small.png", 40, 30, false);
  test::write_text(root_ / "notes.txt", "not a picture");
  test::write_text(test::test_root() / "outside.png", "x");
  struct Case {
    std::string name;
    const char* mime;
    std::pair<int, int> size;
  };
  // For an edge of 160, 1200x800 is divided by 5 to 240x160, and 600x900 becomes 160 wide and 900
  // * 160 / 600 = 240 high. The shorter side of 40x30 is already below 160, so that picture keeps
  // its size.
  const Case cases[] = {
      // The shorter side comes down to the edge; the sides keep their proportion.
      {"wide.png", "image/jpeg", {240, 160}},
      {"clear.png", "image/png", {160, 240}},
      // Never enlarged.
      {"small.png", "image/jpeg", {40, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice: the second answer comes from the cache and must be the same.
    for (int round = 0; round < 2; ++round) {
      SchemeAnswer answer = asset_thumbnail_answer((root_ / c.name).string(), 160);
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer.mime(), c.mime);
      std::string body = body_of(answer);
      // The length must describe the encoded thumbnail, not the source file.
      EXPECT_EQ(static_cast<gint64>(body.size()), answer.length());
      EXPECT_EQ(picture_size(body), c.size);
    }
  }
  // An SVG is not rendered here: it goes as the file, under the documents' sandbox.
  test::write_text(root_ / "drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='400' height='400'/>");
  SchemeAnswer svg = asset_thumbnail_answer((root_ / "drawing.svg").string(), 160);
  ASSERT_TRUE(svg.ok());
  EXPECT_EQ(svg.mime(), "image/svg+xml");
  EXPECT_EQ(svg.csp(), "sandbox");
  // What the decoder cannot read goes as the file itself.
  SchemeAnswer text = asset_thumbnail_answer((root_ / "notes.txt").string(), 160);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.mime(), "text/plain");
  EXPECT_EQ(body_of(text), "not a picture");
  // The scope holds for thumbnails as for files.
  SchemeAnswer outside = asset_thumbnail_answer((test::test_root() / "outside.png").string(), 160);
  EXPECT_FALSE(outside.ok());
  // The file holds no picture, yet the error is about the scope: the fallback that sends
  // undecodable files as they are does not reach past the grant.
  EXPECT_EQ(outside.error(), "path not allowed on the asset scope");
  // A changed file is not answered from the cache.
  write_picture(root_ / "wide.png", 300, 600, false);
  // The same path was cached above as 240x160. The new 300x600 picture has to give 160x320, so an
  // answer found by path and edge alone would fail here.
  EXPECT_EQ(picture_size(body_of(asset_thumbnail_answer((root_ / "wide.png").string(), 160))), std::pair(160, 320));
}

}  // namespace
}  // namespace ostrel::shell
