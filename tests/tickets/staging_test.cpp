// The copy of a ticket's attachments into its work folder: what the manifest may name,
// the checks of each copy, and that no link on either side carries a write elsewhere.
#include "core/crypto.h"
#include "support/temp_home.h"
#include "tickets/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ostrel::test {
namespace {

using namespace tickets;
namespace fs = std::filesystem;

// Builds a data folder with a ticket inbox, a worker's work folder and a separate folder that must
// stay untouched, then runs stage_inbox_files on it. Each test fills the inbox, writes the
// manifest with manifest() and calls stage(), which returns either the staged files or an error
// text. The path members build on one another, so their order of declaration matters.
class Staging : public ::testing::Test {
 protected:
  fs::path data = test_root() / "data";
  fs::path config = data / "config";
  fs::path inbox = data / "superagent" / "inbox" / "t1";
  fs::path work = config / "agents" / "w1" / "workspace" / "tickets" / "t1";
  fs::path outside = test_root() / "outside";

  // Creates only the outside folder; a missing inbox is itself a case, so the tests make theirs
  // when needed.
  void SetUp() override { fs::create_directories(outside); }
  void manifest(const std::string& json) { write_text(inbox / "manifest.json", json); }
  std::expected<std::vector<StagedFile>, std::string> stage() { return stage_inbox_files(config, "t1", "w1"); }
};

// Both the missing inbox and the one without a manifest are a success with an empty list, not an
// error. In the first case the work folder must not even be created.
TEST_F(Staging, NoInboxOrNoManifestStagesNothing) {
  auto none = stage();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(work));
  fs::create_directories(inbox);
  auto empty = stage();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Staging, CopiesCheckedFilesInManifestOrder) {
  write_text(inbox / "docs" / "a.txt", "alpha");
  write_text(inbox / "b.bin", "bravo!");
  // The first entry gives size and digest and both are compared. The second declares 0 bytes for a
  // file of 6 and is still accepted, so a size of zero is not compared, and its digest is computed
  // from the copy.
  manifest(fmt::format(R"( [{{"path":"./docs/a.txt","bytes":5,"sha256":"{}"}},{{"path":"b.bin","bytes":0}}] )",
                       core::sha256_hex("alpha")));
  auto staged = stage();
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_EQ(staged->size(), 2u);
  // The name stays as the manifest spells it, "./" included, although the file lands under
  // docs/a.txt.
  EXPECT_EQ((*staged)[0].name, "./docs/a.txt");
  EXPECT_EQ((*staged)[0].bytes, 5u);
  EXPECT_EQ((*staged)[1].sha256, core::sha256_hex("bravo!"));
  EXPECT_EQ(read_text(work / "inbox" / "docs" / "a.txt"), "alpha");
  EXPECT_EQ(read_text(work / "inbox" / "b.bin"), "bravo!");
}

TEST_F(Staging, RefusesPathsLinksAndMismatchesWithoutTouchingAnythingOutside) {
  write_text(inbox / "f.txt", "file");
  write_text(outside / "secret", "secret");
  fs::create_directories(inbox / "real");
  write_text(inbox / "real" / "x", "x");
  fs::create_symlink(outside / "secret", inbox / "leaf-link");
  fs::create_directory_symlink(outside, inbox / "dir-link");
  std::string upper = core::sha256_hex("file");
  // toupper is undefined for negative char values, hence the cast to unsigned char. The digest is
  // then right in value but in the wrong case, and has to be refused.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string entry;
    std::string error;
  };
  // "a/../b" is refused although it would stay inside the inbox, so any ".." part is enough. A
  // link is caught both as the last part and as a folder on the way, and the message names the
  // entry's full path. The size row fails because the copy has 4 bytes, not 3.
  const std::vector<Case> cases{
      {R"({"path":"../escape"})", "素材路径必须是工作目录内的相对路径：../escape"},
      {R"({"path":"a/../b"})", "素材路径必须是工作目录内的相对路径：a/../b"},
      {R"({"path":"/etc/passwd"})", "素材路径必须是工作目录内的相对路径：/etc/passwd"},
      {R"({"nopath":1})", "素材清单缺 path"},
      {R"({"path":"leaf-link"})", fmt::format("素材是符号链接，拒绝跟随：{}", (inbox / "leaf-link").string())},
      {R"({"path":"dir-link/secret"})",
       fmt::format("素材是符号链接，拒绝跟随：{}", (inbox / "dir-link/secret").string())},
      {R"({"path":"f.txt","bytes":3})", "素材 f.txt 字节数对不上：清单 3，复制后 4"},
      {R"({"path":"f.txt","sha256":")" + upper + R"("})",
       fmt::format("素材 f.txt 摘要对不上：复制后 {}，清单 {}", core::sha256_hex("file"), upper)},
  };
  for (const Case& c : cases) {
    manifest("[" + c.entry + "]");
    auto staged = stage();
    ASSERT_FALSE(staged) << c.entry;
    EXPECT_EQ(staged.error(), c.error) << c.entry;
  }
  EXPECT_FALSE(fs::exists(data / "escape"));

  // A link planted on the destination side, as a folder or as the file's own name.
  fs::create_directories(work / "inbox");
  // The inbox's own "real" is an ordinary folder, so only this link on the destination side can
  // cause the refusal.
  fs::create_directory_symlink(outside, work / "inbox" / "real");
  manifest(R"([{"path":"real/x"}])");
  auto through_dir = stage();
  ASSERT_FALSE(through_dir);
  EXPECT_EQ(through_dir.error(), fmt::format("素材是符号链接，拒绝跟随：{}", (work / "inbox" / "real/x").string()));
  // An earlier case may have left a file under this name, and create_symlink fails if the name is
  // taken.
  fs::remove(work / "inbox" / "f.txt");
  fs::create_symlink(outside / "secret", work / "inbox" / "f.txt");
  manifest(R"([{"path":"f.txt"}])");
  auto over_link = stage();
  ASSERT_TRUE(over_link) << over_link.error();
  // A link in place of the file itself is replaced, not followed and not refused: the copy becomes
  // a regular file with the right content.
  EXPECT_FALSE(fs::is_symlink(work / "inbox" / "f.txt"));
  EXPECT_EQ(read_text(work / "inbox" / "f.txt"), "file");

  EXPECT_EQ(read_text(outside / "secret"), "secret");
  // Reading the secret back shows it was not overwritten; listing the folder also shows that
  // nothing was added beside it.
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(outside), fs::directory_iterator()),
              ::testing::ElementsAre(outside / "secret"));
}

// Valid JSON of the wrong type, a cut-off array and plain text all give the same message start.
// Only that start is compared, leaving the detail after it free.
TEST_F(Staging, ManifestThatIsNotAnArrayIsRefused) {
  for (const char* text : {R"({"path":"x"})", "[1,", "nonsense"}) {
    manifest(text);
    auto staged = stage();
    ASSERT_FALSE(staged) << text;
    EXPECT_THAT(staged.error(), ::testing::StartsWith("素材清单不是合法 JSON：")) << text;
  }
}

}  // namespace
}  // namespace ostrel::test
