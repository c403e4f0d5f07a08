// The built server against the real keyring of the test run's private session.
#include "core/json.h"
#include "core/text.h"
#include "cred_mcp/answerer.h"
#include "cred_mcp/child.h"
#include "credentials/credentials.h"
#include "credentials/keyring.h"
#include "credentials/test_keyring.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
namespace cred = ostrel::credentials;
using core::Json;

// Leaves out the "jsonrpc" field, which the server does without. Compact JSON holds no raw line
// feed, so the one added here ends the message.
std::string call(int id, const std::string& name, const Json& arguments) {
  return core::to_compact(
             Json{{"id", id}, {"method", "tools/call"}, {"params", Json{{"name", name}, {"arguments", arguments}}}}) +
         "\n";
}

// The answer object inside one tool-result line.
Json answer_of(const std::string& line) {
  // The tool's answer is JSON text inside a JSON string, so it takes two parses to get from the
  // line to an object such as {"ok":true}. A line that does not parse comes back as a string and
  // shows up in the failed comparison.
  auto message = core::parse_json(line);
  if (!message) return Json("unparsable: " + line);
  return core::parse_json((*message)["result"]["content"][0]["text"].get<std::string>()).value_or(Json());
}

// Each test runs the built program as a process of its own and may also call the credentials code
// directly. Keyring items outlive both, so a unique host keeps the tests apart and written_ lists
// the accounts to remove.
class KeyringServer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_KEYRING();
    // The same folder that argv() gives the server, so that calls made here and in the server work
    // on one index.
    cred::set_configured_data_dir(data_);
  }
  void TearDown() override {
    // Runs after a failed assertion too. The result is ignored, because the test may have deleted
    // the account itself or never stored it. The data folder is reset only afterwards, so the
    // deletion still works with the test's own.
    for (const auto& [host, user] : written_) (void)cred::delete_credential(host, user);
    cred::set_configured_data_dir(std::nullopt);
  }
  std::vector<std::string> argv() {
    return {cred_mcp_binary(), "--data-dir", data_.string(), "--requests-dir", requests_.string()};
  }
  std::vector<std::string> lines(const std::string& input) {
    // Each call starts a fresh server and closes its input after the last request. What a later
    // call finds has therefore come from the keyring or the index, not from the server's memory.
    RunResult r = run_program(argv(), input);
    EXPECT_EQ(r.status, 0);
    last_err_ += r.err;
    std::vector<std::string> out;
    for (auto l : core::split_lines(r.out)) out.emplace_back(l);
    return out;
  }
  std::string secret_tool_search(const std::string& host, const std::string& user) {
    // secret-tool prints the label and secret on standard output, the attributes on standard error.
    RunResult r = run_program(
        {"secret-tool", "search", "--all", "service", "ostrelai.credentials", "username", host + "|" + user}, "");
    return r.out + r.err;
  }

  fs::path data_ = test_root() / "data";
  fs::path requests_ = test_root() / "requests";
  std::string host_ = unique_host();
  // Filled before an account is stored, so a test that stops halfway still cleans up.
  std::vector<std::pair<std::string, std::string>> written_;
  std::string last_err_;
};

