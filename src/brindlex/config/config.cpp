/*
 * Applies batches of configuration changes through the daemon's command line so that a batch takes
 * effect whole or is undone. apply_config_change checks the texts, locks the folder, recovers an
 * interrupted batch, snapshots the files into memory and a journal, runs the changes, then
 * validates with migrate and status. A failure in those runs restores the snapshot, and the
 * journal record is removed only once that restore has succeeded. Error texts pass through scrub,
 * which masks the batch's secrets. config_set and config_set_for_edit are the one-change entries.
 */
#include "brindlex/config/config.h"

#include "brindlex/config/config_batch.h"
#include "brindlex/config/edit_steps.h"
#include "brindlex/config/preflight.h"
#include "brindlex/config/write_lock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::config";

using Snapshot = std::optional<std::string>;

std::string_view step_label(ConfigChange::Kind kind) {
  switch (kind) {
    case ConfigChange::Kind::Init: return "config init";
    case ConfigChange::Kind::Set: return "config set";
    case ConfigChange::Kind::SetSecret: return "config set(secret)";
  }
  return "config set";
}

// Set and SetSecret produce the same arguments; they differ in their label and in how output is
// masked. Init has no value, so change.value is ignored for it.
std::vector<std::string> change_args(const ConfigChange& change) {
  if (change.kind == ConfigChange::Kind::Init) return {"config", "init", change.key, "--json"};
  return {"config", "set", change.key, change.value, "--no-interactive", "--json"};
}

std::string os_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

std::expected<void, ConfigWriteError> tighten_config_file_modes(const fs::path& dir) {
  for (const char* name : {"config.toml", "config.toml.bak"}) {
    const fs::path path = dir / name;
    struct stat st{};
    // A missing file is skipped; a link is never followed into somebody else's file.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (::chmod(path.c_str(), 0600) != 0) {
      return std::unexpected(ConfigWriteError::io("文件权限收紧", display_path(path), core::os_error_text(errno)));
    }
  }
  return {};
}

// Requires the folder to exist. The result of the mode call is dropped, because the atomic write
// has already asked for 0600.
std::expected<void, ConfigWriteError> write_config_backup(const fs::path& dir, std::string_view bytes) {
  const fs::path backup = dir / "config.toml.bak";
  if (auto written = write_config_atomic(backup, bytes); !written) {
    return std::unexpected(ConfigWriteError::io("备份", display_path(backup), os_text(written.error())));
  }
  core::set_mode_nofollow(backup, 0600);
  return {};
}

std::expected<void, ConfigWriteError> restore_config_snapshot(const fs::path& dir, const Snapshot& snapshot) {
  const fs::path path = dir / "config.toml";
  // No snapshot means the file did not exist before the batch, so restoring means deleting it; one
  // that is already gone is fine.
  if (!snapshot) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(ConfigWriteError::io("回滚", display_path(path), core::os_error_text(errno)));
    }
  } else {
    if (auto written = write_config_atomic(path, *snapshot); !written) {
      return std::unexpected(ConfigWriteError::io("回滚", display_path(path), os_text(written.error())));
    }
    // Read back and compared byte for byte, so a rollback is reported as done only when the disk
    // really holds the old content.
    auto back = core::read_file(path);
    if (!back) return std::unexpected(ConfigWriteError::io("回滚后校验", display_path(path), os_text(back.error())));
    if (*back != *snapshot) {
      return std::unexpected(ConfigWriteError::io("回滚后校验", display_path(path), "内容与备份不一致"));
    }
  }
  if (auto tightened = tighten_config_file_modes(dir); !tightened) return tightened;
  log::info(kLog, "config: 已回滚到写入前的内容（{}）", display_path(path));
  return {};
}

void replace_all(std::string& text, std::string_view secret) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (secret.empty()) return;
  // Continues after the inserted "***". With the secret "*", "a*b" becomes "a***b" and the search
  // resumes at index 4; resuming at 1 would match its own output forever.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}

// Every secret of the batch out of every text an error carries, whichever run printed it.
ConfigWriteError scrub(ConfigWriteError error, const std::vector<std::string_view>& secrets) {
  for (std::string_view secret : secrets) {
    for (std::string* text : {&error.subject, &error.detail, &error.line, &error.output}) replace_all(*text, secret);
  }
  return error;
}

