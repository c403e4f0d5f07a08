/*
 * Drives run_credential_request against a real folder, with a ScriptedAnswerer playing the program
 * that replies. A call writes a req-*.json file, the scripted callback turns what it saw into the
 * text of an answer, and the test then compares the tool result and the recorded requests with
 * exact texts. Failure counts are kept per host and username for the whole process, so tests that
 * share an account would disturb each other. The last tests call the waiting loop, the folder
 * lookup and the id generator directly, without a request.
 */
#include "core/crypto.h"
#include "cred_mcp/answerer.h"
#include "credentials/credentials.h"
#include "mcp_tools.h"
#include "request_tool.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

namespace ostrel::cred_mcp {
namespace {

using test::answer_text;
using test::ScriptedAnswerer;
using test::SeenRequest;
using test::StderrCapture;
using test::test_root;
using test::write_text;

// The failure map lives as long as the process: every test uses hosts of its own.
std::string fresh_host(const std::string& label = "r") { return label + core::uuid_v4().substr(0, 8) + ".example.org"; }

// The compact text inside a tool result, and whether it is an error.
std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }
bool is_error(const Json& result) { return result.value("isError", false); }
std::string error_of(const Json& result) { return core::parse_json(text_of(result)).value().value("error", ""); }

// gtest builds a new fixture object for each test, so host_ differs every time and counts start at
// zero. dir_ is only a path here: the call under test creates it, which is what lets a test check
// that it was not created. Two tests point dir_ elsewhere, and they do so before anything uses it.
class CredentialRequest : public ::testing::Test {
 protected:
  fs::path dir_ = test_root() / "cred-requests";
  std::string host_ = fresh_host();