TEST_F(KeyringServer, AStandardClientSetsAndASecondServerReads) {
  written_.emplace_back(host_, "alice");
  // A quote, a space and bytes outside ASCII: the secret has to survive JSON escaping in the
  // request, in the stored record and in the answer.
  const std::string secret = "p\"w \xE5\xAF\x86-7";
  ChildProcess server(argv());
  server.write(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"client","version":"1"}}})"
      "\n");
  ASSERT_TRUE(server.read_line());
  // A notification has no id and gets no answer. If one came, the next read would take it, and the
  // comparison for id 2 would meet the answer to tools/list instead.
  server.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n");
  server.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
               "\n");
  ASSERT_TRUE(server.read_line());
  server.write(call(2, "credential_set", {{"host", host_}, {"username", "alice"}, {"secret", secret}}));
  EXPECT_EQ(server.read_line(),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"ok\":true}","type":"text"}]}})");
  EXPECT_EQ(server.finish(), 0);
  // finish() has read standard error to its end, so this covers all that the server logged.
  EXPECT_EQ(server.err().find(secret), std::string::npos);

  // Without a username the server has to find alice from the host alone.
  auto got = lines(call(1, "credential_get", {{"host", host_}}) +
                   call(2, "credential_has", {{"host", host_}, {"username", "bob"}}));
  ASSERT_EQ(got.size(), 2u);
  Json found = answer_of(got[0]);
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["secret"], secret);
  EXPECT_EQ(found["username"], "alice");
  EXPECT_EQ(answer_of(got[1]), (Json{{"found", false}}));

  // Looks at the item as another program sees it: the account key is host|user, and the payload is
  // a JSON record that starts with host and username.
  std::string item = secret_tool_search(host_, "alice");
  EXPECT_NE(item.find(fmt::format("label = ostrelai.credentials: {}|alice", host_)), std::string::npos) << item;
  EXPECT_NE(item.find(fmt::format("attribute.username = {}|alice", host_)), std::string::npos) << item;
  EXPECT_NE(item.find(fmt::format(R"(secret = {{"host":"{}","username":"alice","secret":)", host_)), std::string::npos)
      << item;
}

TEST_F(KeyringServer, DeleteRemovesItemAndIndexEntry) {
  written_.emplace_back(host_, "u");
  // One process answers all five in order, so out[n] belongs to id n + 1. The second delete finds
  // nothing and says so without an error.
  auto out = lines(
      call(1, "credential_set", {{"host", host_}, {"username", "u"}, {"secret", "s"}}) +
      call(2, "credential_list", Json::object()) + call(3, "credential_delete", {{"host", host_}, {"username", "u"}}) +
      call(4, "credential_delete", {{"host", host_}, {"username", "u"}}) + call(5, "credential_list", Json::object()));
  ASSERT_EQ(out.size(), 5u);
  Json listed = answer_of(out[1])["entries"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["host"], host_);
  EXPECT_TRUE(listed[0].contains("last_used_ms"));
  EXPECT_FALSE(listed[0].contains("secret"));
  EXPECT_EQ(answer_of(out[2]), (Json{{"deleted", true}}));
  EXPECT_EQ(answer_of(out[3]), (Json{{"deleted", false}}));
  EXPECT_EQ(answer_of(out[4]), (Json{{"entries", Json::array()}}));
  EXPECT_EQ(secret_tool_search(host_, "u"), "");
  EXPECT_EQ(test::read_text(cred::credential_index_path(data_)), "[]");
}

