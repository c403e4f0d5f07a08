/*
 * Runs storing, reading, choosing and deleting of credentials against a real keyring and the index
 * file together. An item is filed under the account "host|user" and holds a JSON payload; the
 * index only tells which accounts a host has and when they were last used. The tests therefore
 * overwrite the index at will to set up ages and stale entries, while the keyring decides whether
 * an account exists. Each test takes a host of its own and notes the pairs it may write in
 * written_, which TearDown deletes.
 */
#include "credentials/credentials.h"
#include "credentials/keyring.h"
#include "credentials/test_keyring.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace ostrel::credentials {
namespace {

using test::read_text;
using test::test_root;
using test::unique_host;
using test::write_text;

class KeyringStore : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_KEYRING();
    set_configured_data_dir(data_);
  }
  void TearDown() override {
    // The data folder is still configured here, so the deletion reaches the index too. A pair that
    // is already gone does no harm, as the results are ignored.
    for (const auto& [host, user] : written_) (void)delete_credential(host, user);
    set_configured_data_dir(std::nullopt);
  }
  void store(const std::string& host, const std::string& user, const std::string& secret) {
    // Noted before the store, so that an item is cleaned up even if a check below fails. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    written_.emplace_back(host, user);
    auto r = store_credential(host, user, secret);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->index_warning) << r->index_warning->event << ": " << r->index_warning->detail;
  }
  // Reads the item's text without decoding it. A failed read and a missing item both give "".
  std::string raw_payload(const std::string& host, const std::string& user) {
    auto text = keyring_entry(host + "|" + user, host)->read();
    return text && *text ? **text : "";
  }
  // value() throws when the index cannot be read, which fails the test.
  std::vector<CredentialEntry> index() { return load_credential_index(data_).value(); }

  fs::path data_ = test_root() / "data";
  std::vector<std::pair<std::string, std::string>> written_;
};

TEST_F(KeyringStore, StoresThePayloadAndTheIndexEntry) {
  std::string host = unique_host();
  store(host, "alice", "p\"w \xE5\xAF\x86");
  auto read = read_stored_credential(host, "alice");
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->secret, "p\"w \xE5\xAF\x86");
  // Doubled braces are fmt's escape for single ones, and the quote in the secret appears as \" in
  // the payload. The time is taken from the decoded record, since the store chose it.
  EXPECT_EQ(raw_payload(host, "alice"),
            fmt::format(R"({{"host":"{}","username":"alice","secret":"p\"w {}","saved_at_ms":{}}})", host,
                        "\xE5\xAF\x86", (*read)->saved_at_ms));
  auto entries = index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].saved_at_ms, (*read)->saved_at_ms);
  EXPECT_GE(entries[0].last_used_ms, entries[0].saved_at_ms);
}

TEST_F(KeyringStore, SavingAPairAgainKeepsOneEntryAndTheNewerSecret) {
  std::string host = unique_host();
  store(host, "alice", "one");
  auto first = index()[0];
  // Times are kept in milliseconds, so without a pause both saves could get the same one and the
  // strict comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  store(host, "alice", "two");
  store(host, "Bob", "three");
  auto entries = index();
  ASSERT_EQ(entries.size(), 2u);
  // 'B' is 0x42 and 'a' is 0x61.
  EXPECT_EQ(entries[0].username, "Bob");  // sorted by bytes after the host
  EXPECT_EQ(entries[1].username, "alice");
  EXPECT_GT(entries[1].saved_at_ms, first.saved_at_ms);
  EXPECT_EQ((*read_stored_credential(host, "alice"))->secret, "two");
}

