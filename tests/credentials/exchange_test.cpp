/*
 * Compares the request and answer records of the credential exchange with their exact JSON text,
 * and checks two ways of writing a file through a temporary and a rename. The record tests work on
 * strings alone; the write tests use real folders below test_root(). Both writers replace an
 * earlier file, but they part when the rename fails: write_exchange_file removes its temporary and
 * returns a message naming the target, while write_bytes_atomic keeps the temporary and returns
 * the error code. The finished files differ in mode as well, 0600 for an answer and 0644 for plain
 * bytes under umask 022.
 */
#include "core/atomic_bytes.h"
#include "credentials/credentials.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ostrel::credentials {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::read_text;
using test::test_root;
using test::write_text;

// Counts the direct children, dot files included, so a temporary left beside the target shows up
// as a count of 2.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(CredRequestFile, WritesOnlyGivenKeysInOrder) {
  CredRequest bare;
  bare.id = std::string(32, 'a');
  bare.host = "example.org";
  bare.kind = "site";
  bare.created_at_ms = 5;
  bare.timeout_ms = 120000;
  EXPECT_EQ(
      encode_cred_request(bare),
      R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","host":"example.org","kind":"site","created_at_ms":5,"timeout_ms":120000})");
  // The optional keys land in two places whatever the order of assignment: username and reason
  // before created_at_ms, the other three after timeout_ms.
  CredRequest full = bare;
  full.username = "alice";
  full.reason = "\xE7\x99\xBB\xE5\xBD\x95";
  full.task_id = "t-1";
  // Zero is a given value here: the key is left out only when the optional is empty.
  full.step = 0;
  full.tool = "browser";
  EXPECT_EQ(
      encode_cred_request(full),
      "{\"id\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"host\":\"example.org\",\"kind\":\"site\",\"username\":\"alice\","
      "\"reason\":\"\xE7\x99\xBB\xE5\xBD\x95\",\"created_at_ms\":5,\"timeout_ms\":120000,\"task_id\":\"t-1\",\"step\":0,"
      "\"tool\":\"browser\"}");
}

TEST(CredResponse, WritesKeysInOrderAndLeavesAbsentOnesOut) {
  // The positions are id, status, host, username, secret, remember and answered_at_ms.
  CredResponseFile timeout{"id1", ResponseStatus::Timeout, "h.org", "alice", std::nullopt, std::nullopt, 7};
  EXPECT_EQ(encode_response_file(timeout),
            R"({"id":"id1","status":"timeout","host":"h.org","username":"alice","answered_at_ms":7})");
  CredResponseFile ok{"id1", ResponseStatus::Ok, "h.org", std::nullopt, "s", true, 8};
  EXPECT_EQ(encode_response_file(ok),
            R"({"id":"id1","status":"ok","host":"h.org","secret":"s","remember":true,"answered_at_ms":8})");
}

TEST(CredResponse, ReadsAnyOrderAndNullOptionals) {
  // An unknown key is skipped with its nested value, a null optional reads as absent, and the host
  // keeps its capital letter.
  auto r = parse_response_file(
      R"({"answered_at_ms":3,"extra":{"k":[1]},"remember":null,"username":null,"host":"H.org","status":"ok","id":"x","secret":"pw"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, ResponseStatus::Ok);
  EXPECT_EQ(r->host, "H.org");
  EXPECT_FALSE(r->username);
  EXPECT_FALSE(r->remember);
  EXPECT_EQ(r->secret, "pw");
  EXPECT_EQ(r->answered_at_ms, 3u);
}

TEST(CredResponse, MalformedAnswers) {
  // Each text breaks one rule: status is case-sensitive, host may not be null, the time must be
  // present and a whole number not below zero, a key may not occur twice, remember must be a
  // boolean, and nothing may follow or be missing from the object.
  const char* cases[] = {
      R"({"id":"x","status":"OK","host":"h","answered_at_ms":1})",
      R"({"id":"x","status":"ok","host":null,"answered_at_ms":1})",
      R"({"id":"x","status":"ok","host":"h","answered_at_ms":-1})",
      R"({"id":"x","status":"ok","host":"h","answered_at_ms":1.5})",
      R"({"id":"x","status":"ok","host":"h"})",
      R"({"id":"x","id":"y","status":"ok","host":"h","answered_at_ms":1})",
      R"({"id":"x","status":"ok","host":"h","answered_at_ms":1,"remember":"yes"})",
      R"({"id":"x","status":"ok","host":"h","answered_at_ms":1} x)",
      R"({"id":"x","status":"ok","host":"h","answered_at_ms":1)",
      "",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_response_file(c)) << c;
}

TEST(ExchangeWrite, PutsThePrivateFileInPlace) {
  fs::path dir = test_root() / "requests";
  fs::create_directories(dir);
  CredResponseFile answer{"abc", ResponseStatus::Cancelled, "h.org", std::nullopt, std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(write_response_file(dir, answer));
  // A different time makes the second write distinguishable, so the read below proves that it
  // replaced the first.
  answer.answered_at_ms = 2;
  ASSERT_TRUE(write_response_file(dir, answer));
  EXPECT_EQ(read_text(dir / "res-abc.json"), R"({"id":"abc","status":"cancelled","host":"h.org","answered_at_ms":2})");
  EXPECT_EQ(file_mode(dir / "res-abc.json"), 0600u);
  EXPECT_EQ(entries_in(dir), 1u);
}

TEST(ExchangeWrite, AFailedRenameLeavesNoTemporary) {
  fs::path dir = test_root() / "requests";
  // A folder with something in it stands where the file should go, so the temporary can be written
  // but the rename must fail.
  fs::create_directories(dir / "res-abc.json" / "occupied");
  auto r = write_exchange_file(dir / "res-abc.json", "{}", "response");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("cannot rename into {}: ", (dir / "res-abc.json").string())))
      << r.error();
  EXPECT_EQ(entries_in(dir), 1u);
}

TEST(BytesAtomicWrite, NamesTheTemporaryAfterTheStem) {
  EXPECT_EQ(core::bytes_temp_path("/x/meta.json", 3).filename().string(), fmt::format("meta.tmp.{}.3", ::getpid()));
  EXPECT_EQ(core::bytes_temp_path("/x/frame", 0).filename().string(), fmt::format("frame.tmp.{}.0", ::getpid()));
}

TEST(BytesAtomicWrite, CreatesFoldersAndKeepsTheLaterContent) {
  fs::path target = test_root() / "a/b/meta.json";
  // The mode checked below depends on the process's umask, so it is pinned for the writes and put
  // back afterwards.
  mode_t old = ::umask(022);
  ASSERT_TRUE(core::write_bytes_atomic(target, "one"));
  ASSERT_TRUE(core::write_bytes_atomic(target, "two"));
  ::umask(old);
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(file_mode(target), 0644u);
  EXPECT_EQ(entries_in(target.parent_path()), 1u);
}

TEST(BytesAtomicWrite, AFailedRenameReportsTheErrorAndKeepsTheTemporary) {
  fs::path target = test_root() / "frames/meta.json";
  fs::create_directories(target / "occupied");
  auto r = core::write_bytes_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::is_a_directory);
  // The blocking folder and the temporary that was kept.
  EXPECT_EQ(entries_in(target.parent_path()), 2u);
}

}  // namespace
}  // namespace ostrel::credentials
