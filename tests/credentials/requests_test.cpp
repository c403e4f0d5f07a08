// The desktop side of the credential requests: single watcher ticks on an injected
// clock over a real folder, the answer files byte for byte, and the user's answer.
#include "credentials/requests.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

namespace ostrel::credentials {
namespace {

namespace fs = std::filesystem;
using test::CapturedLog;
using test::read_text;
using test::test_root;
using test::write_text;

// The wall clock at the start: answers take their time from it too.
const std::uint64_t kT0 = now_ms();
// 32 lower-case hex digits, the form of id used in the names of the request and answer files.
const std::string kId1 = "0123456789abcdef0123456789abcdef";
const std::string kId2 = "fedcba9876543210fedcba9876543210";

struct Event {
  std::string name;
  core::OrderedJson payload;  // as the page receives it: keys in their order
};

// Drives the watcher without a thread or a sleep: each tick is one scan of dir_ at a time the test
// chooses. state_ carries pending prompts and given answers from one tick to the next, and events_
// collects what the page would have been told.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_cred_requests_dir(dir_));
    CapturedLog::instance().clear();
  }
  void tick(std::uint64_t now) {
    cred_request_tick(
        dir_, state_,
        [this](std::string name, core::OrderedJson p) {
          // False tells the watcher that nobody received the event, so the prompt stays
          // unannounced and is offered again at a later tick.
          if (!listening_) return false;
          events_.push_back({name, std::move(p)});
          return true;
        },
        now);
  }
  // extra is pasted in as raw JSON after the kind, so it has to begin with a comma, as in
  // ,"username":"alice".
  void request(const std::string& id, const std::string& host, const std::string& extra = "",
               std::uint64_t timeout_ms = 60'000) {
    write_text(dir_ / request_file_name(id),
               fmt::format(R"({{"id":"{}","host":"{}","kind":"site"{},"created_at_ms":5,"timeout_ms":{}}})", id, host,
                           extra, timeout_ms));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool logged(const std::string& message) {
    auto lines = CapturedLog::instance().take("ostrelai_lib::cred_requests");
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.message == message; });
  }

  fs::path dir_ = test_root() / "config" / "data" / "cred-requests";
  CredRequestState state_;
  std::vector<Event> events_;
  bool listening_ = true;  // false: no page listens, the emitter sends nothing
};

// The program was stopped after the answer was written and before the tool collected it:
// the next start finds both files and asks nothing again.
TEST_F(Watcher, ARequestWhoseAnswerIsOnDiskIsNotAskedAgain) {
  request(kId1, "a.example");
  // This answer has no host and no time, yet it counts: the presence of the file is enough to keep
  // the prompt from being raised.
  write_text(dir_ / response_file_name(kId1), fmt::format(R"({{"id":"{}","status":"ok"}})", kId1));
  tick(kT0);
  tick(kT0 + 500);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(fs::exists(dir_ / request_file_name(kId1))) << "the tool still collects it";
}

