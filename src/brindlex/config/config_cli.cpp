#include "brindlex/config/config_cli.h"

#include "brindlex/config/alias.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/try.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::config";
constexpr std::size_t kComplaintClip = 200;
constexpr std::size_t kErrorTextClip = 400;

std::string_view ltrim_ascii(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  return s;
}

void sort_unique(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

ConfigWriteError complaint_error(std::string_view step, const Complaint& complaint, std::string_view stream,
                                 std::optional<std::string_view> secret) {
  std::string line = core::cut_chars(mask_cli_text(complaint.line, secret), kComplaintClip);
  std::string output = core::cut_chars(mask_cli_text(stream, secret), kComplaintClip);
  if (complaint.kind == ComplaintKind::Usage) return ConfigWriteError::usage(std::string(step), line, output);
  return ConfigWriteError::cli_error(std::string(step), line, output);
}

// The complaint of standard output, else of standard error.
std::optional<ConfigWriteError> complaint_of(std::string_view step, const std::string& out, const std::string& err,
                                             std::optional<std::string_view> secret) {
  if (auto c = find_complaint(out)) return complaint_error(step, *c, out, secret);
  if (auto c = find_complaint(err)) return complaint_error(step, *c, err, secret);
  return std::nullopt;
}

}  // namespace

CliTarget cli_target_new(fs::path binary, fs::path config_dir) {
  return CliTarget{std::move(binary), std::move(config_dir), kCliTimeout};
}

std::string mask_cli_text(std::string_view text, std::optional<std::string_view> secret) {
  std::string masked(text);
  if (secret && !secret->empty()) {
    for (std::size_t at = masked.find(*secret); at != std::string::npos; at = masked.find(*secret, at + 3)) {
      masked.replace(at, secret->size(), "***");
    }
  }
  std::string redacted = core::redact_secrets(masked);
  return core::cut_chars(core::trim(redacted), kErrorTextClip);
}

std::vector<std::string> cli_argv(const CliTarget& target, const std::vector<std::string>& args) {
  std::vector<std::string> argv = args;
  std::size_t at = std::min<std::size_t>(2, argv.size());
  argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(at), {"--config-dir", target.config_dir.string()});
  return argv;
}