// A refused key or value, before anything has run.
std::optional<ConfigWriteError> refuse_unsafe(const ConfigChange& change) {
  std::string label(step_label(change.kind));
  if (change.key.empty()) return ConfigWriteError::cli(label, change.key, "键为空，拒绝写入");
  if (auto why = unsafe_cli_text(change.key)) {
    // The key is quoted because it may hold control characters. The error for a bad value names
    // the key and the reason but leaves the value out, as it may be a secret.
    return ConfigWriteError::cli(label, core::quote_debug(change.key), fmt::format("键{}，拒绝写入", *why));
  }
  if (change.kind == ConfigChange::Kind::Init) return std::nullopt;
  if (auto why = unsafe_cli_text(change.value))
    return ConfigWriteError::cli(label, change.key, fmt::format("值{}，拒绝写入", *why));
  return std::nullopt;
}

// What a batch may not go on from: a record that could not be put back or moved aside,
// or one whose writer still runs (its batch would lose its own snapshot to ours).
std::optional<ConfigWriteError> refuse_after_recovery(const fs::path& dir, const BatchRecovery& recovery) {
  const std::string record = display_path(dir / kBatchRecordName);
  switch (recovery.outcome) {
    case BatchRecovery::Outcome::RestoreFailed:
    case BatchRecovery::Outcome::KeepAsideFailed:
      return ConfigWriteError::io("恢复中断的批次", record, recovery.detail);
    case BatchRecovery::Outcome::LeftAlone:
      return ConfigWriteError::io(
          "快照", record, fmt::format("另一个配置批次（pid {}）尚未结束", recovery.record ? recovery.record->pid : 0));
    // Other outcomes leave nothing in the way, so the batch may proceed.
    default: return std::nullopt;
  }
}

// The changes stay applied after a failed backup or mode tightening (the batch itself
// passed), so the record goes as after a success.
std::unexpected<ConfigWriteError> end_with(BatchJournal& journal, std::unexpected<ConfigWriteError> failure) {
  (void)journal.finish();
  // The result of finish is dropped so that the caller sees the original failure.
  return failure;
}

}  // namespace

std::optional<std::string> unsafe_cli_text(std::string_view text) {
  if (text.starts_with("-")) return "以“-”开头，会被当成命令行选项";
  // Read as unsigned, so UTF-8 bytes from 0x80 up pass; as signed chars they would be negative and
  // fail the < 0x20 test. A tab (0x09) is refused, and empty text passes.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return "含控制字符或换行";
  }
  return std::nullopt;
}