TEST_F(Watcher, ARequestFoundWhileNoPageListensIsAskedOnceAPageDoes) {
  listening_ = false;
  request(kId1, "a.example");
  tick(kT0);
  tick(kT0 + 500);
  EXPECT_TRUE(events_.empty());
  // A second file for the same prompt joins the first, still unannounced.
  request(kId2, "a.example");
  tick(kT0 + 1'000);
  listening_ = true;
  tick(kT0 + 1'500);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "cred:request");
  // The prompt carries the id of the file that was found first, though two files share it by now.
  EXPECT_EQ(events_[0].payload["id"], kId1);
  tick(kT0 + 2'000);
  EXPECT_EQ(events_.size(), 1u) << "told once";
  // The deadline still counts from the first scan, not from the announcement.
  tick(kT0 + 60'001);
  // The deadline is kT0 + 60'000, and this tick is 1 ms past it. Two ids share the prompt, and
  // closing it adds two events to the one that raised it.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[1].name, "cred:request:timeout");
}

TEST_F(Watcher, RefusedFilesAreMovedAsideWithTheirReason) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // a part of the logged error, or the log message
  };
  const std::string upper = "0123456789ABCDEF0123456789abcdef";
  // A secret key is refused even when its value is null, because its presence alone counts. The
  // last case is a valid request, but it names kId2 in a file named after kId1.
  const std::vector<Case> cases = {
      {"req-" + upper + ".json", "{}", "cred-requests: file quarantined"},
      {request_file_name(kId1),
       fmt::format(R"({{"id":"{}","host":"a.example","kind":"site","secret":null,"created_at_ms":1,"timeout_ms":0}})",
                   kId1),
       "carries a secret field; refused"},
      {request_file_name(kId1),
       fmt::format(R"({{"id":"{}","host":"a.example","kind":"totp","created_at_ms":1,"timeout_ms":0}})", kId1),
       "field type mismatch"},
      {request_file_name(kId1), "[1,2]", "is not a json object"},
      {request_file_name(kId1), "{\"id\":", "invalid json in"},
      {request_file_name(kId1),
       fmt::format(R"({{"id":"{}","host":"a..b","kind":"site","created_at_ms":1,"timeout_ms":0}})", kId1),
       "invalid host: empty label (..)"},
      {request_file_name(kId1),
       fmt::format(R"({{"id":"{}","host":"a.example","kind":"site","created_at_ms":1,"timeout_ms":0}})", kId2),
       "cred-requests: id mismatch with file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_text(dir_ / c.name, c.content);
    // Emptied for each case, so that a line found below was logged by this tick.
    CapturedLog::instance().clear();
    tick(kT0);
    EXPECT_TRUE(fs::exists(dir_ / (c.name + ".bad")));
    EXPECT_FALSE(fs::exists(dir_ / c.name));
    auto lines = CapturedLog::instance().take("ostrelai_lib::cred_requests");
    bool found = std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      // The expected text is either the whole log message or a part of its error field.
      auto error = l.fields.find("error");
      return l.message == c.error || (error != l.fields.end() && error->second.find(c.error) != std::string::npos);
    });
    EXPECT_TRUE(found) << c.error;
    EXPECT_TRUE(events_.empty());
    // Most cases use the same file name, so the moved file must be gone before the next one runs.
    fs::remove(dir_ / (c.name + ".bad"));
  }
  tick(kT0 + 1);
  EXPECT_TRUE(names().empty()) << ".bad files are neither scanned nor swept";
}

TEST_F(Watcher, TimeCountsFromTheFirstScanWithinItsBounds) {
  struct Case {
    std::uint64_t timeout_ms;
    std::uint64_t waits_ms;
  };
  // A timeout of 0 stands for the default of 120 s, an hour is cut to 900 s, and 30 s lies within
  // the bounds and is used as given.
  for (const Case c : {Case{0, 120'000}, Case{3'600'000, 900'000}, Case{30'000, 30'000}}) {
    SCOPED_TRACE(c.timeout_ms);
    events_.clear();
    request(kId1, "a.example", "", c.timeout_ms);  // created_at_ms lies far in the past: no part in the deadline
    tick(kT0);
    ASSERT_EQ(events_.size(), 1u);
    tick(kT0 + c.waits_ms);
    // At the deadline itself the prompt is still open; it closes at the first scan after it, here
    // 1 ms later.
    EXPECT_EQ(events_.size(), 1u) << "not before the deadline";
    tick(kT0 + c.waits_ms + 1);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].name, "cred:request:timeout");
    EXPECT_EQ(events_[1].payload.dump(), fmt::format(R"({{"host":"a.example","id":"{}","kind":"site"}})", kId1));
    EXPECT_FALSE(fs::exists(dir_ / request_file_name(kId1)));
    // The answer's time is the tick's own time, so it can be compared exactly.
    EXPECT_EQ(read_text(dir_ / response_file_name(kId1)),
              fmt::format(R"({{"id":"{}","status":"timeout","host":"a.example","answered_at_ms":{}}})", kId1,
                          kT0 + c.waits_ms + 1));
    fs::remove(dir_ / response_file_name(kId1));
    // The next round uses the same id. With the old entry kept, its request would be treated as
    // already answered and raise no prompt.
    state_.answered.clear();
  }
}

