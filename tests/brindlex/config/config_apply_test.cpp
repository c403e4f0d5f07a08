// Configuration batches against the stand-in daemon's command line.
#include "brindlex/config/config.h"

#include "brindlex/config/config_check.h"
#include "brindlex/config/write_lock.h"
#include "brindlex/daemon_fixture.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace ostrel::brindlex;
using ostrel::core::Json;
using ostrel::test::config_dir;
using ostrel::test::file_mode;
using ostrel::test::read_text;
using ostrel::test::set_scenario;
using ostrel::test::standin_target;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

fs::path toml() { return config_dir() / "config.toml"; }
fs::path backup() { return config_dir() / "config.toml.bak"; }

// Failures are reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The marker string then makes the caller's comparison fail as well, instead of
// dereferencing an empty result.
Json read_value(const CliTarget& target, const std::string& key) {
  auto value = cli_config_get(target, key);
  EXPECT_TRUE(value) << key;
  if (!value || !value->is_value()) return "<not a value>";
  return value->value;
}

TEST(ConfigApply, ValuesAndSecretsRoundTrip) {
  auto target = standin_target();
  // All changes are given as text, and the checks below expect typed values back: "0.8" becomes a
  // number, "1800" an integer, "true" a boolean and the bracketed text an array. The init comes
  // first and creates a profile without setting a value in it.
  auto applied = apply_config_change(
      target, {
                  ConfigChange::init("risk_profiles.writer"),
                  ConfigChange::set("agents.writer.channels", R"(["ostrel","cli"])"),
                  ConfigChange::set("agents.writer.model_provider", "minimax.ostrel"),
                  ConfigChange::set("runtime_profiles.default.context_compact_ratio", "0.8"),
                  ConfigChange::set("channels.message_timeout_secs", "1800"),
                  ConfigChange::set("skills.allow_scripts", "true"),
                  ConfigChange::set_secret("providers.models.minimax.ostrel.api_key", "sk-round-trip-key"),
              });
  ASSERT_TRUE(applied) << fmt_config_write_error(applied.error());
  EXPECT_EQ(read_value(target, "agents.writer.channels"), Json({"ostrel", "cli"}));
  EXPECT_EQ(read_value(target, "agents.writer.model_provider"), "minimax.ostrel");
  EXPECT_EQ(read_value(target, "runtime_profiles.default.context_compact_ratio"), 0.8);
  EXPECT_EQ(read_value(target, "channels.message_timeout_secs"), 1800);
  EXPECT_EQ(read_value(target, "skills.allow_scripts"), true);
  auto secret = cli_config_get(target, "providers.models.minimax.ostrel.api_key");
  ASSERT_TRUE(secret);
  // A secret reads back as the fact that it is set, with its own kind, and the plain key must not
  // appear in the file either.
  EXPECT_EQ(secret->kind, ConfigValue::Kind::Populated);
  EXPECT_TRUE(secret->populated);
  EXPECT_THAT(read_text(toml()), Not(HasSubstr("sk-round-trip-key")));
  // A key that was never written is an answer of kind Absent, not a failed call; the concurrency
  // test below relies on this to show that an edit was undone.
  EXPECT_EQ(cli_config_get(target, "agents.nobody.channels")->kind, ConfigValue::Kind::Absent);
}