std::optional<Complaint> find_complaint(std::string_view stream) {
  for (std::string_view raw : core::split_lines(stream)) {
    std::string_view line = ltrim_ascii(raw);
    if (core::trim(line).empty()) continue;
    for (auto [prefix, kind] : {std::pair{"Usage:", ComplaintKind::Usage}, std::pair{"usage:", ComplaintKind::Usage},
                                std::pair{"Error:", ComplaintKind::Error}, std::pair{"error:", ComplaintKind::Error}}) {
      if (line.size() >= 6 && line.starts_with(prefix)) return Complaint{kind, std::string(line)};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::expected<CliOutput, ConfigWriteError> run_brindlex_cli(const CliTarget& target, std::string_view step,
                                                            const std::vector<std::string>& args,
                                                            std::optional<std::string_view> secret) {
  core::SpawnSpec spec;
  spec.argv.push_back(target.binary.string());
  for (auto& a : cli_argv(target, args)) spec.argv.push_back(std::move(a));
  spec.etxtbsy_tries = 3;
  spec.etxtbsy_pause = std::chrono::milliseconds(40);
  // A run must not outlive the program that waits for it.
  spec.parent_death_signal = SIGKILL;
  // The arguments may carry a secret value: only the step is logged.
  log::debug(kLog, "cli: run「{}」", step);

  const std::string subject = display_path(target.config_dir / "config.toml");
  auto run = core::run_capture(std::move(spec),
                               core::CaptureOptions{.timeout = target.timeout, .poll = std::chrono::milliseconds(20)});
  if (!run) {
    const auto& e = run.error();
    std::string detail;
    switch (e.kind) {
      case core::CaptureError::Kind::Spawn:
        detail = e.errnum == ENOENT
                     ? fmt::format("找不到 {}：{}", display_path(target.binary), core::os_error_text(e.errnum))
                     : core::os_error_text(e.errnum);
        detail = mask_cli_text(detail, secret);
        break;
      case core::CaptureError::Kind::TimedOut:
        detail = fmt::format("{} 超过 {} 秒无响应", display_path(target.binary), seconds_text(target.timeout));
        break;
      default: detail = mask_cli_text(e.text(), secret); break;
    }
    return std::unexpected(ConfigWriteError::cli(std::string(step), subject, std::move(detail)));
  }

  CliOutput output{core::utf8_lossy(run->out), core::utf8_lossy(run->err), run->status};
  if (output.success()) {
    if (auto complaint = complaint_of(step, output.out, output.err, secret)) return std::unexpected(*complaint);
  }
  return output;
}

std::expected<SubcommandOutput, ConfigWriteError> run_brindlex_subcommand(const CliTarget& target,
                                                                          std::string_view step,
                                                                          const std::vector<std::string>& args) {
  OSTREL_TRY(run, run_brindlex_cli(target, step, args));
  if (auto complaint = complaint_of(step, run->out, run->err, std::nullopt)) return std::unexpected(*complaint);
  return SubcommandOutput{std::move(run->out), std::move(run->err), run->success()};
}

std::optional<core::Json> parse_json_envelope(std::string_view text) {
  std::string_view trimmed = core::trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto whole = core::parse_json(trimmed)) return whole;
  std::size_t open = trimmed.find('{');
  std::size_t close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return std::nullopt;
  return core::parse_json(trimmed.substr(open, close - open + 1));
}

namespace {

// What a `config get` printed, told apart as far as its readers need.
struct GetAnswer {
  enum class Kind { NoEnvelope, NotFound, Secret, Value, Nothing };
  Kind kind = Kind::Nothing;
  core::Json value;        // Value
  bool populated = false;  // Secret
};

GetAnswer get_answer(const CliOutput& run) {
  auto envelope = parse_json_envelope(run.out);
  if (!envelope) envelope = parse_json_envelope(run.err);
  if (!envelope) return {GetAnswer::Kind::NoEnvelope};
  if (!envelope->is_object() || envelope->empty()) return {};
  if (auto code = envelope->find("code"); code != envelope->end() && *code == "path_not_found") {
    return {GetAnswer::Kind::NotFound};
  }
  if (auto populated = envelope->find("populated"); populated != envelope->end() && populated->is_boolean()) {
    return {GetAnswer::Kind::Secret, nullptr, populated->get<bool>()};
  }
  if (auto value = envelope->find("value"); value != envelope->end())
    return {GetAnswer::Kind::Value, std::move(*value)};
  return {};
}

std::expected<CliOutput, ConfigWriteError> run_config_get(const CliTarget& target, std::string_view key) {
  return run_brindlex_cli(target, "config get", {"config", "get", std::string(key), "--json"});
}

std::expected<ConfigValue, ConfigWriteError> config_value_of(std::string_view key, GetAnswer answer) {
  switch (answer.kind) {
    case GetAnswer::Kind::NoEnvelope:
      return std::unexpected(ConfigWriteError::cli("config get", std::string(key), "CLI 没有返回可解析的 JSON 信封"));
    case GetAnswer::Kind::Secret: return ConfigValue::secret(answer.populated);
    case GetAnswer::Kind::Value: return ConfigValue::of(std::move(answer.value));
    case GetAnswer::Kind::NotFound:
    case GetAnswer::Kind::Nothing: break;
  }
  return ConfigValue::absent();
}

}  // namespace

std::expected<ConfigValue, ConfigWriteError> cli_config_get(const CliTarget& target, std::string_view key) {
  OSTREL_TRY(run, run_config_get(target, key));
  return config_value_of(key, get_answer(*run));
}

ConfigTableRead::ConfigTableRead(const CliTarget& target, std::string table)
    : target_(target), table_(std::move(table)) {}

void ConfigTableRead::read() {
  auto run = run_config_get(target_, table_);
  if (!run) {
    // The runner's own failures (start, wait, time-out) would meet every key's read alike;
    // a complaint may be about the table only.
    if (run.error().kind == ConfigWriteError::Kind::Cli) {
      state_ = State::Failed;
      error_ = std::move(run.error());
    } else {
      state_ = State::PerKey;
    }
    return;
  }
  GetAnswer answer = get_answer(*run);
  if (answer.kind == GetAnswer::Kind::NotFound) {
    state_ = State::Missing;
  } else if (answer.kind == GetAnswer::Kind::Value && answer.value.is_object()) {
    state_ = State::Table;
    value_ = std::move(answer.value);
  } else {
    state_ = State::PerKey;
  }
}

std::expected<ConfigValue, ConfigWriteError> ConfigTableRead::get(std::string_view path) {
  if (state_ == State::Unread) read();
  const std::string key = fmt::format("{}.{}", table_, path);
  switch (state_) {
    case State::Failed: return std::unexpected(*error_);
    case State::Missing: return ConfigValue::absent();
    case State::Unread:
    case State::PerKey: return cli_config_get(target_, key);
    case State::Table: break;
  }
  const core::Json* at = &value_;
  for (std::string_view rest = path;;) {
    const std::size_t dot = rest.find('.');
    const std::string segment(rest.substr(0, dot));
    // Below a plain value the daemon's own answer for the key decides.
    if (!at->is_object()) return cli_config_get(target_, key);
    auto it = at->find(segment);
    if (it == at->end()) return ConfigValue::absent();
    at = &*it;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return ConfigValue::of(*at);
}

std::vector<std::string> agent_aliases_from_list_output(std::string_view text) {
  std::vector<std::string> aliases;
  for (std::string_view raw : core::split_lines(text)) {
    std::string_view line = core::trim(raw);
    if (line.empty()) continue;
    bool plain = std::all_of(line.begin(), line.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '-';
    });
    if (plain) aliases.emplace_back(line);
  }
  return aliases;
}

std::vector<std::string> agent_aliases_from_sections(const std::vector<std::string>& sections) {
  constexpr std::string_view prefix = "agents.";
  std::vector<std::string> aliases;
  for (const std::string& name : sections) {
    if (name.size() < prefix.size() || !name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    std::string_view alias = core::trim(rest.substr(0, rest.find('.')));
    if (!alias.empty()) aliases.emplace_back(alias);
  }
  return aliases;
}

std::expected<std::vector<std::string>, ConfigWriteError> cli_agents_list(const CliTarget& target) {
  std::vector<std::string> aliases;
  if (auto run = run_brindlex_cli(target, "agents list", {"agents", "list"}); run && run->success()) {
    aliases = agent_aliases_from_list_output(run->out);
  } else if (!run) {
    log::debug(kLog, "cli: agents list 失败，改读表头：{}", fmt_config_write_error(run.error()));
  }
  sort_unique(aliases);
  if (aliases.empty()) {
    OSTREL_TRY(sections, read_config_toml(target.config_dir));
    aliases = agent_aliases_from_sections(*sections);
    sort_unique(aliases);
  }
  std::erase_if(aliases, [](const std::string& alias) {
    if (validate_alias(alias)) return false;
    log::warn(kLog, "config: 跳过不合法的 agent 别名 {}", core::quote_debug(alias));
    return true;
  });
  return aliases;
}

std::expected<std::vector<std::string>, ConfigWriteError> read_config_toml(const fs::path& config_dir) {
  const fs::path path = config_dir / "config.toml";
  auto bytes = core::read_file(path);
  if (!bytes) {
    return std::unexpected(
        ConfigWriteError::io("读取", display_path(path), core::os_error_text(bytes.error().value())));
  }
  if (!core::is_valid_utf8(*bytes)) {
    return std::unexpected(ConfigWriteError::io("读取", display_path(path), "stream did not contain valid UTF-8"));
  }
  std::vector<std::string> sections;
  for (std::string_view raw : core::split_lines(*bytes)) {
    std::string_view line = core::trim(raw);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']' || line.starts_with("[[")) continue;
    std::string_view inner = line.substr(1, line.size() - 2);
    if (inner.empty() || inner.find('#') != std::string_view::npos) continue;
    sections.emplace_back(core::trim(inner));
  }
  sort_unique(sections);
  return sections;
}

std::expected<std::pair<fs::path, fs::path>, ConfigEditError> require_runtime_config_dir(const RuntimeFacts& facts) {
  if (!facts.located_binary) {
    return std::unexpected(ConfigEditError::cli("找不到运行时程序：本次会话还没定位过它。请重启应用。"));
  }
  if (facts.port == 0) {
    if (facts.needs_key) {
      return std::unexpected(ConfigEditError::cli("运行时还没启动：缺 API Key。设置 → 模型配置 → 填写 API Key"));
    }
    if (const auto& failure = facts.last_boot_failure) {
      const std::string& reason = failure->reason.empty() ? failure->title : failure->reason;
      return std::unexpected(ConfigEditError::cli(
          fmt::format("运行时启动失败：{}。{}（日志：{}）", reason, failure->action, failure->log_path)));
    }
  }
  return std::pair{*facts.located_binary, core::data_root() / "config"};
}

std::expected<CliTarget, ConfigEditError> require_cli_target(const RuntimeFacts& facts) {
  OSTREL_TRY(dirs, require_runtime_config_dir(facts));
  return cli_target_new(std::move(dirs->first), std::move(dirs->second));
}

}  // namespace ostrel::brindlex