  Json call(Json args) { return run_credential_request(dir_, args); }
  // update() overwrites keys that are already there, so args({{"timeout_ms", 300}}) replaces the
  // 5000 and keeps the host. The 5000 ms default bounds a call whose answer does not come.
  Json args(Json extra = Json::object()) {
    Json a{{"host", host_}, {"timeout_ms", 5000}};
    a.update(extra);
    return a;
  }
  static std::string id_of(const SeenRequest& r) { return r.value.value("id", ""); }
};

// The first row breaks two rules at once, a secret and no host, and the secret message must win. A
// null secret is refused too, so the key's presence decides and not its value.
TEST_F(CredentialRequest, ArgumentErrorsInTheirOrder) {
  struct Case {
    Json args;
    std::string error;
  };
  // Numbers fail in three ways: "100" is no number at all, 1.5 and -1 are numbers but not
  // non-negative integers, and 4294967296 is 2^32, one more than 32 unsigned bits can hold. An
  // empty kind is an error, whereas a null kind falls back to site in a later test.
  const Case cases[] = {
      {{{"secret", nullptr}},
       "credential_request does not take a secret; the secret only travels through the answer file"},
      {Json::object(), "missing required argument: host"},
      {{{"host", "a_b"}}, "invalid host 'a_b': only A-Z a-z 0-9 . - are allowed"},
      {{{"host", "a.org"}, {"username", 3}}, "argument 'username' must be a string"},
      {{{"host", "a.org"}, {"kind", 2}}, "argument 'kind' must be a string"},
      {{{"host", "a.org"}, {"kind", ""}}, "argument 'kind' must be one of: site, mail, otp"},
      {{{"host", "a.org"}, {"kind", "sms"}}, "argument 'kind' must be one of: site, mail, otp"},
      {{{"host", "a.org"}, {"reason", 5}}, "argument 'reason' must be a string"},
      {{{"host", "a.org"}, {"timeout_ms", 1.5}}, "argument 'timeout_ms' must be a non-negative integer"},
      {{{"host", "a.org"}, {"timeout_ms", -1}}, "argument 'timeout_ms' must be a non-negative integer"},
      {{{"host", "a.org"}, {"timeout_ms", "100"}}, "argument 'timeout_ms' must be a number"},
      {{{"host", "a.org"}, {"task_id", true}}, "argument 'task_id' must be a string"},
      {{{"host", "a.org"}, {"step", 4294967296ULL}}, "argument 'step' is out of range"},
      {{{"host", "a.org"}, {"step", -1}}, "argument 'step' must be a non-negative integer"},
      {{{"host", "a.org"}, {"step", "1"}}, "argument 'step' must be a number"},
      {{{"host", "a.org"}, {"tool", Json::array()}}, "argument 'tool' must be a string"},
  };
  for (const auto& c : cases) {
    Json result = call(c.args);
    EXPECT_TRUE(is_error(result)) << c.args.dump();
    EXPECT_EQ(text_of(result), core::to_compact(Json{{"error", c.error}})) << c.args.dump();
  }
  // The folder is still absent, so arguments are checked before anything is created on disk.
  EXPECT_FALSE(fs::exists(dir_));  // nothing was asked
}

// The answer leaves out the username and the remember flag, which come back as null and false. The
// result's keys are in alphabetical order, while the request file keeps its own order, starting
// with id and host.
TEST_F(CredentialRequest, WritesTheRequestAndHandsBackTheAnswer) {
  ScriptedAnswerer desktop(dir_, [&](const SeenRequest& r) {
    return answer_text(id_of(r), "ok", r.value.value("host", ""), std::nullopt, "s3cret", std::nullopt);
  });
  Json result = call(args());
  ASSERT_FALSE(is_error(result)) << text_of(result);
  EXPECT_EQ(text_of(result),
            fmt::format("{{\"answered_at_ms\":1734567890123,\"host\":\"{}\",\"remember\":false,\"secret\":\"s3cret\","
                        "\"secret_is_plaintext\":true,\"status\":\"ok\",\"username\":null,\"warning\":\"secret "
                        "是明文：只在这一次调用里用，别写进文件、日志、提交记录或复述到对话里；用完即弃。\"}}",
                        host_));
  auto seen = desktop.requests();
  ASSERT_EQ(seen.size(), 1u);
  const SeenRequest& r = seen[0];
  EXPECT_TRUE(std::regex_match(r.file_name, std::regex("req-[0-9a-f]{32}\\.json"))) << r.file_name;
  EXPECT_EQ(r.file_name, "req-" + id_of(r) + ".json");
  // Two escapings meet here: fmt turns each doubled brace into a single one, and the backslash
  // then makes the outer braces literal for the regex. The dots of the host are escaped so that
  // they match nothing but dots. As regex_match needs the whole text to fit, this also shows that
  // arguments that were not given leave no key behind.
  EXPECT_TRUE(std::regex_match(
      r.text, std::regex(fmt::format(
                  R"(\{{"id":"[0-9a-f]{{32}}","host":"{}","kind":"site","created_at_ms":[0-9]+,"timeout_ms":5000\}})",
                  std::regex_replace(host_, std::regex("\\."), "\\.")))))
      << r.text;
  // The modes were recorded while the answerer had the file before it; after the call there is no
  // file left to look at.
  EXPECT_EQ(r.file_mode, 0600u);
  EXPECT_EQ(r.folder_mode, 0700u);
  // Both files are gone once the call returns.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Every request is answered with "timeout", so the three calls end early and only what was written
// to the request files matters.
TEST_F(CredentialRequest, CleansTheOptionalArgumentsItPasses) {
  ScriptedAnswerer desktop(dir_, [&](const SeenRequest& r) { return answer_text(id_of(r), "timeout", host_); });
  std::string long_reason = std::string(600, 'x');
  // The kind is trimmed, lowercased and mapped from totp to otp; 600 characters of reason are cut
  // to 512; the control character in task_id is dropped, giving "t-1". Step 0 must be passed on as
  // a value and not be taken for a missing one.
  call(args({{"kind", "  TOTP "}, {"reason", long_reason}, {"step", 0}, {"task_id", "t\x01-1"}, {"username", "bob"}}));
  // A reason made only of line breaks cleans down to nothing, so its key is left out. A timeout of
  // 0 means the default of 120000 ms, not an immediate end, and 70 characters of tool are cut to
  // 64.
  call(args({{"kind", nullptr}, {"reason", "\n\r\n"}, {"timeout_ms", 0}, {"tool", std::string(70, 'z')}}));
  // mail_authcode is accepted as another name for mail, and 5000000 ms is lowered to the ceiling
  // of 900000.
  call(args({{"kind", "mail_authcode"}, {"timeout_ms", 5000000}}));
  auto seen = desktop.requests();
  ASSERT_EQ(seen.size(), 3u);
  const Json& first = seen[0].value;
  EXPECT_EQ(first["kind"], "otp");
  EXPECT_EQ(first["reason"], std::string(512, 'x'));
  EXPECT_EQ(first["step"], 0);
  EXPECT_EQ(first["task_id"], "t-1");
  EXPECT_EQ(first["username"], "bob");
  const Json& second = seen[1].value;
  EXPECT_EQ(second["kind"], "site");
  EXPECT_FALSE(second.contains("reason"));
  EXPECT_FALSE(second.contains("step"));
  EXPECT_EQ(second["timeout_ms"], 120000);
  EXPECT_EQ(second["tool"], std::string(64, 'z'));
  EXPECT_EQ(seen[2].value["kind"], "mail");
  EXPECT_EQ(seen[2].value["timeout_ms"], 900000);
  // The text "kind":"otp", is 13 characters long (6 for the key, 1 colon, 5 for the value, 1
  // comma), so username must follow kind directly. This is checked on the raw text, as the parsed
  // value need not show the order in the file.
  EXPECT_EQ(seen[0].text.find("\"username\""), seen[0].text.find("\"kind\"") + 13);  // key order kept
}

// The count is kept per host and username pair. The first two cancels report themselves as
// cancelled, and the third turns into needs_human with failures at 3.
TEST_F(CredentialRequest, CancelsCountTowardsNeedsHuman) {
  ScriptedAnswerer desktop(dir_, [&](const SeenRequest& r) { return answer_text(id_of(r), "cancelled", host_); });
  Json first = call(args({{"username", "u"}}));
  EXPECT_TRUE(is_error(first));
  EXPECT_EQ(text_of(first),
            fmt::format("{{\"error\":\"credential request was cancelled by the user\",\"failures\":1,\"host\":"
                        "\"{}\",\"message\":\"用户取消了这次凭据输入；不要重试同一个请求，换条路走。\","
                        "\"status\":\"cancelled\",\"username\":\"u\"}}",
                        host_));
  call(args({{"username", "u"}}));
  Json third = call(args({{"username", "u"}}));
  EXPECT_EQ(text_of(third),
            fmt::format("{{\"error\":\"credential request needs a human\",\"failures\":3,\"host\":\"{}\",\"message\":"
                        "\"连续 3 次凭据失败，已停止自动重试；请让人手动处理这个站点。\",\"status\":\"needs_human\","
                        "\"username\":\"u\"}}",
                        host_));
  // The text equals the third one, failures included: a call that is turned down without asking
  // does not raise the count to 4.
  Json later = call(args({{"username", "u"}}));
  EXPECT_EQ(text_of(later), text_of(third));
  EXPECT_EQ(desktop.requests().size(), 3u);  // the fourth call asked nobody
  // Another account of the host is counted on its own.
  Json other = call(args());
  EXPECT_EQ(core::parse_json(text_of(other)).value()["failures"], 1);
}

// A report raises the count and returns at once, as a normal result and not as an error. It shares
// the count with cancelled requests, so the limit of 3 in a row covers both.
TEST_F(CredentialRequest, FailureReportsNeverAskAndAnOkAnswerClearsThem) {
  ScriptedAnswerer desktop(
      dir_, [&](const SeenRequest& r) { return answer_text(id_of(r), "ok", host_, "other-user", "pw", true); });
  Json a = call(args({{"username", "u"}, {"report_failure", true}}));
  EXPECT_FALSE(is_error(a));
  EXPECT_EQ(text_of(a),
            fmt::format("{{\"failures\":1,\"host\":\"{}\",\"message\":\"已记一次失败（第 1 次）；同一账号连续 3 "
                        "次后不再弹窗。\",\"status\":\"failure_recorded\",\"username\":\"u\"}}",
                        host_));
  call(args({{"username", "u"}, {"report_failure", true}}));
  EXPECT_TRUE(desktop.requests().empty());

  // "true" as a string is no report: this one asks, and its ok answer clears the count.
  Json ok = call(args({{"username", "u"}, {"report_failure", "true"}}));
  Json answer = core::parse_json(text_of(ok)).value();
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["username"], "other-user");  // the answer's own account is shown
  EXPECT_EQ(answer["remember"], true);
  // The count stood at 2 before the ok answer, so without the reset this would be 3. The reset
  // applies to "u", the account asked for, although the answer named other-user.
  Json again = call(args({{"username", "u"}, {"report_failure", true}}));
  EXPECT_EQ(core::parse_json(text_of(again)).value()["failures"], 1);
}

// Each row breaks one thing in an answer that is otherwise ok: the id, the host, a missing secret
// or an empty one, and the last two have messages of their own.
TEST_F(CredentialRequest, RejectedAnswersCountNothing) {
  struct Case {
    std::function<std::string(const std::string& id)> answer;
    std::string error;
  };
  std::string upper = host_;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char where
  // char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {[&](const std::string&) { return answer_text(std::string(32, '0'), "ok", host_, std::nullopt, "pw"); },
       "credential answer carries a mismatched id"},
      {[&](const std::string& id) { return answer_text(id, "ok", host_ + "x", std::nullopt, "pw"); },
       "credential answer carries a mismatched host"},
      {[&](const std::string& id) { return answer_text(id, "ok", host_); }, "credential answer carries no secret"},
      {[&](const std::string& id) { return answer_text(id, "ok", host_, std::nullopt, ""); },
       "credential answer carries an empty secret"},
  };
  // All four rounds use the same host without a username. Had the rejections counted, the third
  // would be expected to come back as needs_human, as the third cancel does, and not with its own
  // error. The answerer is local to a round, so it is gone before the next one starts with another
  // callback.
  for (const auto& c : cases) {
    ScriptedAnswerer desktop(dir_, [&](const SeenRequest& r) {
      // A rejected answer is still read and deleted: put it under the request's own name.
      std::string text = c.answer(id_of(r));
      return text;
    });
    Json result = call(args());
    EXPECT_EQ(error_of(result), c.error);
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  // A host that differs only in letter case passes; the result shows the answer's case.
  ScriptedAnswerer desktop(
      dir_, [&](const SeenRequest& r) { return answer_text(id_of(r), "ok", upper, std::nullopt, "pw"); });
  Json ok = call(args());
  EXPECT_EQ(core::parse_json(text_of(ok)).value()["host"], upper);
  // Nothing above was counted: one cancel now is the first failure.
}