TEST_F(KeyringServer, GetPicksTheMostRecentlyUsedAccountAndTouchesIt) {
  written_ = {{host_, "old"}, {host_, "new"}};
  ASSERT_TRUE(cred::store_credential(host_, "old", "s-old"));
  ASSERT_TRUE(cred::store_credential(host_, "new", "s-new"));
  // Replaces the index that storing left behind with known times: old was used at 20 and new at
  // 10. The first read must pick old, although it is listed second.
  ASSERT_TRUE(cred::save_credential_index(data_, {{host_, "new", 1, 10}, {host_, "old", 1, 20}}));
  auto out = lines(call(1, "credential_get", {{"host", host_}}) +
                   call(2, "credential_get", {{"host", host_}, {"username", "new"}}) +
                   call(3, "credential_get", {{"host", host_}}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(answer_of(out[0])["username"], "old");
  EXPECT_EQ(answer_of(out[1])["username"], "new");
  EXPECT_EQ(answer_of(out[2])["username"], "new");  // the named read made it the most recent
  auto index = cred::load_credential_index(data_).value();
  // 20 was the highest time put in, so a larger one shows that a read has written a new time.
  EXPECT_GT(index[0].last_used_ms, 20u);
}

TEST_F(KeyringServer, LookupModePrintsTheCredential) {
  written_.emplace_back(host_, "alice");
  ASSERT_TRUE(cred::store_credential(host_, "alice", "pw-cli"));
  std::vector<std::string> base = {cred_mcp_binary(), "--data-dir", data_.string(), "--get"};
  auto args = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // The spaces around the host are trimmed, and the answer carries the trimmed name.
  RunResult found = run_program(args({"--host", " " + host_ + " "}), "");
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, fmt::format(R"({{"host":"{}","ok":true,"secret":"pw-cli","username":"alice"}})", host_) + "\n");
  EXPECT_EQ(found.err, "");
  RunResult named = run_program(args({"--host=" + host_, "--username=alice"}), "");
  EXPECT_EQ(named.status, 0);
  RunResult missing = run_program(args({"--host", host_, "--username", "bob"}), "");
  // 1 means that the lookup worked and found nothing. A lookup that fails exits with 2, as the
  // tests for corrupt items and a locked keyring show.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            fmt::format(R"({{"found":false,"host":"{}","ok":false,"secret":null,"username":"bob"}})", host_) + "\n");

  // A use that cannot be recorded changes neither the answer nor the status.
  test::write_text(cred::credential_index_path(data_), "not json");
  RunResult untouched = run_program(args({"--host", host_, "--username", "alice"}), "");
  EXPECT_EQ(untouched.status, 0);
  EXPECT_EQ(untouched.out, found.out);
  EXPECT_TRUE(untouched.err.starts_with(
      fmt::format("cred_mcp: credential touch failed host={} detail=credential index ", host_)))
      << untouched.err;
  EXPECT_EQ(untouched.err.find("pw-cli"), std::string::npos);
}

TEST_F(KeyringServer, ARequestAnsweredWithRememberLeavesTheSecretInTheKeyring) {
  written_.emplace_back(host_, "carol");
  // The desktop keeps a remembered secret through the shared store, then answers.
  ScriptedAnswerer desktop(requests_, [&](const SeenRequest& r) -> std::optional<std::string> {
    // Runs on the answerer's thread while the test waits in lines(). If storing fails, the request
    // stays unanswered and the check for status ok fails.
    if (!cred::store_credential(host_, "carol", "typed-by-user")) return std::nullopt;
    std::string upper = host_;
    // If the host starts with a letter, the answer now spells it differently, so the server has to
    // match hosts without regard to case. The cast is needed because toupper is undefined for
    // negative values.
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    return answer_text(r.value.value("id", ""), "ok", upper, "carol", "typed-by-user", true);
  });
  auto out = lines(call(1, "credential_request", {{"host", host_}, {"username", "carol"}, {"reason", "log in"}}) +
                   call(2, "credential_get", {{"host", host_}}));
  ASSERT_EQ(out.size(), 2u);
  Json ok = answer_of(out[0]);
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok["remember"], true);
  EXPECT_EQ(ok["secret"], "typed-by-user");
  EXPECT_EQ(answer_of(out[1])["secret"], "typed-by-user");
  EXPECT_EQ(last_err_.find("typed-by-user"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(requests_));
  ASSERT_EQ(desktop.requests().size(), 1u);
  EXPECT_EQ(desktop.requests()[0].text.find("secret"), std::string::npos);
}

// Items another program left in our service: the error says what is wrong with the
// item, never what it holds, in the tool result and in lookup mode's output and log line.
TEST_F(KeyringServer, ACorruptItemIsReportedWithoutItsBytes) {
  struct Case {
    std::string payload;
    std::string fault;  // what the error names instead
  };
  // The opening of a record, left unclosed so that the rows below can add a faulty field and close
  // it.
  const std::string record_head = fmt::format(R"({{"host":"{}","username":"u",)", host_);
  // Every payload carries the number 90817263, which no output may repeat. 9.0817263e7 is the same
  // number written with an exponent, so a message that printed the parsed value could give it away
  // as well.
  const Case cases[] = {
      {"90817263", "invalid type: integer `***`"},
      {" 90817263\n", "invalid type: integer `***`"},
      {"9.0817263e7", "invalid type: floating point `***`"},
      {"\"90817263\"", "invalid type: string ***"},
      {"[90817263]", "invalid type: integer `***`, expected a string"},  // read as the record's fields in order
      {"[[90817263]]", "invalid type: sequence, expected a string"},
      {"{\"secret\":\"90817263", "EOF while parsing"},
      {record_head + R"("secret":90817263,"saved_at_ms":1})", "invalid type: integer `***`, expected a string"},
      {record_head + R"("secret":["90817263"],"saved_at_ms":1})", "invalid type: sequence, expected a string"},
      {record_head + R"("secret":"x","saved_at_ms":-90817263})", "invalid value: integer `***`, expected u64"},
  };
  written_.emplace_back(host_, "u");
  // Opens the item itself, since store_credential takes only a secret and could not leave a
  // malformed record.
  auto entry = cred::keyring_entry(host_ + "|u", host_);
  ASSERT_TRUE(entry);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ASSERT_TRUE(entry->write(c.payload));
    // Emptied so that the check on the log speaks of this payload alone.
    last_err_.clear();
    auto out = lines(call(1, "credential_get", {{"host", host_}, {"username", "u"}}) +
                     call(2, "credential_has", {{"host", host_}, {"username", "u"}}));
    ASSERT_EQ(out.size(), 2u);
    // credential_has has to fail like credential_get; it may not answer found or not found for an
    // item it cannot read.
    for (const auto& line : out) {
      EXPECT_NE(line.find(R"("isError":true)"), std::string::npos) << line;
      EXPECT_NE(line.find("corrupt credential payload for host " + host_ + ": " + c.fault), std::string::npos) << line;
      EXPECT_EQ(line.find("90817263"), std::string::npos) << line;
    }
    EXPECT_EQ(last_err_.find("90817263"), std::string::npos) << last_err_;

    RunResult get =
        run_program({cred_mcp_binary(), "--data-dir", data_.string(), "--get", "--host", host_, "--username", "u"}, "");
    EXPECT_EQ(get.status, 2);
    EXPECT_NE(get.out.find(c.fault), std::string::npos) << get.out;
    EXPECT_NE(get.err.find("cred_mcp: cli get failed host=" + host_ + " detail=corrupt credential payload"),
              std::string::npos)
        << get.err;
    EXPECT_EQ(get.out.find("90817263"), std::string::npos) << get.out;
    EXPECT_EQ(get.err.find("90817263"), std::string::npos) << get.err;
  }
}