TEST_F(KeyringStore, HostsAreExactBytes) {
  std::string host = unique_host("Case");
  store(host, "u", "s");
  std::string lower = host;
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto other = read_stored_credential(lower, "u");
  // The lower-case host is a different account, and its absence is an empty result rather than an
  // error.
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(KeyringStore, ChoosesTheMostRecentlyUsedAccountThatStillExists) {
  std::string host = unique_host();
  store(host, "a", "sa");
  store(host, "b", "sb");
  store(host, "c", "sc");
  auto pick = [&] { return (*find_credential_by_host(host))->username; };

  // The numbers are the save time and the last use. c drops out with 4 against 5; between a and b
  // the save time decides, 2 against 1.
  ASSERT_TRUE(save_credential_index(data_, {{host, "a", 1, 5}, {host, "b", 2, 5}, {host, "c", 1, 4}}));
  EXPECT_EQ(pick(), "b");  // equal last use: the later save wins
  ASSERT_TRUE(save_credential_index(data_, {{host, "a", 2, 5}, {host, "b", 2, 5}, {host, "c", 1, 4}}));
  EXPECT_EQ(pick(), "a");  // equal in both: index order
  // "gone" leads with 9 but has no keyring item, so the search moves on to c, whose 6 beats a's 5.
  ASSERT_TRUE(save_credential_index(data_, {{host, "gone", 9, 9}, {host, "c", 1, 6}, {host, "a", 2, 5}}));
  EXPECT_EQ(pick(), "c");  // an account without a keyring item is passed over
}

TEST_F(KeyringStore, ForeignPayloadsAreErrorsThatHideThePayload) {
  std::string host = unique_host();
  // The test writes the item through the keyring entry, past store(), so the pair is noted by
  // hand.
  written_.emplace_back(host, "u");
  auto entry = keyring_entry(host + "|u", host);
  ASSERT_TRUE(entry);

  // A bare number parses as JSON but is no record. Column 5 is its last digit, and the message
  // masks the digits.
  ASSERT_TRUE(entry->write("98765"));
  auto number = read_stored_credential(host, "u");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), fmt::format("corrupt credential payload for host {}: invalid type: integer `***`, expected "
                                        "struct StoredCredential at line 1 column 5",
                                        host));

  // A well-formed record for "U" under the account of "u": the names inside the payload are
  // compared with the requested pair by exact bytes.
  ASSERT_TRUE(entry->write(encode_stored_credential({host, "U", "s", 1})));
  auto other = read_stored_credential(host, "u");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), fmt::format("credential payload for host {} does not match the requested account", host));

  // 0xFF occurs nowhere in UTF-8, so this is refused as a failed read, before any JSON is parsed.
  ASSERT_TRUE(entry->write("\xff\xfe"));
  auto bytes = read_stored_credential(host, "u");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), fmt::format("keyring read failed for host {}: the stored secret is not valid UTF-8", host));
}

TEST_F(KeyringStore, AReadFailureStopsTheSearchForAnAccount) {
  std::string host = unique_host();
  store(host, "good", "s");
  written_.emplace_back(host, "broken");
  ASSERT_TRUE(keyring_entry(host + "|broken", host)->write("\"x\""));
  // "broken" is tried first, with 9 against 1. Its payload is a JSON string instead of a record,
  // and that error is returned; only a missing item lets the search go on to "good".
  ASSERT_TRUE(save_credential_index(data_, {{host, "broken", 1, 9}, {host, "good", 1, 1}}));
  auto found = find_credential_by_host(host);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("corrupt credential payload for host")) << found.error();
}

TEST_F(KeyringStore, DeleteTellsWhetherAnItemExistedAndCleansTheIndex) {
  std::string host = unique_host();
  store(host, "u", "s");
  auto first = delete_credential(host, "u");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->existed);
  EXPECT_TRUE(index().empty());
  EXPECT_FALSE(*read_stored_credential(host, "u"));

  // Puts back an entry whose item is already deleted, next to one for another host that has to
  // survive.
  ASSERT_TRUE(save_credential_index(data_, {{host, "u", 1, 1}, {"x.org", "v", 1, 1}}));
  auto second = delete_credential(host, "u");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->existed);
  ASSERT_EQ(index().size(), 1u);  // the stale entry went anyway
}

TEST_F(KeyringStore, IndexTroubleNeverFailsTheKeyringChange) {
  std::string host = unique_host();
  // store() cannot be used here because it fails on an index warning, which is what this test
  // expects.
  written_.emplace_back(host, "u");
  // An object where a list belongs: the store cannot add to it, so it writes the keyring item,
  // leaves the file alone and returns a warning.
  write_text(credential_index_path(data_), "{}");
  auto corrupt = store_credential(host, "u", "s");
  ASSERT_TRUE(corrupt) << corrupt.error();
  ASSERT_TRUE(corrupt->index_warning);
  EXPECT_EQ(corrupt->index_warning->event, "credential index read failed");
  EXPECT_EQ(read_text(credential_index_path(data_)), "{}");  // left as it was
  EXPECT_TRUE(*read_stored_credential(host, "u"));

  set_configured_data_dir(std::nullopt);
  // Without a data folder there is no index to update; the new secret still replaces the old one
  // in the keyring.
  auto unset = store_credential(host, "u", "s2");
  ASSERT_TRUE(unset);
  ASSERT_TRUE(unset->index_warning);
  EXPECT_EQ(unset->index_warning->event,
            "app dir not configured; credential index not updated (keyring is authoritative)");
  EXPECT_EQ((*read_stored_credential(host, "u"))->secret, "s2");
}

}  // namespace
}  // namespace ostrel::credentials
