/*
 * Checks the rules for credential records on strings alone, with no file and no keyring. It covers
 * which hosts and usernames are valid, how the keyring payload and the index are written and read
 * back, the order of index entries, and the masking of secrets and usernames. Texts are compared
 * byte for byte, error wording and column numbers included. Where an input breaks two rules at
 * once, the expected message also fixes which rule is checked first.
 */
#include "credentials/credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::credentials {
namespace {

struct Check {
  std::string input;
  std::string error;  // empty: valid
};

TEST(CredentialRules, HostRulesInTheirOrder) {
  // Two inputs fix the order of the checks: "\xC3\xA4 b" has a foreign letter and a space, and
  // ASCII comes first; ".." has an empty label and dots at both ends, and the label comes first.
  // Hyphens are allowed anywhere and case is free, and 253 bytes is the last valid length.
  const Check cases[] = {
      {"example.org", ""},
      {"Example.ORG", ""},
      {"123", ""},
      {"-a-.b-", ""},
      {std::string(253, 'a'), ""},
      {"", "invalid host: empty"},
      {std::string(254, 'a'), "invalid host: too long (254 bytes, max 253)"},
      {"ex\xC3\xA4mple.org", "invalid host: must be ASCII"},
      {"\xC3\xA4 b", "invalid host: must be ASCII"},
      {"a b", "invalid host: only A-Z a-z 0-9 . - are allowed"},
      {"a_b.org", "invalid host: only A-Z a-z 0-9 . - are allowed"},
      {"example.org:443", "invalid host: only A-Z a-z 0-9 . - are allowed"},
      {"a|b", "invalid host: only A-Z a-z 0-9 . - are allowed"},
      {"a..b", "invalid host: empty label (..)"},
      {"..", "invalid host: empty label (..)"},
      {".example.org", "invalid host: must not start or end with '.'"},
      {"example.org.", "invalid host: must not start or end with '.'"},
  };
  for (const auto& c : cases) {
    auto r = validate_host(c.input);
    // A success is turned into "", so one comparison serves valid and invalid inputs.
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.input;
  }
}

TEST(CredentialRules, UsernameRulesInTheirOrder) {
  std::string han256;
  // Each of these characters takes three bytes, so the name has 256 characters in 768 bytes: the
  // limit counts characters.
  for (int i = 0; i < 256; ++i) han256 += "\xE4\xB8\xAD";
  // Outer whitespace is trimmed first, the ideographic space included. A line break is also a
  // control character but gets its own message, so that check runs earlier. The literal with \x85
  // is split because the following b would be read as another hex digit.
  const Check cases[] = {
      {"alice", ""},
      {"  alice  ", ""},
      {han256, ""},
      {"", "invalid username: empty"},
      {"   ", "invalid username: empty"},
      {"\xE3\x80\x80", "invalid username: empty"},  // ideographic space
      {han256 + "\xE4\xB8\xAD", "invalid username: too long (257 chars, max 256)"},
      {"a\nb", "invalid username: must not contain line breaks"},
      {"a\rb", "invalid username: must not contain line breaks"},
      {"a\tb", "invalid username: must not contain control characters"},
      {"a\xC2\x85"
       "b",
       "invalid username: must not contain control characters"},
      {"a\x7f", "invalid username: must not contain control characters"},
      {"a|b", "invalid username: must not contain '|' (keyring account separator)"},
  };
  for (const auto& c : cases) {
    auto r = validate_username(c.input);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.input;
  }
}

TEST(StoredCredentialRecord, WritesCompactJsonInFieldOrder) {
  EXPECT_EQ(encode_stored_credential({"example.org", "alice", "p\"w", 1734567890123}),
            R"({"host":"example.org","username":"alice","secret":"p\"w","saved_at_ms":1734567890123})");
  EXPECT_EQ(
      encode_stored_credential({"h", "\xE5\xBC\xA0\xE4\xB8\x89", "a\\b\x01\n", 0}),
      "{\"host\":\"h\",\"username\":\"\xE5\xBC\xA0\xE4\xB8\x89\",\"secret\":\"a\\\\b\\u0001\\n\",\"saved_at_ms\":0}");
}

TEST(StoredCredentialRecord, ReadsObjectsAndTheArrayForm) {
  // Keys may come in any order, and unknown ones are skipped.
  auto c = parse_stored_credential(R"({"saved_at_ms":5,"extra":[1],"secret":"","username":"u","host":"h"})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->host, "h");
  EXPECT_EQ(c->secret, "");  // callers decide about empty secrets
  EXPECT_EQ(c->saved_at_ms, 5u);
  // The array form has no keys, so position decides: host, username, secret, saved_at_ms.
  auto a = parse_stored_credential(R"(["h","u","s",9])");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->secret, "s");
  EXPECT_EQ(a->saved_at_ms, 9u);
}