TEST(ConfigApply, ASuccessfulBatchKeepsThePreviousContentAsBackupWithPrivateModes) {
  auto target = standin_target();
  ASSERT_TRUE(config_set(target, "agents.ostrel.model_provider", "minimax.ostrel"));
  EXPECT_FALSE(fs::exists(backup())) << "no backup when there was no file before";
  // A stale backup with mode 0644 and a folder open to everyone are set up on purpose: the next
  // batch has to replace the old backup text and tighten all three modes, not just keep modes that
  // were already private.
  ostrel::test::write_text(backup(), "something older\n", 0644);
  const std::string before = read_text(toml());
  fs::permissions(config_dir(), fs::perms::all);

  ASSERT_TRUE(config_set(target, "agents.ostrel.risk_profile", "ostrel"));
  // The backup is the content from just before this batch, so "something older" is gone and one
  // generation is kept.
  EXPECT_EQ(read_text(backup()), before);
  EXPECT_NE(read_text(toml()), before);
  EXPECT_EQ(file_mode(config_dir()), 0700u);
  EXPECT_EQ(file_mode(toml()), 0600u);
  EXPECT_EQ(file_mode(backup()), 0600u);
  for (const auto& entry : fs::directory_iterator(config_dir())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp"))) << "temporary files are gone";
  }
}

TEST(ConfigApply, TheSecondOfThreeChangesFailingLeavesTheFileByteIdentical) {
  auto target = standin_target();
  // Two batches run first so that both the config file and a backup exist; the failed batch can
  // then be compared with each of them.
  ASSERT_TRUE(config_set(target, "agents.ostrel.channels", R"(["cli"])"));
  ASSERT_TRUE(config_set(target, "agents.ostrel.risk_profile", "ostrel"));
  const std::string before = read_text(toml());
  const std::string backup_before = read_text(backup());
  // The first change runs and succeeds before the second is refused, so an unchanged file shows a
  // real restore. Without it the channels would stay at ["cli","web"] with no matching model
  // provider.
  set_scenario({{"cli.fail-key", "agents.ostrel.model_provider"}});

  auto applied = apply_config_change(target, {
                                                 ConfigChange::set("agents.ostrel.channels", R"(["cli","web"])"),
                                                 ConfigChange::set("agents.ostrel.model_provider", "minimax.ostrel"),
                                                 ConfigChange::set("agents.ostrel.runtime_profile", "default"),
                                             });
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ConfigWriteError::Kind::Cli);
  // The error names the key that was refused, not the first key of the batch.
  EXPECT_EQ(applied.error().subject, "agents.ostrel.model_provider");
  EXPECT_EQ(applied.error().exit_code, 1);
  EXPECT_THAT(applied.error().detail, HasSubstr("refusing agents.ostrel.model_provider"));
  EXPECT_EQ(read_text(toml()), before);
  // When a change itself is refused, the backup also keeps its earlier bytes, so a failed command
  // does not use up the previous generation. A failed check after the changes behaves differently,
  // as the malformed status test shows.
  EXPECT_EQ(read_text(backup()), backup_before);
  EXPECT_EQ(file_mode(toml()), 0600u);
}

TEST(ConfigApply, WithoutAFileBeforeAFailedBatchLeavesNoFile) {
  auto target = standin_target();
  // Here the change itself goes through and the check that follows it fails, which is why the kind
  // is Validate and not Cli.
  set_scenario({{"cli.migrate", "fail"}});
  auto applied = config_set(target, "agents.ostrel.risk_profile", "ostrel");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ConfigWriteError::Kind::Validate);
  EXPECT_TRUE(applied.error().rolled_back);
  EXPECT_THAT(fmt_config_write_error(applied.error()),
              HasSubstr("CLI 无法解析该配置：Error: stand-in: migrate failed"));
  EXPECT_THAT(fmt_config_write_error(applied.error()), EndsWith("。已回滚到上一次的正确内容。"));
  // The state before the batch was "no file", so rolling back means removing what the batch
  // created. An empty file left behind would be a different state from the one before.
  EXPECT_FALSE(fs::exists(toml()));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST(ConfigApply, TheStatusWordMalformedFailsTheBatchButItsExitCodeDoesNot) {
  auto target = standin_target();
  ASSERT_TRUE(config_set(target, "agents.ostrel.risk_profile", "ostrel"));
  const std::string before = read_text(toml());

  // A status run that exits with 1 does not fail the batch. What counts is the word malformed in
  // its output, which the second scenario below supplies.
  set_scenario({{"cli.status", "exit1"}});
  ASSERT_TRUE(config_set(target, "agents.ostrel.runtime_profile", "default"));
  const std::string after_first = read_text(toml());

  set_scenario({{"cli.status", "malformed-stdout"}});
  auto applied = config_set(target, "agents.ostrel.model_provider", "minimax.ostrel");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ConfigWriteError::Kind::Validate);
  EXPECT_EQ(applied.error().detail, "status 报告配置格式异常（malformed）");
  EXPECT_EQ(read_text(toml()), after_first);
  // Call the content after the first set A and after the second B. The second batch left B in the
  // file and A in the backup; the failed third one leaves B in both, so A is no longer kept.
  EXPECT_EQ(read_text(backup()), after_first) << "after a failed check the backup is the restored content";
  // This keeps the two checks above meaningful: if A and B were equal, they could not tell a
  // restored B from an old A.
  EXPECT_NE(before, after_first);
}