TEST_F(Watcher, HostsDifferingInCaseShareOnePromptAndOneAnswer) {
  // The blank reason is replaced by a default text that names the host, and the control character
  // is dropped from the task id, which leaves t-1.
  request(kId1, "Example.org", R"(,"username":"alice","reason":"  ","task_id":"t\u0007-1","step":3)", 60'000);
  // The same user on the same host in another case: this file joins the first prompt instead of
  // raising its own.
  request(kId2, "example.ORG", R"(,"username":"alice")", 30'000);
  tick(kT0);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "cred:request");
  // The page receives the record's keys in their declared order.
  EXPECT_EQ(
      events_[0].payload.dump(),
      R"({"id":")" + kId1 +
          R"(","kind":"site","host":"Example.org","username":"alice","reason":"任务需要 Example.org 的账号密码","taskId":"t-1","step":3})");
  ASSERT_EQ(state_.pending.size(), 1u);
  // The shorter of 60 s and 30 s, so that neither requester waits beyond its own limit.
  EXPECT_EQ(state_.pending.begin()->second.deadline_ms, kT0 + 30'000) << "the earlier deadline";

  // The answer names the second id, although the page was shown the first: each id of a prompt
  // reaches it, and both requesters get their file.
  ASSERT_TRUE(
      apply_credential_answer(dir_, state_, CredAnswer{kId2, "cancelled", std::nullopt, std::nullopt, std::nullopt}));
  for (const auto& id : {kId1, kId2}) {
    // Both files carry the host as the first request spelled it. Only the start is compared,
    // because the time that follows comes from the wall clock and not from a tick.
    EXPECT_TRUE(
        read_text(dir_ / response_file_name(id))
            .starts_with(fmt::format(
                R"({{"id":"{}","status":"cancelled","host":"Example.org","username":"alice","answered_at_ms":)", id)));
    EXPECT_EQ(test::file_mode(dir_ / response_file_name(id)), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / request_file_name(id)));
    EXPECT_TRUE(state_.answered.contains(id));
  }
  EXPECT_TRUE(state_.pending.empty());
  EXPECT_TRUE(state_.pending_ids.empty());
}