TEST(StoredCredentialRecord, CorruptPayloadNeverShowsThePayload) {
  struct Case {
    std::string payload;
    std::string message;
  };
  // Columns count from 1 and point at the last byte read: "hunter2" with its two quotes ends at 9,
  // and the leading space moves the end of the eight digits from 8 to 9. In the last case the
  // wrong value sits inside the record, and its digits are masked there too.
  const Case cases[] = {
      {"12345",
       "corrupt credential payload for host h.org: invalid type: integer `***`, expected struct StoredCredential at line 1 "
       "column 5"},
      {"\"hunter2\"",
       "corrupt credential payload for host h.org: invalid type: string ***, expected struct StoredCredential at line 1 "
       "column 9"},
      {R"({"host":"h.org"})",
       "corrupt credential payload for host h.org: missing field `username` at line 1 column 16"},
      // Values the reader would quote in another form than the payload's own bytes.
      {" 90817263\n",
       "corrupt credential payload for host h.org: invalid type: integer `***`, expected struct StoredCredential at line 1 "
       "column 9"},
      {"9.0817263e7",
       "corrupt credential payload for host h.org: invalid type: floating point `***`, expected struct StoredCredential at "
       "line 1 column 11"},
      {R"({"host":"h.org","username":"u","secret":90817263,"saved_at_ms":1})",
       "corrupt credential payload for host h.org: invalid type: integer `***`, expected a string at line 1 column 48"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_stored_credential(c.payload);
    ASSERT_FALSE(parsed);
    // The payload is passed along with the parse error, so its content can be kept out of the
    // message.
    EXPECT_EQ(corrupt_payload_error(c.payload, "h.org", parsed.error()), c.message);
  }
}

TEST(CredentialIndexFormat, WritesTheExactPrettyLayout) {
  EXPECT_EQ(encode_credential_index({}), "[]");
  // Two spaces per level, a quote in a username escaped, and no line break after the last bracket.
  EXPECT_EQ(encode_credential_index({{"a.org", "u\"1", 1, 2}, {"b.org", "v", 3, 4}}),
            "[\n"
            "  {\n"
            "    \"host\": \"a.org\",\n"
            "    \"username\": \"u\\\"1\",\n"
            "    \"saved_at_ms\": 1,\n"
            "    \"last_used_ms\": 2\n"
            "  },\n"
            "  {\n"
            "    \"host\": \"b.org\",\n"
            "    \"username\": \"v\",\n"
            "    \"saved_at_ms\": 3,\n"
            "    \"last_used_ms\": 4\n"
            "  }\n"
            "]");
}

TEST(CredentialIndexFormat, ReadsEntriesInFileOrderAndRefusesIncompleteOnes) {
  // The order b, a, b comes back unchanged: reading neither sorts nor merges entries, and the
  // extra "note" key is skipped.
  auto list = parse_credential_index(
      R"([{"host":"b","username":"u","saved_at_ms":1,"last_used_ms":2,"note":"x"},{"host":"a","username":"u","saved_at_ms":1,"last_used_ms":2},{"host":"b","username":"u","saved_at_ms":1,"last_used_ms":2}])");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);  // duplicates stay
  EXPECT_EQ((*list)[0].host, "b");
  EXPECT_EQ((*list)[1].host, "a");

  // Column 44 is the closing brace of the entry, where the field is found to be missing.
  auto missing = parse_credential_index(R"([{"host":"a","username":"u","saved_at_ms":1}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `last_used_ms` at line 1 column 44");
  auto object = parse_credential_index("{}");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().text(), "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(CredentialIndexFormat, SortsCaseInsensitivelyThenByBytes) {
  // Ignoring case, the three a.example hosts come before B.example, although 'B' is below 'a' by
  // bytes. Among those three, bytes decide: "A.example" goes first despite its username z, then b
  // comes before y.
  std::vector<CredentialEntry> entries = {
      {"B.example", "x", 0, 0}, {"a.example", "y", 0, 0}, {"A.example", "z", 0, 0}, {"a.example", "b", 0, 0}};
  sort_credential_entries(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.host + "|" + e.username);
  EXPECT_EQ(order, (std::vector<std::string>{"A.example|z", "a.example|b", "a.example|y", "B.example|x"}));
}

TEST(CredentialMasking, MasksEveryValueInTurn) {
  EXPECT_EQ(mask_secrets("a secret and secret", {"secret"}), "a *** and ***");
  // Matches do not overlap: "aaaa" holds "aa" twice, and each becomes three stars.
  EXPECT_EQ(mask_secrets("aaaa", {"aa"}), "******");
  // The values are replaced in the given order, so the whole payload has to come before the secret
  // inside it. With "pw" first, the payload would no longer match and would stay as {"s":"***"}.
  EXPECT_EQ(mask_secrets("payload {\"s\":\"pw\"} pw", {"{\"s\":\"pw\"}", "pw"}), "payload *** ***");
  EXPECT_EQ(mask_secrets("unchanged", {}), "unchanged");
  // An empty value is passed over; it would match at every position.
  EXPECT_EQ(mask_secrets("unchanged", {""}), "unchanged");
}

TEST(CredentialMasking, ShortensUsernamesForLogs) {
  // At most two characters are shown and never the whole name, so "a" shows none and "ab" only
  // one. Characters are counted, not bytes, as the last line shows.
  EXPECT_EQ(mask_username(""), "…");
  EXPECT_EQ(mask_username("a"), "…");
  EXPECT_EQ(mask_username("ab"), "a…");
  EXPECT_EQ(mask_username("alice"), "al…");
  EXPECT_EQ(mask_username("\xE5\xBC\xA0\xE4\xB8\x89\xE4\xB8\xB0"), "\xE5\xBC\xA0\xE4\xB8\x89…");
}

}  // namespace
}  // namespace ostrel::credentials
