// The durable batch record: its form, what a start does with a leftover one, the
// temporary files of killed writes, and the batches that write and read it.
#include "brindlex/config/config_batch.h"

#include "brindlex/config/config.h"
#include "brindlex/daemon_fixture.h"
#include "brindlex/supervision/supervise.h"
#include "core/process.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace ostrel::brindlex;
using ostrel::test::config_dir;
using ostrel::test::file_mode;
using ostrel::test::read_text;
using ostrel::test::set_scenario;
using ostrel::test::standin_target;
using ostrel::test::write_text;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace core = ostrel::core;
using Outcome = BatchRecovery::Outcome;

fs::path toml() { return config_dir() / "config.toml"; }
fs::path backup() { return config_dir() / "config.toml.bak"; }
fs::path record_path() { return config_dir() / kBatchRecordName; }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }
// A pid can be reused, so a writer is identified by its pid together with its start time. Zero
// stands in when the start time cannot be read.
std::uint64_t start_of(std::uint32_t pid) { return proc_start_time(pid).value_or(0); }

// A pid that named a process a moment ago and names none now.
std::uint32_t gone_pid() {
  core::SpawnSpec spec;
  spec.argv = {"/bin/true"};
  auto child = core::spawn(spec);
  if (!child) throw std::runtime_error(child.error().text());
  // The pid is read first, then the child is waited for. Until it is reaped, an exited child still
  // occupies its pid and would not count as gone.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  (void)child->wait();
  return pid;
}

// A process that keeps running until the test ends.
core::Child live_process() {
  core::SpawnSpec spec;
  spec.argv = {"/bin/sleep", "600"};
  auto child = core::spawn(spec);
  if (!child) throw std::runtime_error(child.error().text());
  // The child is moved out to the caller, which must hold on to it for as long as the test needs a
  // running writer.
  return std::move(*child);
}

// A file given as nullopt did not exist before the batch, which is not the same as an empty file.
// Step 3 of 7 is fixed here because the log check and the changed step check below look for these
// numbers.
BatchRecord record_of(std::uint32_t pid, std::uint64_t start, std::optional<std::string> config,
                      std::optional<std::string> bak = std::nullopt) {
  BatchRecord record;
  record.pid = pid;
  record.start_time = start;
  record.step = 3;
  record.changes = 7;
  record.files = {{"config.toml", std::move(config)}, {"config.toml.bak", std::move(bak)}};
  return record;
}

