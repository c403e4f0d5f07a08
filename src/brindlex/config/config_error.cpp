/*
 * Builds the two error types of the configuration code and turns each into a short fixed code and
 * a Chinese text for the user. The factories fill the fields of their own kind and leave the
 * others at their defaults; the formatters switch on the kind and read just the fields that kind
 * fills. A new kind therefore needs its code, its text and its fields kept in step. A write error
 * leaves as a (code, text) pair, an edit error as JSON made from the same two steps.
 */
#include "brindlex/config/config_error.h"

#include "core/json_record.h"
#include "core/text.h"

#include <fmt/format.h>

namespace ostrel::brindlex {

ConfigWriteError ConfigWriteError::io(std::string step, std::string path, std::string detail) {
  ConfigWriteError e;
  e.kind = Kind::Io;
  e.step = std::move(step);
  e.path = std::move(path);
  e.detail = std::move(detail);
  return e;
}

// An empty exit code stands for a run that gave none; the text still prints that slot, so the
// sentence keeps its form.
ConfigWriteError ConfigWriteError::cli(std::string step, std::string subject, std::string detail,
                                       std::optional<int> exit_code) {
  ConfigWriteError e;
  e.kind = Kind::Cli;
  e.step = std::move(step);
  e.subject = std::move(subject);
  e.detail = std::move(detail);
  e.exit_code = exit_code;
  return e;
}

ConfigWriteError ConfigWriteError::usage(std::string step, std::string line, std::string output) {
  ConfigWriteError e;
  e.kind = Kind::Usage;
  e.step = std::move(step);
  e.line = std::move(line);
  e.output = std::move(output);
  return e;
}

// Both complaint kinds carry the same three fields, so this goes through usage() and then changes
// the kind. The kind has to be set afterwards, since usage() writes its own.
ConfigWriteError ConfigWriteError::cli_error(std::string step, std::string line, std::string output) {
  ConfigWriteError e = usage(std::move(step), std::move(line), std::move(output));
  e.kind = Kind::CliError;
  return e;
}

ConfigWriteError ConfigWriteError::validate(std::string path, std::string detail, bool rolled_back) {
  ConfigWriteError e;
  e.kind = Kind::Validate;
  e.path = std::move(path);
  e.detail = std::move(detail);
  e.rolled_back = rolled_back;
  return e;
}

ConfigWriteError ConfigWriteError::preflight(std::string path, std::vector<PreflightProblem> problems) {
  ConfigWriteError e;
  e.kind = Kind::Preflight;
  e.path = std::move(path);
  e.problems = std::move(problems);
  return e;
}

ConfigWriteError ConfigWriteError::rollback_failed(std::string path, std::string backup_path, std::string detail) {
  ConfigWriteError e;
  e.kind = Kind::RollbackFailed;
  e.path = std::move(path);
  e.backup_path = std::move(backup_path);
  e.detail = std::move(detail);
  return e;
}

std::string_view config_write_error_code(ConfigWriteError::Kind kind) {
  using K = ConfigWriteError::Kind;
  // No default case, so that a compiler can point out a kind added without a code.
  switch (kind) {
    case K::Io: return "io";
    case K::Cli: return "cli";
    case K::Usage: return "usage";
    case K::CliError: return "cli-error";
    case K::Validate: return "validate";
    case K::Preflight: return "preflight";
    case K::RollbackFailed: return "rollback-failed";
  }
  // Reached only with a value outside the enumerators; "io" is also the kind a fresh
  // ConfigWriteError starts with.
  return "io";
}

std::string fmt_config_write_error(const ConfigWriteError& e) {
  using K = ConfigWriteError::Kind;
  switch (e.kind) {
    // The step is set between 配置 and 失败, so callers must pass a phrase that reads as a verb there.
    case K::Io: return fmt::format("配置{}失败：{}（{}）", e.step, e.path, e.detail);
    case K::Cli: {
      // The page has always shown the exit code in this form; keep it.
      std::string code = core::debug_option(e.exit_code);
      // The line break belongs to the tail, so an empty detail leaves no blank line at the end.
      std::string tail = e.detail.empty() ? std::string() : "\n" + e.detail;
      return fmt::format("Brindlex CLI 执行「{}」失败：{}（退出码 {}）{}", e.step, e.subject, code, tail);
    }
    // Only the complaint line goes into the text; the clipped stream stays in `output` for callers
    // that want more.
    case K::Usage: return fmt::format("Brindlex CLI 的参数看起来不对（{}）：{}", e.step, e.line);
    case K::CliError: return fmt::format("Brindlex CLI 执行「{}」失败：{}", e.step, e.line);
    // The closing sentence rests on `rolled_back` alone, so it may be true only once the earlier
    // content is back in place.
    case K::Validate:
      return fmt::format("生成的配置未通过校验（{}）：{}{}", e.path, e.detail,
                         e.rolled_back ? "。已回滚到上一次的正确内容。" : "。回滚未执行。");
    case K::Preflight: {
      // Only the first problem is spelled out; the total and a closing "…" stand for the others.
      // Three problems give the count 3, the first in full and "…", while a single one has no "…".
      // The empty test must come first because front() on an empty vector is undefined.
      std::string first = e.problems.empty() ? std::string("未知问题")
                                             : fmt::format("第 {} 行 {}：{}", e.problems.front().line,
                                                           e.problems.front().context, e.problems.front().message);
      return fmt::format("配置未改动：{} 有 {} 处问题，需先修正（{}{}）", e.path, e.problems.size(), first,
                         e.problems.size() >= 2 ? "…" : "");
    }
    case K::RollbackFailed:
      return fmt::format("配置文件已损坏且回滚失败：{}（备份 {}：{}）。请手动用备份恢复。", e.path, e.backup_path,
                         e.detail);
  }
  return {};
}

std::pair<std::string, std::string> config_write_error_parts(const ConfigWriteError& error) {
  return {std::string(config_write_error_code(error.kind)), fmt_config_write_error(error)};
}

std::string_view config_edit_error_code(ConfigEditError::Kind kind) {
  using K = ConfigEditError::Kind;
  switch (kind) {
    case K::AliasInvalid: return "alias-invalid";
    case K::AliasReserved: return "alias-reserved";
    case K::AliasExists: return "alias-exists";
    case K::NotFound: return "not-found";
    case K::ConfigBusy: return "config-busy";
    case K::Cli: return "cli";
    case K::GatewayRunning: return "gateway-running";
    case K::IdentityFormatMismatch: return "identity-format-mismatch";
    case K::NotEditable: return "not-editable";
    case K::InvalidUtf8: return "invalid-utf8";
    case K::TooLarge: return "too-large";
    case K::BinaryContent: return "binary-content";
    case K::SecretInIdentity: return "secret-in-identity";
    case K::RollbackFailed: return "rollback-failed";
    case K::NotImplemented: return "not-implemented";
    case K::ProviderNotFound: return "provider-not-found";
  }
  // Fallback for a value outside the enumerators, equal to the default kind of ConfigEditError.
  return "cli";
}

std::string fmt_config_edit_error(const ConfigEditError& e) {
  using K = ConfigEditError::Kind;
  // The kinds named here keep only a piece of the sentence in `text`, such as an alias or a file
  // name, and the wording is added around it.
  switch (e.kind) {
    case K::AliasInvalid:
      return fmt::format(
          "别名「{}」不合法：只能用小写字母、数字和下划线（不能有连字符或大写），必须以字母或数字开头、不能以划线结尾（最长 {} 字符）",
          e.text, kAliasMaxLen);
    case K::AliasReserved: return fmt::format("别名「{}」是保留字，换一个", e.text);
    case K::AliasExists: return fmt::format("别名「{}」已经存在", e.text);
    case K::NotFound: return fmt::format("没有别名「{}」的 agent", e.text);
    case K::ConfigBusy: return "配置正在被占用，稍后再试";
    // `size` counts bytes: 70000 gives a text that sets 70000 against the limit of 65536.
    case K::TooLarge: return fmt::format("{} 有 {} 字节，超过上限 {} 字节", e.text, e.size, kIdentityMaxBytes);
    case K::NotImplemented: return fmt::format("{} 尚未实现", e.text);
    case K::ProviderNotFound: return fmt::format("没有提供方「{}」", e.text);
    // The other kinds, Cli and RollbackFailed among them, carry a finished sentence that is shown
    // unchanged. A new kind that stores only a name needs its own case, or the user sees the bare
    // name.
    default: return e.text;
  }
}

// The cause is turned into text first and the result takes the kind RollbackFailed, so the first
// failure lives on only in the wording. As that kind is shown unchanged, a NotFound for "a1" reads
// 没有别名「a1」的 agent followed by the note that the configuration was not restored.
ConfigEditError config_not_restored(const ConfigEditError& cause) {
  return ConfigEditError::of(
      ConfigEditError::Kind::RollbackFailed,
      fmt::format("{}，且配置未能恢复：config.toml 与快照仍不一致", fmt_config_edit_error(cause)));
}

namespace {

// Both members are computed, so the page gets the code and the finished message, never the raw
// `text` or `size`.
constexpr core::JsonRecord kConfigEditErrorJson{
    core::Field{"kind", [](const ConfigEditError& e) { return std::string(config_edit_error_code(e.kind)); }},
    core::Field{"message", [](const ConfigEditError& e) { return fmt_config_edit_error(e); }},
};

}  // namespace

core::OrderedJson config_edit_error_json(const ConfigEditError& error) { return kConfigEditErrorJson.of(error); }

}  // namespace ostrel::brindlex