std::expected<void, std::error_code> write_config_atomic(const fs::path& path, std::string_view bytes,
                                                         const fs::path& temp_path) {
  core::AtomicWriteOptions options;
  options.temp_path = temp_path;
  options.mode = 0600;
  options.exclusive = true;
  options.sync_parent = true;
  // The folder must already exist; apply_config_change creates it before its first write.
  options.create_parent = false;
  auto written = core::write_file_atomic(path, bytes, options);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

std::optional<std::string> read_config_snapshot(const fs::path& dir) {
  auto bytes = core::read_file(dir / "config.toml");
  // A missing file and an unreadable one look the same here. apply_config_change needs that
  // difference and therefore reads the file itself.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool put_back_config_snapshot(const fs::path& dir, const std::optional<std::string>& snapshot,
                              std::string_view log_target, std::string_view who) {
  if (read_config_snapshot(dir) == snapshot) return true;
  // A file that appeared since the snapshot is left in place and reported as not restored, whereas
  // restore_config_snapshot would delete it.
  if (!snapshot) return false;
  // Atomically and read back: a crash mid-write must not leave half a file, and a write
  // that failed must not be reported as a restore.
  if (auto written = write_config_atomic(dir / "config.toml", *snapshot); !written) {
    log::warn(log_target, "{}: 回滚 config.toml 失败：{}", who, written.error().message());
  }
  // The content on disk decides the answer, whatever the write reported.
  return read_config_snapshot(dir) == snapshot;
}

std::expected<void, ConfigWriteError> apply_config_change(const CliTarget& target,
                                                          const std::vector<ConfigChange>& changes) {
  // Views into the caller's changes, which must stay alive and unmodified for the whole call. The
  // loop checks all changes before anything touches the disk.
  std::vector<std::string_view> secrets;
  for (const ConfigChange& change : changes) {
    if (auto refused = refuse_unsafe(change)) return std::unexpected(*refused);
    if (change.kind == ConfigChange::Kind::SetSecret && !change.value.empty()) secrets.push_back(change.value);
  }
  // A command run accepts one secret to mask, so the final checks get the first; fail scrubs the
  // error with the full list.
  const std::optional<std::string_view> batch_secret =
      secrets.empty() ? std::nullopt : std::optional<std::string_view>(secrets.front());
  auto fail = [&](ConfigWriteError error) { return std::unexpected(scrub(std::move(error), secrets)); };

  const fs::path& dir = target.config_dir;
  const fs::path path = dir / "config.toml";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ConfigWriteError::io("目录初始化", display_path(dir), os_text(ec)));
  // Owner-only access to the folder, applied on each batch, so a folder that existed with wider
  // rights is narrowed too.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(ConfigWriteError::io("目录权限收紧", display_path(dir), core::os_error_text(errno)));
  }

  // Two batches on one folder would restore each other's snapshots over committed edits.
  auto lock = acquire_write_lock(dir);
  // The lock lives until the function returns and so covers recovery, the changes and any
  // rollback.
  if (!lock) {
    const auto& e = lock.error();
    return fail(ConfigWriteError::io("加锁", display_path(dir / ".write.lock"),
                                     e.kind == WriteLockError::Kind::Timeout ? "配置正在被占用，稍后再试" : e.text));
  }

  // A batch a kill interrupted is put back before this one reads the file.
  if (auto refused = refuse_after_recovery(dir, recover_interrupted_batch(dir))) return fail(*refused);

  Snapshot snapshot;
  if (auto bytes = core::read_file(path)) {
    // The lint sees a lossy UTF-8 copy while the snapshot keeps the raw bytes, so a rollback
    // restores the file exactly.
    auto problems = preflight_lint(core::utf8_lossy(*bytes));
    if (!problems.empty()) return fail(ConfigWriteError::preflight(display_path(path), std::move(problems)));
    snapshot = std::move(*bytes);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    // Only a missing file may leave the snapshot empty. Treating another read error the same way
    // would make a rollback delete a file that exists.
    return fail(ConfigWriteError::io("读取", display_path(path), os_text(bytes.error())));
  }
  const fs::path backup = dir / "config.toml.bak";
  // The earlier backup is kept as well, so that undoing the batch can bring back both files.
  Snapshot backup_before;
  if (auto bytes = core::read_file(backup)) {
    backup_before = std::move(*bytes);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    return fail(ConfigWriteError::io("读取", display_path(backup), os_text(bytes.error())));
  }

  // The snapshot on disk too, before the first change: a kill from here on is undone at
  // the next start instead of leaving part of the batch applied.
  auto journal = BatchJournal::begin(dir, {{"config.toml", snapshot}, {"config.toml.bak", backup_before}},
                                     static_cast<std::uint32_t>(changes.size()));
  if (!journal) {
    return fail(ConfigWriteError::io("快照", display_path(dir / kBatchRecordName), os_text(journal.error())));
  }

  auto roll_back_change = [&](ConfigWriteError error) {
    // Restore first, then drop the record: the other way round, a kill in between would leave a
    // partly applied batch with nothing to undo it. The backup has not been rewritten yet at this
    // stage.
    if (auto restored = restore_config_snapshot(dir, snapshot); !restored) {
      // The record stays, so the next start tries the restore again.
      return fail(ConfigWriteError::rollback_failed(
          display_path(path), display_path(backup),
          fmt::format("{}；随后回滚也未成功", fmt_config_write_error(scrub(error, secrets)))));
    }
    (void)journal->finish();
    return fail(std::move(error));
  };
  auto roll_back_check = [&](std::string detail) {
    bool restored = restore_config_snapshot(dir, snapshot).has_value();
    // After a failed check the restored content also becomes the backup. The restored flag tells
    // the caller whether the old configuration is back.
    if (restored && snapshot) (void)write_config_backup(dir, *snapshot);
    if (restored) (void)journal->finish();
    return fail(ConfigWriteError::validate(display_path(path), std::move(detail), restored));
  };

  std::uint32_t step = 0;
  for (const ConfigChange& change : changes) {
    // Steps count on past the changes: a batch of two uses 1 and 2, then 3 for migrate, 4 for
    // status and 5 for the backup.
    journal->mark_step(++step);
    const std::string_view label = step_label(change.kind);
    log::debug(kLog, "config: apply {} ({})", label, change.key);
    std::optional<std::string_view> secret;
    if (change.kind == ConfigChange::Kind::SetSecret) secret = change.value;
    auto run =
        run_as_start_edit_step(dir, [&] { return run_brindlex_cli(target, label, change_args(change), secret); });
    // Two separate failures: the command could not be run at all, or it ran and reported an error,
    // which the next test handles.
    if (!run) return roll_back_change(run.error());
    if (!run->success()) {
      // Standard output serves as the reason when the error stream is blank; trimming decides the
      // choice but does not alter the text.
      const std::string& reason = core::trim(run->err).empty() ? run->out : run->err;
      return roll_back_change(
          ConfigWriteError::cli(std::string(label), change.key, mask_cli_text(reason, secret), run->exit_code()));
    }
  }

  journal->mark_step(++step);
  // Run after the changes, this also shows whether the CLI can parse the resulting file; a failing
  // exit rolls the batch back.
  auto migrate = run_as_start_edit_step(
      dir, [&] { return run_brindlex_cli(target, "config migrate", {"config", "migrate"}, batch_secret); });
  if (!migrate) return roll_back_check(fmt_config_write_error(scrub(migrate.error(), secrets)));
  if (!migrate->success()) {
    return roll_back_check(fmt::format("CLI 无法解析该配置：{}", mask_cli_text(migrate->err, batch_secret)));
  }
  journal->mark_step(++step);
  auto status = run_brindlex_cli(target, "status", {"status"}, batch_secret);
  if (!status) return roll_back_check(fmt_config_write_error(scrub(status.error(), secrets)));
  // Status is judged by its text, not its exit code. The newline keeps the end of one stream and
  // the start of the other from joining into a false match.
  if ((status->err + "\n" + status->out).find("malformed") != std::string::npos) {
    return roll_back_check("status 报告配置格式异常（malformed）");
  }

  journal->mark_step(++step);
  // Written only after both checks pass, so the backup holds the configuration from just before
  // this batch. A first configuration has no predecessor and gets no backup.
  if (snapshot) {
    if (auto backed = write_config_backup(dir, *snapshot); !backed) return end_with(*journal, fail(backed.error()));
  }
  if (auto tightened = tighten_config_file_modes(dir); !tightened) return end_with(*journal, fail(tightened.error()));
  if (auto finished = journal->finish(); !finished) {
    // A record that stays would undo this batch at the next start; undo it now instead,
    // so that what the caller is told holds.
    (void)put_back_batch_files(dir, {{"config.toml", snapshot}, {"config.toml.bak", backup_before}});
    return fail(ConfigWriteError::io("快照清理", display_path(dir / kBatchRecordName), os_text(finished.error())));
  }
  return {};
}

std::expected<void, ConfigEditError> config_set_for_edit(const CliTarget& target, std::string_view key,
                                                         std::string_view value) {
  // Reduces the detailed write error to its formatted text, for callers that report
  // ConfigEditError.
  if (auto set = config_set(target, key, value); !set)
    return std::unexpected(ConfigEditError::cli(fmt_config_write_error(set.error())));
  return {};
}

std::expected<void, ConfigWriteError> config_set(const CliTarget& target, std::string_view key,
                                                 std::string_view value) {
  // Even a single value runs as a full batch, with lock, journal, migrate and status, so related
  // changes are cheaper in one apply_config_change call and are undone together.
  return apply_config_change(target, {ConfigChange::set(std::string(key), std::string(value))});
}

}  // namespace ostrel::brindlex
