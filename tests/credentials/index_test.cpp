/*
 * Pins down the index file that lists known host and username pairs beside the keyring: loading,
 * saving, touching, and choosing an account from it. Loading and saving are given a data folder
 * directly, while the functions that take a host and a user find the index through the configured
 * folder, so the fixture sets that before each test and clears it afterwards. Error texts are
 * compared whole where the wording is fixed, and by their start where the system's own message
 * follows. No test here stores a secret: bad arguments and unusable usernames have to be turned
 * away before the keyring is used.
 */
#include "core/text.h"
#include "credentials/credentials.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ostrel::credentials {
namespace {

using test::file_mode;
using test::read_text;
using test::test_root;
using test::write_text;

class CredentialIndexFile : public ::testing::Test {
 protected:
  void SetUp() override { set_configured_data_dir(data_); }
  void TearDown() override { set_configured_data_dir(std::nullopt); }
  fs::path index() const { return credential_index_path(data_); }
  fs::path data_ = test_root() / "data";
};

TEST_F(CredentialIndexFile, MissingFileIsAnEmptyIndexAndCreatesNothing) {
  auto list = load_credential_index(data_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(CredentialIndexFile, ReadFailuresNameThePath) {
  write_text(index(), "");
  auto empty = load_credential_index(data_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), fmt::format("credential index {} is corrupt: EOF while parsing a value at line 1 column 0",
                                       index().string()));

  fs::remove(index());
  // A folder in the index's place exists but cannot be read as a file, which gives EISDIR.
  fs::create_directories(index());
  auto folder = load_credential_index(data_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(),
            fmt::format("cannot read credential index {}: {}", index().string(), core::os_error_text(EISDIR)));
}

TEST_F(CredentialIndexFile, SaveWritesThePrivateFileAndLeavesNoTemporary) {
  // The data folder does not exist yet, so this save also has to create the folders above the
  // index.
  ASSERT_TRUE(save_credential_index(data_, {}));
  EXPECT_EQ(read_text(index()), "[]");
  ASSERT_TRUE(save_credential_index(data_, {{"a.org", "u", 1, 2}}));
  std::string text = read_text(index());
  // The lines are "[", "{", four fields, "}" and "]".
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);  // eight lines, none after "]"
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(file_mode(index()), 0600u);
  EXPECT_FALSE(fs::exists(index().parent_path() / fmt::format(".index.json.tmp-{}", ::getpid())));
  auto back = load_credential_index(data_);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].last_used_ms, 2u);
}

TEST_F(CredentialIndexFile, SaveFailuresKeepTheOldIndex) {
  ASSERT_TRUE(save_credential_index(data_, {{"a.org", "u", 1, 2}}));
  std::string before = read_text(index());
  fs::path temp = index().parent_path() / fmt::format(".index.json.tmp-{}", ::getpid());

  // The temporary's name depends only on the process id, so a folder of that name can block it.
  // The save stops there, before the old index is touched.
  fs::create_directories(temp);  // the temporary cannot be opened
  auto open = save_credential_index(data_, {});
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().starts_with(fmt::format("cannot open {}: ", temp.string()))) << open.error();
  EXPECT_EQ(read_text(index()), before);
  fs::remove(temp);

  fs::path other = test_root() / "other";
  // Here the temporary can be written and only the rename fails, so the save has to remove it
  // again.
  fs::create_directories(credential_index_path(other) / "occupied");  // a folder in the index's place
  auto replace = save_credential_index(other, {});
  ASSERT_FALSE(replace);
  EXPECT_TRUE(replace.error().starts_with(
      fmt::format("cannot replace credential index {}: ", credential_index_path(other).string())))
      << replace.error();
  EXPECT_FALSE(fs::exists(credential_index_path(other).parent_path() / fmt::format(".index.json.tmp-{}", ::getpid())));

  // A plain file stands where the data folder should be, so no credentials folder can be made
  // below it.
  write_text(test_root() / "plain-file", "x");
  auto create = save_credential_index(test_root() / "plain-file", {});
  ASSERT_FALSE(create);
  EXPECT_TRUE(
      create.error().starts_with(fmt::format("cannot create {}: ", (test_root() / "plain-file/credentials").string())))
      << create.error();
}

TEST_F(CredentialIndexFile, TouchChangesOnlyTheFirstExactEntry) {
  // The second entry differs only in the username's case and the third repeats the first: a match
  // is by exact bytes, and the search ends at the first hit.
  ASSERT_TRUE(save_credential_index(data_, {{"a.org", "u", 1, 2}, {"a.org", "U", 1, 2}, {"a.org", "u", 1, 2}}));
  std::uint64_t before = now_ms();
  ASSERT_TRUE(touch_credential("a.org", "u"));
  auto list = load_credential_index(data_);
  ASSERT_TRUE(list);
  // Not strictly greater, since the touch may fall in the same millisecond as the reading before
  // it.
  EXPECT_GE((*list)[0].last_used_ms, before);
  EXPECT_EQ((*list)[1].last_used_ms, 2u);
  EXPECT_EQ((*list)[2].last_used_ms, 2u);
}

TEST_F(CredentialIndexFile, TouchOfAnUnlistedPairWritesNothing) {
  ASSERT_TRUE(save_credential_index(data_, {{"a.org", "u", 1, 2}}));
  auto stamp = fs::last_write_time(index());
  ASSERT_TRUE(touch_credential("b.org", "u"));
  // An unchanged time stamp shows that the file was not even rewritten with the same content.
  EXPECT_EQ(fs::last_write_time(index()), stamp);
  set_configured_data_dir(std::nullopt);
  EXPECT_TRUE(touch_credential("a.org", "u"));  // no index configured: nothing to record
}

TEST_F(CredentialIndexFile, ChoosingAnAccountNeedsAReadableIndex) {
  // No index file means no known account, which is a success with an empty result.
  auto none = find_credential_by_host("a.org");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Entries whose username breaks the rules are passed over without a keyring read.
  ASSERT_TRUE(save_credential_index(data_, {{"a.org", "bad|name", 1, 9}, {"b.org", "u", 1, 2}}));
  auto skipped = find_credential_by_host("a.org");
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  // Valid JSON, but not a list: this has to be an error, or a damaged index would look like an
  // unknown host.
  write_text(index(), "{}");
  auto corrupt = find_credential_by_host("a.org");
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().starts_with("credential index ")) << corrupt.error();
}

TEST_F(CredentialIndexFile, ArgumentsAreCheckedBeforeTheKeyring) {
  // The fixture asks for no private keyring, so each of these calls must fail on its arguments
  // alone. The username " " counts as empty because outer spaces are trimmed before the check.
  EXPECT_EQ(read_stored_credential("", "u").error(), "invalid host: empty");
  EXPECT_EQ(read_stored_credential("a.org", " ").error(), "invalid username: empty");
  EXPECT_EQ(store_credential("a.org", "u", "").error(), "secret is empty for host a.org");
  EXPECT_EQ(store_credential("a.org", "a|b", "s").error(),
            "invalid username: must not contain '|' (keyring account separator)");
  EXPECT_EQ(delete_credential("a b", "u").error(), "invalid host: only A-Z a-z 0-9 . - are allowed");
  EXPECT_EQ(touch_credential("a.org", "a\nb").error(), "invalid username: must not contain line breaks");
}

}  // namespace
}  // namespace ostrel::credentials