void plant(const std::string& bytes) {
  // Some cases delete the whole config folder first, so it may have to be made again before the
  // record is written.
  fs::create_directories(config_dir());
  write_text(record_path(), bytes);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory iterator returns entries in no fixed order, so the names are sorted before they
  // are compared with a list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BatchRecord, ReadsBackWhatItWroteWithAnyBytes) {
  // The text has a zero byte, a byte that is not valid UTF-8 and no final line feed. Taking sizeof
  // less one drops just the terminator; building the string from the pointer alone would stop at
  // the embedded zero.
  constexpr char kBytes[] = "a = 1\n\0\xff\nno newline at the end";
  BatchRecord record = record_of(4242, 987654321, std::string(kBytes, sizeof kBytes - 1), std::nullopt);
  record.step = 9;
  auto back = decode_batch_record(encode_batch_record(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 4242u);
  EXPECT_EQ(back->start_time, 987654321u);
  EXPECT_EQ(back->step, 9u);
  EXPECT_EQ(back->changes, 7u);
  ASSERT_EQ(back->files.size(), 2u);
  EXPECT_EQ(back->files[0].name, "config.toml");
  EXPECT_EQ(back->files[0].bytes, record.files[0].bytes);
  EXPECT_EQ(back->files[1].name, "config.toml.bak");
  // The missing backup comes back as missing, not as empty bytes, since a restore removes the file
  // in the first case.
  EXPECT_FALSE(back->files[1].bytes);
}

TEST(BatchRecord, AnythingButAWholeIntactRecordOfTheBatchFilesIsRefused) {
  const std::string good = encode_batch_record(record_of(4242, 77, "a = 1\n", "b = 2\n"));
  // The searched text must occur in the record. If the format changes and it no longer does, find
  // returns npos and replace throws, so a case cannot silently test an unchanged record.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Each case starts from a valid record and spoils one thing. The stated length of config.toml is
  // 6, the size of "a = 1\n", so 600 points past the end. The cases built by the encoder are well
  // formed with a matching check, so they must be refused for their content: the names, the number
  // of files or the pid.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"without its last line feed", good.substr(0, good.size() - 1)},
      {"bytes after the check", good + "x"},
      {"a changed byte of a file", replaced("a = 1", "a = 2")},
      {"a changed writer", replaced("writer 4242", "writer 4243")},
      {"another version", replaced("ostrel-config-batch 1", "ostrel-config-batch 2")},
      {"a length past the end", replaced("file config.toml 6", "file config.toml 600")},
      {"a file outside the batch", encode_batch_record([] {
         // A restore writes to the names in the record, so a name other than the two batch files
         // could make it overwrite something outside the config folder.
         BatchRecord r = record_of(4242, 77, "x");
         r.files[1].name = "../../.bashrc";
         return r;
       }())},
      {"the same file twice", encode_batch_record([] {
         BatchRecord r = record_of(4242, 77, "x");
         r.files[1].name = "config.toml";
         return r;
       }())},
      {"no files", encode_batch_record([] {
         BatchRecord r = record_of(4242, 77, "x");
         r.files.clear();
         return r;
       }())},
      {"pid zero", encode_batch_record(record_of(0, 77, "x"))},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_batch_record(c.bytes)) << c.name;
  // The step is written as ten digits, so it can be changed in place from 3 to 5 without moving
  // any other byte or invalidating the record.
  EXPECT_TRUE(decode_batch_record(replaced("0000000003 ", "0000000005 "))) << "the step is outside the check";
}

TEST(BatchRecovery, ALeftoverIsPutBackUnlessItsWriterStillRuns) {
  auto other = live_process();
  const auto other_pid = static_cast<std::uint32_t>(other.pid());
  struct Case {
    std::string name;
    std::function<BatchRecord()> record;
    Outcome outcome;
  };
  // Only a match of both pid and start time with another running process protects a record. Adding
  // 1 to the start time of a live process gives the case of a reused pid. A record naming this
  // very process is also restored, because no batch of its own is running here.
  const std::vector<Case> cases = {
      {"its writer is gone", [] { return record_of(gone_pid(), 12345, "before\n", "older\n"); }, Outcome::Restored},
      {"its pid now names another process",
       [&] { return record_of(other_pid, start_of(other_pid) + 1, "before\n", "older\n"); }, Outcome::Restored},
      {"this process, with no batch of its own running",
       [] { return record_of(own_pid(), start_of(own_pid()), "before\n", "older\n"); }, Outcome::Restored},
      {"its writer runs", [&] { return record_of(other_pid, start_of(other_pid), "before\n", "older\n"); },
       Outcome::LeftAlone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty folder, so a restored file or a record from the case before
    // cannot affect it.
    fs::remove_all(config_dir());
    write_text(toml(), "half of the batch\n");
    write_text(backup(), "newer\n");
    // The record is built once and its bytes are kept. Calling the function again could give
    // another pid, and the last branch compares the file with exactly what was planted.
    const std::string bytes = encode_batch_record(c.record());
    plant(bytes);

    auto recovery = recover_interrupted_batch(config_dir());
    EXPECT_EQ(recovery.outcome, c.outcome);
    if (c.outcome == Outcome::Restored) {
      EXPECT_EQ(read_text(toml()), "before\n");
      EXPECT_EQ(read_text(backup()), "older\n");
      EXPECT_EQ(file_mode(toml()), 0600u);
      EXPECT_FALSE(fs::exists(record_path()));
    } else {
      // While the writer runs, the half-finished content belongs to it, so the config, the backup
      // and the record all stay as they are.
      EXPECT_EQ(read_text(toml()), "half of the batch\n");
      EXPECT_EQ(read_text(backup()), "newer\n");
      EXPECT_EQ(read_text(record_path()), bytes);
    }
  }
}

TEST(BatchRecovery, FilesThatDidNotExistBeforeAreRemovedAndTheRestoreIsLoggedOnceWithItsStep) {
  write_text(toml(), "made by the batch\n");
  write_text(backup(), "also made by the batch\n");
  // Both files are recorded as absent, so putting them back means deleting what the batch made.
  plant(encode_batch_record(record_of(gone_pid(), 1, std::nullopt, std::nullopt)));
  auto& log = ostrel::test::CapturedLog::instance();
  log.clear();

  EXPECT_EQ(recover_interrupted_batch(config_dir()).outcome, Outcome::Restored);
  EXPECT_FALSE(fs::exists(toml()));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(record_path()));
  // The step and the number of changes in the warning come from the record, 3 and 7 here.
  EXPECT_EQ(log.count(ostrel::log::Level::Warn, "第 3/7 项改动"), 1u) << log.all();
  // The record went away with the restore, so a second start finds nothing to do and does not log
  // again.
  EXPECT_EQ(recover_interrupted_batch(config_dir()).outcome, Outcome::Nothing);
  EXPECT_EQ(log.count(ostrel::log::Level::Warn, "第 3/7 项改动"), 1u);
}