// No answerer runs here. The result carries the timeout in use but no failures key, unlike that of
// a cancelled request.
TEST_F(CredentialRequest, TimesOutWithoutAnAnswer) {
  auto start = std::chrono::steady_clock::now();
  Json result = call(args({{"timeout_ms", 300}}));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(is_error(result));
  EXPECT_EQ(text_of(result),
            fmt::format("{{\"error\":\"credential request timed out\",\"host\":\"{}\",\"message\":"
                        "\"等待用户应答超时；要么桌面端没在运行，要么用户没理。\",\"status\":\"timeout\","
                        "\"timeout_ms\":300,\"username\":null}}",
                        host_));
  // Only the lower bound is checked, since polling and a busy machine can stretch the wait.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::is_empty(dir_));  // the request file is removed
}

// The file is valid JSON, but its status is "OK" in capitals where "ok" is expected, and that
// alone makes it malformed. The error gives the name of the file and nothing of its content, so
// "leaked" does not reach the caller.
TEST_F(CredentialRequest, AnAnswerThatStaysMalformedIsDeletedOnTheThirdRead) {
  ScriptedAnswerer desktop(dir_, [&](const SeenRequest& r) {
    return fmt::format(R"({{"id":"{}","status":"OK","host":"{}","secret":"leaked","answered_at_ms":1}})", id_of(r),
                       host_);
  });
  Json result = call(args());
  auto seen = desktop.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(error_of(result),
            fmt::format("bad credential answer: answer file res-{}.json is malformed", id_of(seen[0])));
  // Neither kept nor set aside: it may hold a secret in the clear.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Three files are planted. req-x.json parses and has a secret key, and even a null value is enough
// to have it removed. req-y.json does not parse because of the trailing text, so it stays, and
// notes.json lacks the req- prefix.
TEST_F(CredentialRequest, SetsAsideRequestFilesThatCarryASecret) {
  fs::create_directories(dir_);
  write_text(dir_ / "req-x.json", R"({"id":"x","secret":null})");
  write_text(dir_ / "req-y.json", R"({"id":"y","secret":"a"} trailing)");
  write_text(dir_ / "notes.json", R"({"secret":"a"})");
  ScriptedAnswerer desktop(dir_, [&](const SeenRequest& r) -> std::optional<std::string> {
    // A real request name has 41 characters: 4 for "req-", 32 for the id and 5 for ".json".
    // Returning nullopt leaves the planted files unanswered.
    if (!r.file_name.starts_with("req-") || r.file_name.size() != 41) return std::nullopt;
    return answer_text(id_of(r), "timeout", host_);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it pass over the planted files first
  StderrCapture err;
  call(args());
  // The comparison is exact, so count=1 also shows that req-y.json was not counted and that
  // nothing else was logged.
  EXPECT_EQ(err.text(), fmt::format("cred_mcp: quarantined bad request files host={} detail=count=1\n", host_));
  EXPECT_FALSE(fs::exists(dir_ / "req-x.json.bad"));  // removed, never kept with a secret in it
  EXPECT_FALSE(fs::exists(dir_ / "req-x.json"));
  EXPECT_TRUE(fs::exists(dir_ / "req-y.json"));
  EXPECT_TRUE(fs::exists(dir_ / "notes.json"));
}

// A plain file stands where a parent folder is needed, so creating the folder fails whatever
// rights the test runs with. The end of the message is the system's own text, which is why only
// its beginning is compared.
TEST_F(CredentialRequest, AFolderThatCannotBeMadeIsReportedAndLogged) {
  write_text(test_root() / "blocked", "a file");
  dir_ = test_root() / "blocked/cred-requests";
  StderrCapture err;
  Json result = call(args());
  std::string log = err.text();
  EXPECT_TRUE(
      error_of(result).starts_with(fmt::format("cannot write credential request: cannot create {}: ", dir_.string())))
      << error_of(result);
  EXPECT_TRUE(
      log.starts_with(fmt::format("cred_mcp: credential request write failed host={} detail=cannot create ", host_)))
      << log;
}

// The mask keeps the nine permission bits and drops set-id and sticky bits, which would spoil a
// comparison with 0700.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }

// Every folder the program makes on the way to the index or to the exchange files is
// owner-only; folders that were already there keep their mode.
TEST_F(CredentialRequest, TheFoldersItMakesAreOwnerOnly) {
  fs::path existing = test_root() / "shared";
  fs::create_directories(existing);
  // Set explicitly, because the mode given by create_directories depends on the umask. The 0755
  // differs from 0700, so the last check would notice a change to this folder.
  fs::permissions(existing, static_cast<fs::perms>(0755));

  fs::path data = existing / "fresh/data";
  // Saving an empty index is enough to create the file and the folders above it.
  ASSERT_TRUE(credentials::save_credential_index(data, {}));
  EXPECT_EQ(mode_of(existing / "fresh"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "credentials"), 0700u);
  EXPECT_EQ(mode_of(credentials::credential_index_path(data)), 0600u);

  // Three levels are missing below the existing folder. The path must be set before the answerer
  // is built, as that takes dir_ in its constructor.
  dir_ = existing / "config/data/cred-requests";
  ScriptedAnswerer desktop(dir_, [&](const SeenRequest& r) {
    return answer_text(id_of(r), "cancelled", r.value.value("host", ""), std::nullopt, std::nullopt, std::nullopt);
  });
  Json result = call(args());
  EXPECT_NE(text_of(result).find("cancelled"), std::string::npos) << text_of(result);
  EXPECT_EQ(mode_of(existing / "config"), 0700u);
  EXPECT_EQ(mode_of(existing / "config/data"), 0700u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(existing), 0755u);
}

// The first wait finds nothing and has 1 ms, so it must end well within a second and not sit out a
// long polling pause.
TEST(WaitForAnswer, ReadsAtOnceAndTestsTheDeadlineAfterEachRead) {
  fs::path dir = test_root() / "w";
  fs::create_directories(dir);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<TimedOut>(wait_for_answer(dir, "abc", 1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

  write_text(dir / "res-abc.json", R"({"id":"abc","status":"cancelled","host":"h","answered_at_ms":4})");
  // With a timeout of 0 the deadline has passed at once, yet the answer is returned, because the
  // read comes before the deadline test. The host "h" goes unquestioned here: the function is
  // given only an id to look for.
  auto got = wait_for_answer(dir, "abc", 0);
  ASSERT_TRUE(std::holds_alternative<credentials::CredResponseFile>(got));
  EXPECT_EQ(std::get<credentials::CredResponseFile>(got).answered_at_ms, 4u);
  EXPECT_FALSE(fs::exists(dir / "res-abc.json"));
}

TEST(RequestFolder, FollowsOptionThenEnvironmentThenConfigFolder) {
  struct Case {
    Args args;
    std::vector<std::pair<const char*, const char*>> env;  // nullptr value: unset
    std::string expected;
  };
  // A variable that is empty or holds only blanks counts as unset, so the next source is tried.
  // The bytes E3 80 80 are the UTF-8 form of the ideographic space, which is trimmed like an
  // ordinary one. HOME differs: set but empty it gives a relative path without "./", and only when
  // it is unset does USERPROFILE apply, then ".".
  const Case cases[] = {
      {{"--requests-dir", "x"}, {{"OSTRELAI_CRED_REQUESTS_DIR", "/env"}}, "x"},
      {{"--requests-dir=/o"}, {}, "/o"},
      {{}, {{"OSTRELAI_CRED_REQUESTS_DIR", "/env"}}, "/env"},
      {{},
       {{"OSTRELAI_CRED_REQUESTS_DIR", ""}, {"OSTRELAI_CONFIG_DIR", " /cfg\xE3\x80\x80"}},
       "/cfg/data/cred-requests"},
      {{}, {{"OSTRELAI_CONFIG_DIR", "  "}, {"HOME", "/h"}}, "/h/.ostrelai/config/data/cred-requests"},
      {{}, {{"HOME", ""}}, ".ostrelai/config/data/cred-requests"},
      {{}, {{"HOME", nullptr}, {"USERPROFILE", "/p"}}, "/p/.ostrelai/config/data/cred-requests"},
      {{}, {{"HOME", nullptr}, {"USERPROFILE", nullptr}}, "./.ostrelai/config/data/cred-requests"},
  };
  // Copied into a string because setenv may invalidate the pointer from getenv. HOME has to be set
  // when the test starts, as a string cannot be built from null.
  std::string home = std::getenv("HOME");
  for (const auto& c : cases) {
    // Each case starts from the same environment; otherwise a variable set by one row would decide
    // the next.
    for (const char* name : {"OSTRELAI_CRED_REQUESTS_DIR", "OSTRELAI_CONFIG_DIR", "USERPROFILE"}) ::unsetenv(name);
    ::setenv("HOME", home.c_str(), 1);
    for (const auto& [name, value] : c.env) {
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
    EXPECT_EQ(resolve_requests_dir(c.args).string(), c.expected);
  }
  ::setenv("HOME", home.c_str(), 1);
}

// The 32 digits are what the request's file name, and the count of 41 characters above, rest on.
TEST(RequestId, IsThirtyTwoLowerHexDigitsAndFresh) {
  std::string a = new_request_id(), b = new_request_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ostrel::cred_mcp
