/*
 * Runs the file and path helpers on real files, folders and links below test_root(), and checks
 * what is left on disk as well as what is returned. The two writers differ in contract:
 * write_file_atomic leaves mode 0600 and reports a step with a path, while write_through_temp
 * leaves default_file_mode() and reports a message. The path helpers differ too: is_within
 * resolves links and "..", whereas same_components and lies_under compare the names as written.
 */
#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace ostrel::core {
namespace {

using test::file_mode;
using test::read_text;
using test::test_root;

TEST(AtomicWrite, ReplacesWholeFileWithPrivateMode) {
  // The test does not create a/b, so the first write has to make the missing parents.
  fs::path target = test_root() / "a/b/token";
  ASSERT_TRUE(write_file_atomic(target, "one"));
  ASSERT_TRUE(write_file_atomic(target, "two"));
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(file_mode(target), 0600u);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, ExistingTemporaryGetsThePrivateMode) {
  fs::path target = test_root() / "marker";
  fs::path temp = test_root() / ".marker.tmp";
  // The mode given to open() counts only for a file it creates. A reused 0644 leftover would keep
  // its mode and carry it through the rename to the target.
  test::write_text(temp, "stale", 0644);
  AtomicWriteOptions opts;
  opts.temp_path = temp;
  ASSERT_TRUE(write_file_atomic(target, "x", opts));
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(AtomicWrite, ReportsTheFailingStep) {
  fs::path blocker = test_root() / "file";
  test::write_text(blocker, "not a folder");
  // The parent is a plain file, so making the folder fails before there is a temporary to write.
  auto r = write_file_atomic(blocker / "child", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, AtomicWriteError::Step::CreateParent);

  fs::path dir = test_root() / "target-is-dir";
  // Renaming a file over a folder fails, and by then the temporary has been written. This reaches
  // the last step.
  fs::create_directories(dir / "inner");
  auto renamed = write_file_atomic(dir, "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, AtomicWriteError::Step::Rename);
  // The target folder still exists, so this also shows that the path in a Rename error is not the
  // target's.
  EXPECT_FALSE(fs::exists(renamed.error().path));  // temporary removed
}

TEST(ReadFile, StopsOneByteAfterTheLimit) {
  fs::path p = test_root() / "big";
  test::write_text(p, std::string(100, 'x'));
  // The extra byte is how a caller learns that the file is too long: 11 bytes back for a limit of
  // 10 means more than 10, where a file of exactly 10 bytes gives 10.
  EXPECT_EQ(read_file(p, 10)->size(), 11u);
  EXPECT_EQ(read_file(p)->size(), 100u);
  EXPECT_FALSE(read_file(test_root() / "missing"));
}

// The whole source from its first byte, wherever its offset stood, which stays put; a
// source larger than one block arrives whole; a destination that cannot be written is its errno.
TEST(CopyFd, CopiesFromTheStartAndLeavesTheSourceOffset) {
  std::string big;
  // Counting numbers instead of one repeated letter, so that a block copied twice or out of order
  // changes the text.
  for (int i = 0; big.size() < 600 * 1024; ++i) big += std::to_string(i) + ",";
  for (const std::string& content : {std::string(), std::string("short"), big}) {
    fs::path from = test_root() / "from";
    fs::path to = test_root() / "to";
    test::write_text(from, content, 0600);
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    // Offset 3 lies inside both non-empty contents, so a copy that began at the current offset
    // would lose their first three bytes.
    const off_t offset = content.empty() ? 0 : 3;
    ASSERT_EQ(::lseek(in.get(), offset, SEEK_SET), offset);
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    EXPECT_EQ(copy_fd(in.get(), out.get()), 0);
    EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), offset);
    // Closed by hand, not by the destructor, so that an error reported only at close fails the
    // test.
    ASSERT_FALSE(out.close());
    EXPECT_EQ(read_text(to), content);
  }
  // The file still holds the big content of the last round. With an empty source there would be
  // nothing to write, and so no EBADF.
  fs::path from = test_root() / "from";
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd read_only(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(copy_fd(in.get(), read_only.get()), EBADF);
}

// Whole reads at an offset, short only at the end of the file; a read error is the errno.
TEST(ReadAt, ReadsAtTheOffsetShortOnlyAtTheEnd) {
  fs::path file = test_root() / "ten";
  test::write_text(file, "0123456789");
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // In a file of ten bytes, four bytes from offset 8 give "89". At offset 10 or beyond the answer
  // is zero bytes, not an error, and so is a request for none.
  struct Case {
    std::uint64_t offset;
    std::size_t n;
    std::string want;
  } cases[] = {
      {0, 4, "0123"}, {6, 4, "6789"}, {8, 4, "89"}, {10, 4, ""}, {50, 4, ""}, {3, 0, ""},
  };
  for (const auto& c : cases) {
    std::string buf(c.n, '\0');
    auto got = read_at(fd.get(), c.offset, buf.data(), c.n);
    ASSERT_TRUE(got) << c.offset;
    // Cutting the buffer at the returned count checks the count and the bytes together.
    EXPECT_EQ(buf.substr(0, *got), c.want) << c.offset;
  }
  UniqueFd dir(::open(test_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  char byte = 0;
  EXPECT_EQ(read_at(dir.get(), 0, &byte, 1).error().value(), EISDIR);
}

TEST(Paths, ComponentWiseComparison) {
  // Doubled separators, "." and a trailing separator do not count, but ".." does: if a is a link,
  // "/a/../b" may name something other than "/b".
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/a/b", "/a/b/", true}, {"/a//b", "/a/b", true},  {"/a/./b", "/a/b", true},
      {"/a/b", "/a/c", false}, {"/a/../b", "/b", false}, {"a/b", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Paths, ContainmentResolvesLinksAndDotDot) {
  fs::path root = test_root() / "root";
  fs::create_directories(root / "in");
  fs::create_directories(test_root() / "outside");
  // By its name this link lies inside the root, but what it points to does not.
  fs::create_directory_symlink(test_root() / "outside", root / "escape");
  // new.txt does not exist: the check has to work for a file that is still to be created.
  EXPECT_TRUE(is_within(root / "in/new.txt", root));
  EXPECT_TRUE(is_within(root, root));
  EXPECT_FALSE(is_within(root / "in/../../outside/x", root));
  EXPECT_FALSE(is_within(root / "escape/x", root));
  // "rootish" starts with the letters of "root", so a plain string prefix test would accept it.
  EXPECT_FALSE(is_within(test_root() / "rootish/x", root));
}

// Taken as written: whole components only, a trailing separator of the root ignored, links
// and ".." not resolved.
TEST(Paths, LiesUnderComparesComponents) {
  // "/a/b/../x" counts as under "/a/b" although it names "/a/x", so a true result here is no proof
  // of containment; is_within gives that. "/a/bc" shares letters with the root but not a whole
  // component.
  struct Case {
    const char* p;
    const char* root;
    bool under;
  } cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true},      {"/a/b", "/a/b/", true},   {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/a/b/../x", "/a/b", true}, {"/x/a/b", "/a/b", false}, {"/a/b/c", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_under(c.p, c.root), c.under) << c.p << " under " << c.root;
}

// One mutex per file, whatever way its name is written.
TEST(Paths, FileMutexIsOnePerFile) {
  fs::path file = test_root() / "table.json";
  // Addresses are compared because two writers exclude each other only through the same mutex
  // object. The test does not create "sub", so the name has to be reduced without that folder
  // being there.
  EXPECT_EQ(&file_mutex(file), &file_mutex(test_root() / "sub/../table.json"));
  EXPECT_NE(&file_mutex(file), &file_mutex(test_root() / "other.json"));
}

TEST(Paths, DataRootFollowsHome) {
  EXPECT_EQ(data_root(), test::test_home() / ".ostrelai");
  ::setenv("HOME", "", 1);  // empty HOME falls back to the user database
  // This needs an entry for the running user in the user database; without one the pointer is null
  // and the test stops here.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // A second answer in the same process: a root remembered from the first call would fail here.
  EXPECT_EQ(data_root(), fs::path(pw->pw_dir) / ".ostrelai");
}

TEST(IsFolder, FollowsLinksAndNeverThrows) {
  fs::create_directories(test_root() / "dir");
  test::write_text(test_root() / "file", "x");
  fs::create_directory_symlink(test_root() / "dir", test_root() / "link-to-dir");
  fs::create_symlink(test_root() / "gone", test_root() / "dangling");
  // "file/below" goes through a plain file, where the lookup fails with ENOTDIR instead of ENOENT.
  // Both are a plain no, as is the link whose target is gone.
  struct Case {
    const char* name;
    bool folder;
  } cases[] = {
      {"dir", true},       {"link-to-dir", true}, {"file", false},
      {"dangling", false}, {"missing", false},    {"file/below", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_folder(test_root() / c.name), c.folder) << c.name;
  fs::create_symlink(test_root() / "file", test_root() / "link-to-file");
  struct FileCase {
    const char* name;
    bool file;
  } files[] = {
      {"file", true}, {"link-to-file", true}, {"dir", false}, {"dangling", false}, {"missing", false},
  };
  for (const auto& c : files) EXPECT_EQ(is_file(test_root() / c.name), c.file) << c.name;
}

TEST(FolderEntries, ListsAFolderAndNothingForAnythingElse) {
  const fs::path dir = test_root() / "listed";
  fs::create_directories(dir / "sub");
  test::write_text(dir / "a.json", "{}");
  test::write_text(test_root() / "plain", "x");
  auto listed = folder_entries(dir);
  ASSERT_TRUE(listed);
  std::vector<fs::path> names;
  for (const auto& p : *listed) names.push_back(p.filename());
  // A folder is listed in no particular order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<fs::path>{"a.json", "sub"}));
  // Both cases are a success with an empty list, so a caller cannot tell them from an empty
  // folder.
  for (const char* other : {"missing", "plain"}) {
    auto none = folder_entries(test_root() / other);
    ASSERT_TRUE(none) << other;
    EXPECT_TRUE(none->empty()) << other;
  }
}

TEST(WriteThroughTemp, ReplacesAStaleTemporaryWithoutFollowingIt) {
  const fs::path dir = test_root() / "shared";
  fs::create_directories(dir);
  const fs::path outside = test_root() / "outside";
  test::write_text(outside, "keep");
  // Someone else's leftover at the temporary name, here a link out of the folder.
  fs::create_symlink(outside, dir / "x.json.tmp");
  // Opening the temporary name for writing would go through the link and overwrite "outside". The
  // leftover has to be removed or replaced as a name.
  ASSERT_TRUE(write_through_temp(dir / "x.json", dir / "x.json.tmp", "new"));
  EXPECT_EQ(read_text(dir / "x.json"), "new");
  EXPECT_EQ(read_text(outside), "keep");
  // symlink_status looks at the name itself, so even a dangling link would count as left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "x.json.tmp")));
  EXPECT_EQ(file_mode(dir / "x.json"), default_file_mode() & 0777);
}

TEST(WriteThroughTemp, NamesTheStepThatFailed) {
  const fs::path dir = test_root() / "steps";
  fs::create_directories(dir / "target" / "inner");
  // A folder in the way of the rename: the temporary was written, the placing failed.
  auto placing = write_through_temp(dir / "target", dir / "target.tmp", "x");
  ASSERT_FALSE(placing);
  // A failed placing names the target; a failed write, further down, names the temporary.
  EXPECT_TRUE(placing.error().starts_with("落 " + display_path(dir / "target") + " 失败：")) << placing.error();
  // No folder for the temporary: the write itself failed.
  auto writing = write_through_temp(dir / "gone" / "f", dir / "gone" / "f.tmp", "x");
  ASSERT_FALSE(writing);
  EXPECT_TRUE(writing.error().starts_with("写 " + display_path(dir / "gone" / "f.tmp") + " 失败：")) << writing.error();
}

TEST(BesideExecutable, NextToTheProgramThenTheInstalledLayout) {
  const fs::path bin = test_root() / "usr/bin";
  const fs::path exe = bin / "ostrelai";
  test::write_text(exe, "", 0755);
  // Nothing has been made yet, neither beside the program nor under usr/lib.
  EXPECT_EQ(find_beside_executable(exe, "support", {"ostrelai"}), std::nullopt);

  fs::create_directories(test_root() / "usr/lib/other/support");
  fs::create_directories(test_root() / "usr/lib/ostrelai/support");
  // From usr/bin the installed layout is usr/lib/<name>/support. Names are tried in the order
  // given, and the empty one yields nothing, so "ostrelai" wins here and "other" wins when it
  // comes first.
  EXPECT_EQ(find_beside_executable(exe, "support", {"", "ostrelai", "other"}),
            test_root() / "usr/lib/ostrelai/support");
  EXPECT_EQ(find_beside_executable(exe, "support", {"other", "ostrelai"}), test_root() / "usr/lib/other/support");
  // Without names only the place beside the program is left, and there is nothing there yet.
  EXPECT_EQ(find_beside_executable(exe, "support", {}), std::nullopt);

  // A file of that name beside the program is not the folder.
  test::write_text(bin / "support", "");
  EXPECT_EQ(find_beside_executable(exe, "support", {"ostrelai"}), test_root() / "usr/lib/ostrelai/support");
  fs::remove(bin / "support");
  fs::create_directories(bin / "support");
  // Both places exist now, and the one beside the program comes first.
  EXPECT_EQ(find_beside_executable(exe, "support", {"ostrelai"}), bin / "support");

  // A program in the root folder has no installed layout above it.
  EXPECT_EQ(find_beside_executable("/ostrelai-not-here", "support", {"ostrelai"}), std::nullopt);
  EXPECT_EQ(find_beside_executable("ostrelai", "support", {"ostrelai"}), std::nullopt);
}

TEST(BesideExecutable, TheRunningProgramIsKnown) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // This is the name of the test binary; renaming the build target breaks the check.
  EXPECT_EQ(exe->filename(), "core_test");
}

}  // namespace
}  // namespace ostrel::core