TEST(ConfigApply, ALintProblemRunsNothingAndChangesNothing) {
  auto target = standin_target();
  // The array runs over two lines, and the check before the batch refuses this text. The file must
  // then stay exactly as written, since nothing has been snapshotted or run.
  const std::string broken = "[agents.ostrel]\nchannels = [\n\"cli\"]\n";
  ostrel::test::write_text(toml(), broken);
  const std::string record = (ostrel::test::test_root() / "record.jsonl").string();
  ::setenv("BRINDLEX_STANDIN_RECORD", record.c_str(), 1);
  auto applied = config_set(target, "agents.ostrel.risk_profile", "ostrel");
  ::unsetenv("BRINDLEX_STANDIN_RECORD");
  // The variable is unset before the first ASSERT, because a failing ASSERT returns at once and
  // would leave it set for later tests in the same process.
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ConfigWriteError::Kind::Preflight);
  EXPECT_THAT(fmt_config_write_error(applied.error()), HasSubstr("配置未改动："));
  EXPECT_EQ(read_text(toml()), broken);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(record)) << "no daemon command ran";
  // The folder is private even though the batch was refused.
  EXPECT_EQ(file_mode(config_dir()), 0700u);
}

TEST(ConfigApply, ASecretIsMaskedInTheFailureText) {
  auto target = standin_target();
  set_scenario({{"cli.fail-key", "providers.models.minimax.ostrel.api_key"}, {"cli.echo-secret", "true"}});
  auto applied = apply_config_change(
      target, {ConfigChange::set_secret("providers.models.minimax.ostrel.api_key", "sk-very-secret-0123456789")});
  ASSERT_FALSE(applied);
  const std::string text = fmt_config_write_error(applied.error());
  // The searched part is the middle of the key, so a mask that leaves a few characters at either
  // end visible still passes.
  EXPECT_THAT(text, Not(HasSubstr("very-secret")));
  EXPECT_THAT(text, HasSubstr("***"));
  EXPECT_THAT(text, HasSubstr("（退出码 Some(1)）"));
  EXPECT_EQ(applied.error().step, "config set(secret)");
}

TEST(ConfigApply, OptionLikeOrMultiLineValuesNeverReachTheDaemon) {
  auto target = standin_target();
  // A leading dash could be read as an option by the command line, and this covers a plain
  // negative number such as -1 too. The other two values contain control characters, a line feed
  // and a tab.
  for (const std::string& value :
       {std::string("--config-dir=/tmp/x"), std::string("-1"), std::string("a\nb"), std::string("tab\there")}) {
    auto applied = config_set(target, "providers.models.minimax.ostrel.model", value);
    ASSERT_FALSE(applied) << value;
    EXPECT_EQ(applied.error().kind, ConfigWriteError::Kind::Cli);
    EXPECT_THAT(applied.error().detail, HasSubstr("拒绝写入"));
  }
  // The same rule holds for keys and for secrets, not just for ordinary values.
  EXPECT_FALSE(config_set(target, "-k", "v"));
  EXPECT_FALSE(apply_config_change(target, {ConfigChange::set_secret("providers.models.a.b.api_key", "-secret")}));
  // One check covers all six attempts: had any of them been written, the file would exist.
  EXPECT_FALSE(fs::exists(toml()));
}