TEST(BatchRecovery, ARecordThatCannotBeReadIsKeptAsideAndNeverApplied) {
  struct Case {
    std::string name;
    std::function<void()> plant_record;
  };
  const fs::path elsewhere = ostrel::test::test_root() / "elsewhere";
  // If this record were applied, config.toml would read "from the record". The check for "as it
  // is" below therefore shows that the link was not followed, although its target is a valid
  // record.
  const std::string valid = encode_batch_record(record_of(gone_pid(), 1, "from the record\n"));
  const std::vector<Case> cases = {
      {"garbage", [] { plant("not a record at all"); }},
      {"cut short", [&] { plant(valid.substr(0, valid.size() - 10)); }},
      {"a link to a valid record elsewhere",
       [&] {
         write_text(elsewhere, valid);
         fs::create_symlink(elsewhere, record_path());
       }},
      {"a folder", [] { fs::create_directories(record_path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config_dir());
    // Writing the config file first also makes sure the folder exists, which the symlink case
    // needs, as it does not go through plant.
    write_text(toml(), "as it is\n");
    c.plant_record();

    auto recovery = recover_interrupted_batch(config_dir());
    EXPECT_EQ(recovery.outcome, Outcome::KeptAside);
    EXPECT_EQ(read_text(toml()), "as it is\n");
    // symlink_status looks at the entry itself. A plain exists would follow a link and could
    // report a dangling one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(record_path())));
    EXPECT_THAT(recovery.kept_as.filename().string(), ::testing::StartsWith(".config.toml.batch.bad-"));
    // The entry is moved to a new name rather than deleted, whether it is a file, a link or a
    // folder, so its content can still be looked at.
    EXPECT_TRUE(fs::exists(fs::symlink_status(recovery.kept_as)));
  }
  EXPECT_EQ(read_text(elsewhere), valid) << "a link's target is never touched";
}

TEST(BatchRecovery, OnlyTheTemporariesOfWritersThatAreGoneAreRemoved) {
  auto other = live_process();
  const auto dead = gone_pid();
  const auto live = static_cast<std::uint32_t>(other.pid());
  // Two name patterns carry a pid: the one with tmp before the pid and a counter after it, used
  // for the config, the backup and the record, and the one with brindlex before the pid and tmp at
  // the end.
  const std::vector<std::string> gone_writers = {
      fmt::format(".config.toml.tmp-{}-0", dead),
      fmt::format(".config.toml.bak.tmp-{}-3", dead),
      fmt::format(".config.toml.batch.tmp-{}-1", dead),
      fmt::format(".config.toml.brindlex-{}.tmp", dead),
  };
  // These must stay: temporaries of running writers, this process included, a name without any
  // pid, a record kept aside earlier, and files that are not config temporaries. The last one
  // shows that a dead pid and a tmp ending are not enough when the name does not begin like a
  // config file.
  const std::vector<std::string> kept = {
      fmt::format(".config.toml.tmp-{}-0", live),
      fmt::format(".config.toml.brindlex-{}.tmp", live),
      fmt::format(".config.toml.tmp-{}-9", own_pid()),
      ".config.toml.tmp",
      ".config.toml.batch.bad-1700000000",
      ".secret_key",
      ".write.lock",
      "config.toml",
      "config.toml.bak",
      fmt::format(".identity.{}.tmp", dead),
  };
  for (const auto& name : gone_writers) write_text(config_dir() / name, "x");
  for (const auto& name : kept) write_text(config_dir() / name, "x");

  auto recovery = recover_interrupted_batch(config_dir());
  // There is no record here, so the outcome is Nothing, yet the temporaries are still cleared and
  // listed.
  EXPECT_EQ(recovery.outcome, Outcome::Nothing);
  std::vector<std::string> removed = recovery.removed_temporaries;
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = gone_writers;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  std::vector<std::string> left = kept;
  std::sort(left.begin(), left.end());
  // Comparing the whole folder also shows that the cleanup created nothing and removed nothing it
  // did not report.
  EXPECT_EQ(names_in(config_dir()), left);
}

// The stand-in behind a wrapper that copies the batch record at every `config set`.
CliTarget recording_target(const fs::path& copies) {
  const fs::path wrapper = ostrel::test::test_root() / "bin" / "brindlex";
  fs::create_directories(copies);
  write_text(
      wrapper,
      fmt::format("#!/bin/sh\n"
                  "if [ \"$1 $2\" = \"config set\" ]; then cp \"$4/.config.toml.batch\" \"{}/$5\" || exit 9; fi\n"
                  "exec \"{}\" \"$@\"\n",
                  copies.string(), ostrel::test::standin_binary().string()),
      0700);
  return cli_target_new(wrapper, config_dir());
}

TEST(ConfigBatch, WhileItsChangesRunTheRecordHoldsThePreBatchBytesAndItGoesWithTheVerdict) {
  // Two batches are needed for a backup to exist, so that the record has real bytes to hold for
  // both files.
  ASSERT_TRUE(config_set(standin_target(), "agents.ostrel.channels", R"(["cli"])"));
  ASSERT_TRUE(config_set(standin_target(), "agents.ostrel.risk_profile", "ostrel"));
  const std::string before = read_text(toml());
  const std::string backup_before = read_text(backup());
  const fs::path copies = ostrel::test::test_root() / "copies";

  ASSERT_TRUE(
      apply_config_change(recording_target(copies), {
                                                        ConfigChange::set("agents.ostrel.model_provider", "m.a"),
                                                        ConfigChange::set("agents.ostrel.runtime_profile", "d"),
                                                    }));
  // The step counts from 1 and is updated before each change runs, so the copy made at the first
  // key says 1 and the one at the second says 2. The file bytes are the same in both: the second
  // copy still holds the content from before the batch, not the content after the first change.
  for (auto [key, step] :
       {std::pair{"agents.ostrel.model_provider", 1u}, std::pair{"agents.ostrel.runtime_profile", 2u}}) {
    auto record = decode_batch_record(read_text(copies / key));
    ASSERT_TRUE(record) << key;
    EXPECT_EQ(record->pid, own_pid());
    EXPECT_EQ(record->start_time, start_of(own_pid()));
    EXPECT_EQ(record->step, step);
    EXPECT_EQ(record->changes, 2u);
    ASSERT_EQ(record->files.size(), 2u);
    EXPECT_EQ(record->files[0].bytes, before);
    EXPECT_EQ(record->files[1].bytes, backup_before);
  }
  // The record is gone by now, so its mode is checked on the copy; cp creates a new file with the
  // mode of the source, less the umask.
  EXPECT_EQ(file_mode(copies / "agents.ostrel.model_provider"), 0600u);
  EXPECT_FALSE(fs::exists(record_path())) << "gone after success";

  set_scenario({{"cli.fail-key", "agents.ostrel.model_provider"}});
  EXPECT_FALSE(config_set(standin_target(), "agents.ostrel.model_provider", "m.b"));
  EXPECT_FALSE(fs::exists(record_path())) << "gone after the in-memory restore";
  set_scenario({{"cli.migrate", "fail"}});
  EXPECT_FALSE(config_set(standin_target(), "agents.ostrel.model_provider", "m.b"));
  EXPECT_FALSE(fs::exists(record_path())) << "gone after a failed check's restore";
}

TEST(ConfigBatch, AnInterruptedBatchIsPutBackBeforeTheNextOneReadsTheFile) {
  auto target = standin_target();
  ASSERT_TRUE(config_set(target, "agents.ostrel.channels", R"(["cli"])"));
  const std::string before = read_text(toml());
  const std::string backup_before = read_text(backup());
  // What a kill after the first of two changes leaves: the change applied, the record, a
  // temporary file of the daemon's run.
  const auto killed = gone_pid();
  // This batch stands for the applied change. It also replaces the backup, so both files now
  // differ from the bytes saved above.
  ASSERT_TRUE(config_set(target, "agents.ostrel.risk_profile", "half"));
  // The record holds the earlier bytes and names a dead writer, which is what allows the next
  // batch to restore them.
  plant(encode_batch_record(record_of(killed, 5, before, backup_before)));
  write_text(config_dir() / fmt::format(".config.toml.brindlex-{}.tmp", killed), "partial");

  ASSERT_TRUE(config_set(target, "agents.ostrel.model_provider", "minimax.ostrel"));
  // The half-applied value is gone, which shows that the restore came before the new change; the
  // new value on the next line shows that the restore did not undo it.
  EXPECT_EQ(ostrel::test::standin_value("agents.ostrel.risk_profile"), "<absent>");
  EXPECT_EQ(ostrel::test::standin_value("agents.ostrel.model_provider"), "minimax.ostrel");
  // The new batch took its backup from the restored file. Had it read the file before the
  // recovery, the backup would contain the risk profile "half".
  EXPECT_EQ(read_text(backup()), before) << "the backup holds what preceded this batch";
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(config_dir() / fmt::format(".config.toml.brindlex-{}.tmp", killed)));
}

TEST(ConfigBatch, ARecordOfAWriterThatStillRunsStopsTheBatchBeforeAnyRun) {
  auto target = standin_target();
  ASSERT_TRUE(config_set(target, "agents.ostrel.channels", R"(["cli"])"));
  const std::string before = read_text(toml());
  auto other = live_process();
  const auto pid = static_cast<std::uint32_t>(other.pid());
  // Pid and start time both match the running process, so this counts as a batch in progress. Its
  // "theirs" content differs from the config file, so a wrongly applied record would be noticed.
  const std::string bytes = encode_batch_record(record_of(pid, start_of(pid), "theirs\n"));
  plant(bytes);
  const fs::path runs = ostrel::test::test_root() / "runs.jsonl";
  ::setenv("BRINDLEX_STANDIN_RECORD", runs.c_str(), 1);

  auto applied = config_set(target, "agents.ostrel.model_provider", "minimax.ostrel");
  ::unsetenv("BRINDLEX_STANDIN_RECORD");
  ASSERT_FALSE(applied);
  // The batch stops with kind Io and not Cli, because no command was run; the message names the
  // pid to wait for.
  EXPECT_EQ(applied.error().kind, ConfigWriteError::Kind::Io);
  EXPECT_THAT(fmt_config_write_error(applied.error()), HasSubstr(fmt::format("另一个配置批次（pid {}）尚未结束", pid)));
  EXPECT_TRUE(ostrel::test::recorded_cli_runs(runs).empty());
  // Neither file may change, because the other writer still needs its record to restore from.
  EXPECT_EQ(read_text(toml()), before);
  EXPECT_EQ(read_text(record_path()), bytes);
}

}  // namespace