// A locked collection, in a session of its own so that the shared keyring stays open.
TEST_F(KeyringServer, ALockedKeyringIsAReadFailure) {
  fs::path home = test_root() / "locked-home";
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  // fmt puts the home folder for {0} and the server for {1}, and turns doubled braces into single
  // ones. The script unlocks a new keyring, stores a credential, locks the collection, then reads
  // it once by a tool call and once in lookup mode. The "|| echo" keeps set -e from ending the
  // script at the failed lookup and prints its status.
  std::string script = fmt::format(R"(
set -e
export HOME={0} XDG_DATA_HOME={0}/share XDG_RUNTIME_DIR={0}/runtime
printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
printf '%s\n' '{{"id":1,"method":"tools/call","params":{{"name":"credential_set","arguments":{{"host":"l.org","username":"u","secret":"locked-s3cret"}}}}}}' | {1} --data-dir {0}/data 2>/dev/null
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/aliases/default']" >/dev/null
printf '%s\n' '{{"id":2,"method":"tools/call","params":{{"name":"credential_get","arguments":{{"host":"l.org","username":"u"}}}}}}' | {1} --data-dir {0}/data
{1} --data-dir {0}/data --get --host l.org || echo "status=$?"
)",
                                   home.string(), cred_mcp_binary());
  RunResult r = run_program({"dbus-run-session", "--", "bash", "-c", script}, "");
  auto out = core::split_lines(r.out);
  // The answer to the set, the answer to the get, the lookup's output and its status. The keyring
  // daemon's and gdbus's output is thrown away, so that these positions hold.
  ASSERT_EQ(out.size(), 4u) << r.out << r.err;
  EXPECT_EQ(out[0], R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"ok\":true}","type":"text"}]}})");
  EXPECT_EQ(answer_of(std::string(out[1]))["error"],
            "keyring read failed for host l.org: Cannot get secret of a locked object");
  EXPECT_TRUE(out[2].starts_with(R"({"error":"keyring read failed for host l.org: )")) << out[2];
  EXPECT_EQ(out[3], "status=2");
  EXPECT_EQ(r.out.find("locked-s3cret"), std::string::npos);
  // The script drops standard error only for the server that stores, so the logs of both failed
  // reads are checked here.
  EXPECT_EQ(r.err.find("locked-s3cret"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::test