TEST_F(Watcher, AnAnswerIsRepeatedWhileItsRequestFileExistsAndSweptLater) {
  request(kId1, "a.example");
  tick(kT0);
  ASSERT_TRUE(apply_credential_answer(dir_, state_, CredAnswer{kId1, "ok", "s3cret", "bob", false}));
  const std::string answer = read_text(dir_ / response_file_name(kId1));
  // The time is copied from the end of the answer itself, since it cannot be known beforehand; the
  // check is about the keys and values before it.
  EXPECT_TRUE(answer.ends_with(R"("username":"bob","secret":"s3cret","remember":false,"answered_at_ms":)" +
                               answer.substr(answer.rfind(':') + 1)));

  // The requester has not collected it and its request file shows up again.
  fs::remove(dir_ / response_file_name(kId1));
  // Same id as before. The watcher remembers it in state_.answered and writes the kept answer
  // again.
  request(kId1, "a.example");
  tick(kT0 + 1000);
  // Equal to the last byte, time included: the replay repeats the old answer and does not make a
  // new one.
  EXPECT_EQ(read_text(dir_ / response_file_name(kId1)), answer);
  EXPECT_EQ(events_.size(), 1u) << "a replay raises no prompt";

  // Collected: the secret is dropped and nothing is written again.
  fs::remove(dir_ / request_file_name(kId1));
  fs::remove(dir_ / response_file_name(kId1));
  tick(kT0 + 2000);
  // The entry itself stays, so that the id is still known as answered, but the secret is not kept
  // in memory longer than needed.
  EXPECT_FALSE(state_.answered.at(kId1).response.secret);
  // A second answer to a known id succeeds without any effect; "other" is written nowhere.
  ASSERT_TRUE(apply_credential_answer(dir_, state_, CredAnswer{kId1, "ok", "other", std::nullopt, std::nullopt}));
  EXPECT_FALSE(fs::exists(dir_ / response_file_name(kId1)));

  // After 900 s the entry is gone and a request file with that id is new again.
  tick(kT0 + 60'000 + kKeepAnsweredMs);
  // The extra 60 s in the tick allow for the answer having taken its time from the wall clock,
  // somewhat later than kT0.
  EXPECT_FALSE(state_.answered.contains(kId1));
}

TEST_F(Watcher, OldFilesAreSweptByTheirAge) {
  // Sets a file back in time by age_ms, writing a stub only if the file is missing, so a real
  // request keeps its content.
  auto aged = [&](const std::string& name, std::uint64_t age_ms) {
    if (!fs::exists(dir_ / name)) write_text(dir_ / name, "{}");
    std::uint64_t at = kT0 - age_ms;
    // Milliseconds are split into seconds and nanoseconds: 1500 would give 1 s and 500'000'000 ns.
    // The two elements are the access and the modification time.
    timespec times[2] = {{static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1'000'000},
                         {static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  };
  const std::string young = "00112233445566778899aabbccddeeff";
  aged(response_file_name(kId1), kSweepResponseAgeMs + 1);
  aged(response_file_name(young), kSweepResponseAgeMs - 1000);
  request(kId2, "b.example");
  aged(request_file_name(kId2), kSweepRequestAgeMs + 1);
  tick(kT0);
  // A single tick did all of this: it removed the answer past its age, kept the one a second short
  // of it, and swept the request after raising it.
  EXPECT_EQ(names(), (std::vector<std::string>{response_file_name(young)}));
  EXPECT_EQ(events_.size(), 1u) << "an old request file is raised once before its sweep";
}

// A program killed between writing an answer's temporary file and its rename leaves the
// temporary; the next start removes it, but never one a live writer is still filling.
TEST_F(Watcher, TemporariesOfEndedWritesAreRemovedButNotALiveWritersOne) {
  pid_t ended = ::fork();
  // _exit skips the exit handlers and buffered output that the child has inherited from the test
  // process.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Until it is waited for, an ended child still holds its process id and would look alive. After
  // this the number names a process that has ended.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // The name is a dot, the final file name, ".tmp-", the writer's process id and a counter. The
  // process id tells the watcher whether the writer still runs.
  const std::string dead_answer = fmt::format(".{}.tmp-{}-2", response_file_name(kId1), ended);
  const std::string dead_request = fmt::format(".{}.tmp-{}-0", request_file_name(kId2), ended);
  // Carries this test's own process id, so its writer is alive and the file has to stay.
  const std::string live = fmt::format(".{}.tmp-{}-0", response_file_name(kId2), ::getpid());
  for (const auto& name : {dead_answer, dead_request, live}) write_text(dir_ / name, "{\"id\":");
  tick(kT0);
  EXPECT_EQ(names(), (std::vector<std::string>{live}));
  EXPECT_TRUE(events_.empty());
}

TEST_F(Watcher, APromptWhoseRequesterGaveUpClosesWithoutAnAnswer) {
  request(kId1, "a.example");
  tick(kT0);
  // The requester takes its file away when it stops waiting, and the next scan reads that as
  // giving up, long before the 60 s are over.
  fs::remove(dir_ / request_file_name(kId1));
  tick(kT0 + 500);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].name, "cred:request:timeout");
  EXPECT_TRUE(state_.pending.empty());
  EXPECT_TRUE(names().empty()) << "nobody waits for an answer file";
  // The id is now neither pending nor answered, so a late answer is refused as unknown or expired.
  // An id that was answered before would be accepted instead.
  EXPECT_EQ(apply_credential_answer(dir_, state_, CredAnswer{kId1, "ok", "s", std::nullopt, std::nullopt}).error(),
            "凭据请求不存在或已过期");
}

// The user answered after the tool had given up but before the next scan saw it go: the
// answer, secret and all, must not be left on disk for nobody.
TEST_F(Watcher, AnAnswerAfterItsRequesterGaveUpIsNotLeftOnDisk) {
  for (const std::string status : {"ok", "cancelled"}) {
    SCOPED_TRACE(status);
    // Both rounds use kId1; without this the second would be taken for an answered request and
    // raise no prompt.
    state_.answered.clear();
    request(kId1, "a.example");
    tick(kT0);
    // No tick follows, so the watcher's state still lists the prompt as pending. The answer has to
    // look at the folder itself to learn that nobody is waiting.
    fs::remove(dir_ / request_file_name(kId1));
    // Success although no file remains: for the user the answer went through.
    ASSERT_TRUE(apply_credential_answer(dir_, state_, CredAnswer{kId1, status, "s3cret", std::nullopt, std::nullopt}));
    EXPECT_TRUE(names().empty()) << "left: " << fmt::format("{}", fmt::join(names(), ", "));
  }
}

TEST_F(Watcher, AnOkWithoutSecretLeavesThePromptAsItWas) {
  request(kId1, "a.example");
  tick(kT0);
  // A missing secret and an empty one are refused alike, with a message that the answer lacks its
  // secret.
  for (const std::optional<std::string>& secret : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto refused = apply_credential_answer(dir_, state_, CredAnswer{kId1, "ok", secret, std::nullopt, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "应答缺少 secret");
  }
  ASSERT_EQ(state_.pending.size(), 1u);
  // The refusal neither closes the prompt nor gives it more time.
  EXPECT_EQ(state_.pending.begin()->second.deadline_ms, kT0 + 60'000);
  tick(kT0 + 500);
  EXPECT_EQ(events_.size(), 1u) << "not raised again";
  EXPECT_EQ(apply_credential_answer(dir_, state_, CredAnswer{kId2, "cancelled", {}, {}, {}}).error(),
            "凭据请求不存在或已过期");
  // A single space is a valid secret, as it is not trimmed. An ok answer without username or
  // remember is written with "" and false, whereas a cancelled one leaves the secret and remember
  // out.
  ASSERT_TRUE(apply_credential_answer(dir_, state_, CredAnswer{kId1, "ok", " ", std::nullopt, std::nullopt}));
  EXPECT_NE(read_text(dir_ / response_file_name(kId1)).find(R"("username":"","secret":" ","remember":false)"),
            std::string::npos);
}

TEST_F(Watcher, TheDefaultReasonFollowsTheKind) {
  // The reason consists of an ideographic and an ordinary space, which counts as blank, so the
  // default for the kind is used; further down a missing reason has the same effect.
  CredRequest r{kId1, "mail.example", "mail",       std::nullopt, "\xE3\x80\x80 ", 0,
                0,    std::nullopt,   std::nullopt, std::nullopt};
  EXPECT_EQ(cred_request_event(r)["reason"], "任务需要 mail.example 的邮箱授权码");
  r.kind = "otp";
  r.reason.reset();
  EXPECT_EQ(cred_request_event(r)["reason"], "任务需要 mail.example 的二次验证码");
  // Control characters are removed before the length is applied: the input shrinks to "abc" and is
  // cut to "ab". Cutting first would leave only "a". The literal is split because b and c would
  // otherwise be read as hex digits.
  EXPECT_EQ(clip_request_text("a\x01\xC2\x85"
                              "b\x7F"
                              "c",
                              2),
            "ab");
}

TEST(RequestsFolder, IsARealPrivateFolderOfOurs) {
  fs::path dir = test_root() / "x" / "cred-requests";
  ASSERT_TRUE(ensure_cred_requests_dir(dir));
  ::chmod(dir.c_str(), 0755);
  // The folder exists already, now open to others; a second call has to bring it back to 0700 and
  // not just accept it.
  ASSERT_TRUE(ensure_cred_requests_dir(dir));
  EXPECT_EQ(test::file_mode(dir), 0700u);

  fs::path link = test_root() / "link-requests";
  // The link leads to a folder that passed the check just before, so the link itself is the reason
  // for the refusal.
  fs::create_directory_symlink(dir, link);
  EXPECT_FALSE(ensure_cred_requests_dir(link)) << "a link is refused";

  ::setenv("OSTRELAI_CONFIG_DIR", "  /tmp/conf  ", 1);
  // Spaces around the variable's value are trimmed before the fixed subfolders are added.
  EXPECT_EQ(cred_requests_dir(), fs::path("/tmp/conf/data/cred-requests"));
  ::setenv("OSTRELAI_CONFIG_DIR", " ", 1);
  // A blank value counts as unset, and the folder falls back to the one below the home directory.
  EXPECT_EQ(cred_requests_dir(), test::test_home() / ".ostrelai" / "config" / "data" / "cred-requests");
  ::unsetenv("OSTRELAI_CONFIG_DIR");
}

TEST(ResponseFile, AFailedRenameLeavesNoTemporaryFile) {
  fs::path dir = test_root() / "answers";
  // A folder with content takes the answer's name, so the write succeeds up to the rename and
  // fails there.
  fs::create_directories(dir / response_file_name(kId1) / "occupied");
  CredResponseFile r{kId1, ResponseStatus::Ok, "a.example", "u", "s", true, 7};
  auto written = write_response_file(dir, r);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("cannot rename into ")) << written.error();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Only the blocking folder is left. The temporary held the secret, so a failed write must not
  // leave it behind.
  EXPECT_EQ(left, (std::vector<std::string>{response_file_name(kId1)}));
}

}  // namespace
}  // namespace ostrel::credentials