// Without the lock a failing batch restores a snapshot taken before the other batch's
// edit, and that edit is lost.
TEST(ConfigApply, TwoBatchesAtOnceBothLandAndAFailingOneUndoesOnlyItself) {
  auto target = standin_target();
  ASSERT_TRUE(config_set(target, "agents.ostrel.risk_profile", "ostrel"));
  // The scenario is set before the threads start and stays fixed. Each failing batch first applies
  // agents.alpha.model_provider and is then refused at the runtime profile, so it always has an
  // edit to undo.
  set_scenario({{"cli.fail-key", "agents.alpha.runtime_profile"}});
  constexpr int kRounds = 6;
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  auto note = [&](const ConfigWriteError& error) {
    // Both threads report through this function, so the vector needs the mutex. The main thread
    // reads it without the mutex, but only after both joins.
    std::lock_guard lock(failures_mutex);
    failures.push_back(fmt_config_write_error(error));
  };
  std::atomic<bool> done{false};
  std::thread succeeding([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Each round writes a key of its own, hub_b0 to hub_b5, so a lost edit can be traced to its
      // round; a single shared key would be repaired by the next round.
      auto applied =
          apply_config_change(target, {ConfigChange::set(fmt::format("peer_groups.hub_b{}.channel", i), "cli"),
                                       ConfigChange::set("agents.beta.risk_profile", "beta")});
      if (!applied) note(applied.error());
    }
    done = true;
  });
  std::thread failing([&] {
    // The loop keeps competing until the other thread is done. The limit of 200 ends it even if
    // that never happens, so the join below cannot wait on it forever.
    for (int i = 0; i < 200 && !done; ++i) {
      auto applied = apply_config_change(target, {ConfigChange::set("agents.alpha.model_provider", "minimax.x"),
                                                  ConfigChange::set("agents.alpha.runtime_profile", "default")});
      // A refusal by the command line is the expected result. Success is as wrong as any other
      // kind of error, and is noted with a default error because there is none to format.
      if (applied || applied.error().kind != ConfigWriteError::Kind::Cli)
        note(applied ? ConfigWriteError{} : applied.error());
    }
  });
  succeeding.join();
  failing.join();
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(read_value(target, fmt::format("peer_groups.hub_b{}.channel", i)), "cli") << "edit " << i << " was lost";
  }
  EXPECT_EQ(read_value(target, "agents.beta.risk_profile"), "beta");
  EXPECT_EQ(cli_config_get(target, "agents.alpha.model_provider")->kind, ConfigValue::Kind::Absent);
  EXPECT_EQ(read_value(target, "agents.ostrel.risk_profile"), "ostrel");
}

TEST(ConfigApply, ABatchInsideAnEditThatHoldsTheLockDoesNotWaitForItself) {
  auto target = standin_target();
  // The guard stays held until the test returns, so the batch below must take the same lock again
  // from the thread that already owns it. The threads of the previous test, by contrast, have to
  // exclude each other.
  auto guard = acquire_write_lock(config_dir());
  ASSERT_TRUE(guard);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(config_set(target, "agents.ostrel.risk_profile", "ostrel"));
  // The time limit catches a batch that waits on its own lock for a while and then carries on,
  // which the success check alone would miss.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ConfigApply, AnEmptyBatchStillChecksTheFile) {
  auto target = standin_target();
  ASSERT_TRUE(config_set(target, "agents.ostrel.risk_profile", "ostrel"));
  // With no changes to run, the failure can only come from the check of the existing file, hence
  // Validate.
  set_scenario({{"cli.status", "malformed"}});
  auto applied = apply_config_change(target, {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ConfigWriteError::Kind::Validate);
}

}  // namespace
