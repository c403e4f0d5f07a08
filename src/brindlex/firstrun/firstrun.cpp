#include "brindlex/firstrun/firstrun.h"

#include "brindlex/config/risk_defaults.h"
#include "brindlex/providers/provider.h"
#include "brindlex/supervision/locate.h"
#include "brindlex/supervision/pair.h"
#include "brindlex/supervision/runtime.h"
#include "brindlex/workspace/workspace_seed.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"
#include "core/url.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace ostrel::brindlex::firstrun {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::firstrun";
constexpr std::string_view kNoModelYet = "还没有添加任何模型";

using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

std::string shortest_decimal(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buf, end);
}

bool has_header(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h == name) return true;
  }
  return false;
}

std::string provider_section(std::string_view family) {
  return fmt::format("providers.models.{}.{}", family, kMainAlias);
}

// The host of an absolute URL, without brackets' content changed and without the port.
std::string url_host(std::string_view url) {
  auto p = core::parse_url(url);
  if (!p) return {};
  return p->ipv6 ? "[" + p->host + "]" : p->host;
}

std::string file_detail(const fs::path& toml) {
  return fmt::format("{}（{}）", display_path(toml), permission_text(toml));
}

std::expected<void, FirstrunError> create_config_dir(const fs::path& cfg) {
  std::error_code ec;
  fs::create_directories(cfg, ec);
  if (ec)
    return std::unexpected(FirstrunError::message(fmt::format("创建 {} 失败：{}", display_path(cfg), ec.message())));
  return {};
}

}  // namespace

FirstrunSettings& firstrun_settings() {
  static FirstrunSettings settings{
      env_or("OSTRELAI_MINIMAX_BASE_URL", "https://api.minimaxi.com/v1"),
      env_or("OSTRELAI_MINIMAX_KEY_URL", "https://platform.minimaxi.com/user-center/basic-information/interface-key"),
  };
  return settings;
}

BaselineConfigSpec baseline_config_spec(std::string family, std::string model, std::string base_url) {
  BaselineConfigSpec spec;
  if (family == kPresetFamily && model == kPresetModel) {
    spec.context_window = 1'000'000;
    spec.max_tokens = 98'304;
  }
  spec.context_compact_ratio = 0.8;
  spec.max_history_messages = 200;
  spec.family = std::move(family);
  spec.provider_alias = std::string(kMainAlias);
  spec.base_url = std::move(base_url);
  spec.model = std::move(model);
  spec.main_alias = std::string(kMainAlias);
  spec.risk_profile = std::string(kMainAlias);
  spec.runtime_profile = "default";
  spec.skill_bundle = "official";
  spec.skill_bundle_dir = "shared/skills/official";
  spec.allow_scripts = true;
  return spec;
}

std::vector<ConfigChange> baseline_config_changes(const BaselineConfigSpec& spec) {
  const std::string p = fmt::format("providers.models.{}.{}", spec.family, spec.provider_alias);
  const std::string a = fmt::format("agents.{}", spec.main_alias);
  std::vector<ConfigChange> out;
  out.push_back(ConfigChange::init(p));
  out.push_back(ConfigChange::set(p + ".uri", spec.base_url));
  out.push_back(ConfigChange::set(p + ".model", spec.model));
  if (spec.context_window)
    out.push_back(ConfigChange::set(p + ".context_window", std::to_string(*spec.context_window)));
  if (spec.max_tokens) out.push_back(ConfigChange::set(p + ".max_tokens", std::to_string(*spec.max_tokens)));
  if (spec.api_key) out.push_back(ConfigChange::set_secret(p + ".api_key", *spec.api_key));
  out.push_back(ConfigChange::init("risk_profiles." + spec.risk_profile));
  if (spec.runtime_profile) {
    const std::string r = "runtime_profiles." + *spec.runtime_profile;
    out.push_back(ConfigChange::init(r));
    if (spec.context_compact_ratio) {
      out.push_back(ConfigChange::set(r + ".context_compact_ratio", shortest_decimal(*spec.context_compact_ratio)));
    }
    if (spec.max_history_messages) {
      out.push_back(ConfigChange::set(r + ".max_history_messages", std::to_string(*spec.max_history_messages)));
    }
  }
  if (spec.skill_bundle) {
    out.push_back(ConfigChange::init("skill_bundles." + *spec.skill_bundle));
    if (spec.skill_bundle_dir) {
      out.push_back(ConfigChange::set("skill_bundles." + *spec.skill_bundle + ".directory", *spec.skill_bundle_dir));
    }
  }
  if (spec.allow_scripts)
    out.push_back(ConfigChange::set("skills.allow_scripts", *spec.allow_scripts ? "true" : "false"));
  out.push_back(ConfigChange::init(a));
  out.push_back(ConfigChange::set(a + ".model_provider", spec.family + "." + spec.provider_alias));
  out.push_back(ConfigChange::set(a + ".risk_profile", spec.risk_profile));
  if (spec.skill_bundle)
    out.push_back(ConfigChange::set(a + ".skill_bundles", format_string_list({*spec.skill_bundle})));
  if (spec.runtime_profile) out.push_back(ConfigChange::set(a + ".runtime_profile", *spec.runtime_profile));
  out.push_back(ConfigChange::set(a + ".channels", format_string_list({std::string(kPeerChannel)})));
  out.push_back(ConfigChange::set("risk_profiles." + spec.risk_profile + ".auto_approve",
                                  format_string_list({std::string(kPeerTool)})));
  if (spec.main_alias != kMainAlias) {
    const std::string g = "peer_groups." + peer_group_of(spec.main_alias);
    out.push_back(ConfigChange::set(g + ".channel", std::string(kPeerChannel)));
    out.push_back(ConfigChange::set(g + ".agents", format_string_list({std::string(kMainAlias), spec.main_alias})));
  }
  return out;
}

ConfigState ConfigState::needs_key(std::string reason) {
  return {Kind::NeedsKey, firstrun_settings().key_url, std::move(reason), {}};
}

std::string_view config_state_name(ConfigState::Kind kind) {
  switch (kind) {
    case ConfigState::Kind::Ready: return "ready";
    case ConfigState::Kind::NeedsKey: return "needs-key";
    case ConfigState::Kind::Invalid: return "invalid";
  }
  return "invalid";
}

std::string FirstrunError::text() const {
  if (const auto* m = std::get_if<std::string>(&error)) return *m;
  return fmt_config_write_error(std::get<ConfigWriteError>(error));
}

void fix_path_mode(std::vector<std::string>& changes, const fs::path& path, unsigned mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return;
  const unsigned current = st.st_mode & 07777;
  if (current == mode) return;
  if (::chmod(path.c_str(), mode) != 0) {
    log::warn(kLog, "firstrun: 修正 {} 权限失败（{:o}）：{}", display_path(path), current, core::os_error_text(errno));
    return;
  }
  log::warn(kLog, "firstrun: {} 权限 {:o} → {:o}", display_path(path), current, mode);
  changes.push_back(fmt::format("{} {:o}→{:o}", display_path(path), current, mode));
}

std::vector<std::string> tighten_private_permissions(const fs::path& data_root) {
  std::vector<std::string> changes;
  const fs::path cfg = data_root / "config";
  fix_path_mode(changes, data_root, 0700);
  fix_path_mode(changes, cfg, 0700);
  fix_path_mode(changes, cfg / "config.toml", 0600);
  fix_path_mode(changes, cfg / ".secret_key", 0600);
  fix_path_mode(changes, data_root / "gateway-token", 0600);
  fix_path_mode(changes, data_root / ".config-init-ok", 0600);
  return changes;
}

bool init_marker_matches(const fs::path& data_root) {
  struct stat st{};
  if (::stat((data_root / "config" / "config.toml").c_str(), &st) != 0) return false;
  if (st.st_mtim.tv_sec < 0) return false;
  const auto mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  auto text = core::read_file(data_root / ".config-init-ok", 4096);
  if (!text) return false;
  return core::trim(*text) == fmt::format("bytes={} mtime={}", static_cast<std::uint64_t>(st.st_size), mtime_ns);
}

std::expected<ConfigState, ConfigWriteError> classify_config(const CliTarget& target) {
  const fs::path toml = target.config_dir / "config.toml";
  auto text = core::read_file(toml);
  if (!text || core::trim(*text).empty()) return ConfigState::needs_key(std::string(kNoModelYet));
  auto verdict = validate_gateway_config(target);
  switch (verdict.kind) {
    case ConfigValidation::Kind::Valid: return ConfigState::ready();
    case ConfigValidation::Kind::Invalid:
      if (verdict.problems.size() == 1 && verdict.problems[0].key.ends_with(".api_key"))
        return ConfigState::needs_key("");
      return ConfigState::invalid(std::move(verdict.problems));
    case ConfigValidation::Kind::CheckFailed: break;
  }
  return std::unexpected(ConfigWriteError::cli(verdict.code, display_path(toml), verdict.message, 0));
}

void log_prepare_summary(std::string_view mode, const PrepareReport& report) {
  std::string phases = "[";
  for (std::size_t i = 0; i < report.phases.size(); ++i) {
    if (i > 0) phases += ", ";
    phases += "\"" + report.phases[i].name + "\"";
  }
  phases += "]";
  log::info(kLog, "firstrun: branch={} state={} created={} elapsed_ms={} phases={}", mode,
            config_state_name(report.state.kind), report.created, report.elapsed_ms, phases);
}

std::expected<PrepareReport, FirstrunError> firstrun_prepare_config(const fs::path& data_root, const fs::path& binary,
                                                                    const BaselineConfigSpec&) {
  const auto start = Clock::now();
  const fs::path cfg = data_root / "config";
  const CliTarget target = cli_target_new(binary, cfg);
  PrepareReport report;
  std::string_view mode;
  struct stat st{};
  if (::stat((cfg / "config.toml").c_str(), &st) != 0) {
    OSTREL_CHECK(create_config_dir(cfg));
    report.permission_changes = tighten_private_permissions(data_root);
    report.phases.push_back({core::ms_since(start), "dir"});
    report.phases.push_back({0, "skip-no-baseline"});
    report.state = ConfigState::needs_key(std::string(kNoModelYet));
    report.created = true;
    mode = "fresh+no-key";
  } else {
    report.permission_changes = tighten_private_permissions(data_root);
    if (init_marker_matches(data_root)) {
      report.state = ConfigState::ready();
      mode = "existing+marker";
    } else {
      mode = "existing+validate";
      const auto validate_start = Clock::now();
      auto state = classify_config(target);
      if (!state) return std::unexpected(FirstrunError::write(std::move(state.error())));
      report.phases.push_back({core::ms_since(validate_start), "validate"});
      report.state = std::move(*state);
      if (report.state.kind == ConfigState::Kind::Ready) {
        const auto marker_start = Clock::now();
        if (auto marker = refresh_config_init_marker(data_root); !marker) {
          return std::unexpected(FirstrunError::message(marker.error()));
        }
        report.phases.push_back({core::ms_since(marker_start), "marker"});
      }
    }
  }
  report.elapsed_ms = core::ms_since(start);
  log_prepare_summary(mode, report);
  return report;
}

std::string permission_text(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "缺失";
  return fmt::format("{:o}", st.st_mode & 0777);
}

RuntimeView current_runtime_view() { return {runtime_port(), runtime_needs_key()}; }

std::expected<fs::path, std::string> locate_binary_now(const std::optional<fs::path>& resource_dir,
                                                       const fs::path& data_root) {
  auto outcome = search_runtime_binary(runtime_locate_inputs(resource_dir, data_root));
  if (const auto* found = std::get_if<LocatedRuntime>(&outcome)) return found->path;
  return std::unexpected(fmt_locate_error(std::get<LocateError>(outcome)));
}

namespace {

// `known`, when given, is the verdict already reached on this configuration: it stands in
// for a second validation.
FirstrunStatus compute_status(const fs::path& data_root, const std::optional<fs::path>& resource_dir,
                              const std::optional<fs::path>& binary, const ConfigState* known) {
  const fs::path cfg = data_root / "config";
  const fs::path toml = cfg / "config.toml";
  FirstrunStatus status;
  status.key_url = firstrun_settings().key_url;

  std::error_code ec;
  if (fs::is_directory(cfg, ec)) {
    status.steps.push_back({"dir", "本地目录", "ok", fmt::format("{}（{}）", display_path(cfg), permission_text(cfg))});
  } else {
    status.steps.push_back({"dir", "本地目录", "pending", fmt::format("尚未创建：{}", display_path(cfg))});
  }

  std::optional<fs::path> exe = binary;
  std::string locate_text;
  if (!exe) {
    auto found = locate_binary_now(resource_dir, data_root);
    if (found) {
      exe = *found;
    } else {
      locate_text = found.error();
    }
  }

  FirstrunStep config{"config", "配置文件", "ok", ""};
  const bool toml_exists = fs::exists(toml, ec);
  // The marker, or a start-up's own edits since it: validated either way.
  if (!binary && toml_exists && (init_marker_matches(data_root) || start_edits_trusted(data_root))) {
    config.detail = file_detail(toml);
    status.state = "ready";
  } else if (!toml_exists) {
    config.state = "pending";
    config.detail = "尚未写入基线配置（等填 API Key）";
    status.state = "needs-key";
    status.needs_key_reason = std::string(kNoModelYet);
  } else if (!exe) {
    config.state = "error";
    config.detail = locate_text;
    status.state = "invalid";
  } else {
    std::expected<ConfigState, ConfigWriteError> verdict = !known ? classify_config(cli_target_new(*exe, cfg))
                                                           : known->key_rejected ? ConfigState::ready()
                                                                                 : *known;
    if (!verdict) {
      config.state = "error";
      config.detail = fmt_config_write_error(verdict.error());
      status.state = "invalid";
    } else if (verdict->kind == ConfigState::Kind::Ready) {
      config.detail = file_detail(toml);
      status.state = "ready";
    } else if (verdict->kind == ConfigState::Kind::NeedsKey) {
      config.detail = "已就绪，等待填写 API Key";
      status.state = "needs-key";
      status.needs_key_reason = verdict->reason;
    } else {
      config.state = "error";
      std::string joined;
      for (const auto& p : verdict->problems) {
        if (!joined.empty()) joined += "；";
        joined += fmt::format("{}：{}", p.key, p.message);
      }
      config.detail = joined;
      status.state = "invalid";
    }
  }
  status.steps.push_back(std::move(config));

  const RuntimeView runtime = current_runtime_view();
  if (!exe) {
    status.steps.push_back({"runtime", "本地运行时", "error", "未找到运行时二进制"});
  } else if (runtime.port != 0) {
    status.steps.push_back({"runtime", "本地运行时", "ok", fmt::format("已就绪，127.0.0.1:{}", runtime.port)});
  } else if (runtime.needs_key || status.state == "needs-key") {
    status.steps.push_back({"runtime", "本地运行时", "pending", "等待 API Key 后启动"});
  } else {
    status.steps.push_back({"runtime", "本地运行时", "error", "未启动（可重试）"});
  }

  if (!exe) {
    status.runtime_reason = locate_text;
  } else if (auto reason = core::trim(status.needs_key_reason); !reason.empty()) {
    status.runtime_reason = std::string(reason);
  }
  status.runtime_started = runtime.port != 0;
  return status;
}

constexpr core::JsonRecord kStepJson{
    core::Field{"id", &FirstrunStep::id},
    core::Field{"label", &FirstrunStep::label},
    core::Field{"state", &FirstrunStep::state},
    core::Field{"detail", &FirstrunStep::detail},
};

core::OrderedJson steps_json(const std::vector<FirstrunStep>& steps) { return kStepJson.list_of(steps); }

constexpr core::JsonRecord kStatusJson{
    core::Field{"steps", [](const FirstrunStatus& s) { return steps_json(s.steps); }},
    core::Field{"state", &FirstrunStatus::state},
    core::Field{"keyUrl", &FirstrunStatus::key_url},
    core::Field{"needsKeyReason", &FirstrunStatus::needs_key_reason},
    core::Field{"runtimeReason", &FirstrunStatus::runtime_reason},
    core::Field{"runtimeStarted", &FirstrunStatus::runtime_started},
    core::Field{"runtimeError", &FirstrunStatus::runtime_error},
};

}  // namespace

FirstrunStatus firstrun_compute_status(const fs::path& data_root, const std::optional<fs::path>& resource_dir,
                                       const std::optional<fs::path>& binary) {
  return compute_status(data_root, resource_dir, binary, nullptr);
}

core::OrderedJson firstrun_status_json(const FirstrunStatus& status) { return kStatusJson.of(status); }

std::string write_firstrun_status(const FirstrunStatus& status) {
  return core::to_compact(firstrun_status_json(status));
}

std::string models_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/models";
}

ProbeVerdict probe_models_endpoint(const std::string& url, const std::string& key) {
  if (url.starts_with("http://") && !is_loopback_host(url_host(url))) {
    log::warn(kLog, "firstrun: 用明文 http 向 {} 验证 API Key，key 可能被网络上的人看到", url_host(url));
  }
  core::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.bearer_token = key;
  request.follow_redirects = false;
  request.timeout = firstrun_settings().probe_timeout;
  request.connect_timeout = firstrun_settings().probe_timeout;
  auto response = core::http_send(request);
  if (!response) return {ProbeOutcome::Failed, 0, response.error().text()};
  if (response->status == 401 || response->status == 403) return {ProbeOutcome::Rejected, response->status, {}};
  return {ProbeOutcome::Answered, response->status, {}};
}

namespace {

// The key application of both first-run commands. `baseline`, when given, is written even
// though the provider section exists: provisioning creates that section itself and the
// rest of the baseline (the main agent, its profiles and bundles) must still follow.
std::expected<ConfigState, FirstrunError> apply_key(const fs::path& data_root, const fs::path& binary,
                                                    std::string_view family, std::string_view raw_key,
                                                    const std::optional<std::string>& base_url,
                                                    std::optional<BaselineConfigSpec> baseline) {
  const fs::path cfg = data_root / "config";
  const CliTarget target = cli_target_new(binary, cfg);
  const std::string key(core::trim(raw_key));
  if (key.empty()) return std::unexpected(FirstrunError::message("API Key 不能为空"));

  auto headers = read_config_toml(cfg);
  const bool provider_missing = !headers || !has_header(*headers, provider_section(family));
  const bool risk_missing = !headers || !has_header(*headers, fmt::format("risk_profiles.{}", kMainAlias));

  if (provider_missing && !baseline) {
    baseline =
        baseline_config_spec(std::string(family), std::string(kPresetModel), firstrun_settings().preset_base_url);
  }
  if (baseline) {
    OSTREL_CHECK(create_config_dir(cfg));
    baseline->api_key = key;
    if (auto applied = apply_config_change(target, baseline_config_changes(*baseline)); !applied) {
      return std::unexpected(FirstrunError::write(std::move(applied.error())));
    }
    if (auto links = ensure_agent_peer_links(target); !links) {
      return std::unexpected(FirstrunError::message(
          fmt::format("补齐主机器人的 peer 连接失败：{}", fmt_config_edit_error(links.error()))));
    }
    if (risk_missing) {
      if (auto profile = set_full_risk_profile(target, kMainAlias); !profile) {
        return std::unexpected(FirstrunError::message(
            fmt::format("写默认权限档（完全放行）失败：{}", fmt_config_edit_error(profile.error()))));
      }
    }
    if (auto limits = ensure_default_task_limits(target); !limits) {
      return std::unexpected(FirstrunError::message(fmt::format("补默认任务上限失败：{}", limits.error())));
    }
  }

  if (auto stored = apply_config_change(target, {ConfigChange::set_secret(provider_section(family) + ".api_key", key)});
      !stored) {
    return std::unexpected(FirstrunError::write(std::move(stored.error())));
  }
  (void)tighten_private_permissions(data_root);

  auto classified = classify_config(target);
  if (!classified) return std::unexpected(FirstrunError::write(std::move(classified.error())));
  ConfigState state = std::move(*classified);

  if (state.kind == ConfigState::Kind::Ready && base_url) {
    auto verdict = probe_models_endpoint(models_url(*base_url), key);
    if (verdict.outcome == ProbeOutcome::Rejected) {
      state = ConfigState::needs_key(fmt::format("服务端返回 {}：这把 key 被拒绝了", verdict.status));
      state.key_rejected = true;
    } else if (verdict.outcome == ProbeOutcome::Failed) {
      log::info(kLog, "firstrun: 没能验证 API Key（{}），先按可用处理", verdict.error);
    }
  }
  if (state.kind == ConfigState::Kind::Ready) {
    if (auto marker = refresh_config_init_marker(data_root); !marker) {
      return std::unexpected(FirstrunError::message(marker.error()));
    }
  }
  return state;
}

}  // namespace

std::expected<ConfigState, FirstrunError> apply_firstrun_key(const fs::path& data_root, const fs::path& binary,
                                                             std::string_view family, std::string_view key,
                                                             const std::optional<std::string>& base_url) {
  return apply_key(data_root, binary, family, key, base_url, std::nullopt);
}

FirstrunError rewrite_unsupported_family(FirstrunError error, std::string_view family) {
  const std::string text = error.text();
  for (std::string_view needle : {"Unknown property 'providers.models.", "map-keyed", "list section"}) {
    if (text.find(needle) != std::string::npos) {
      return FirstrunError::message(
          fmt::format("这个厂商暂时不支持：Brindlex 不认 provider family「{}」。换一个厂商试试。", family));
    }
  }
  return error;
}

std::expected<ConfigState, FirstrunError> run_firstrun_provision(const ProvisionInput& input) {
  // The key is checked at the model listing below this root; it is refused before anything is written.
  if (auto listing = core::api_endpoint(input.base_url, "/models"); !listing) {
    return std::unexpected(FirstrunError::message(listing.error()));
  }
  BaselineConfigSpec spec = baseline_config_spec(input.family, input.model, input.base_url);
  if (input.context_window && *input.context_window != 0) spec.context_window = input.context_window;
  if (input.max_tokens && *input.max_tokens != 0) spec.max_tokens = input.max_tokens;

  if (auto prepared = firstrun_prepare_config(input.data_root, input.binary, spec); !prepared) {
    return std::unexpected(rewrite_unsupported_family(std::move(prepared.error()), input.family));
  }
  if (auto seeded = seed_supervisor_persona(input.data_root); !seeded) {
    return std::unexpected(rewrite_unsupported_family(FirstrunError::message(seeded.error()), input.family));
  }

  const CliTarget target = cli_target_new(input.binary, input.data_root / "config");
  const std::string reference = fmt::format("{}.{}", input.family, kMainAlias);
  bool created_provider = false;
  if (!provider_exists(target, reference)) {
    ProviderInput provider;
    provider.base_url = input.base_url;
    provider.model = input.model;
    provider.api_key = input.key;
    provider.wire_api = "chat_completions";
    if (auto created = cli_providers_create(target, input.family, kMainAlias, provider); !created) {
      return std::unexpected(
          rewrite_unsupported_family(FirstrunError::message(fmt_provider_error(created.error())), input.family));
    }
    created_provider = true;
  }

  if (auto bound = config_set(target, "agents.ostrel.model_provider", reference); !bound) {
    return std::unexpected(FirstrunError::message(fmt_config_write_error(bound.error())));
  }

  std::vector<ConfigChange> limits;
  if (spec.context_window && *spec.context_window != 0) {
    limits.push_back(ConfigChange::set(fmt::format("providers.models.{}.ostrel.context_window", input.family),
                                       std::to_string(*spec.context_window)));
  }
  if (spec.max_tokens && *spec.max_tokens != 0) {
    limits.push_back(ConfigChange::set(fmt::format("providers.models.{}.ostrel.max_tokens", input.family),
                                       std::to_string(*spec.max_tokens)));
  }
  if (!limits.empty()) {
    if (auto written = apply_config_change(target, limits); !written) {
      return std::unexpected(FirstrunError::message(fmt_config_write_error(written.error())));
    }
  }

  auto headers = read_config_toml(target.config_dir);
  if (!headers) return std::unexpected(FirstrunError::message(fmt_config_write_error(headers.error())));
  if (!has_header(*headers, "risk_profiles.ostrel")) {
    if (auto init = apply_config_change(target, {ConfigChange::init("risk_profiles.ostrel")}); !init) {
      return std::unexpected(FirstrunError::message(fmt_config_write_error(init.error())));
    }
    if (auto profile = set_full_risk_profile(target, kMainAlias); !profile) {
      return std::unexpected(FirstrunError::message(
          fmt::format("写默认权限档（完全放行）失败：{}", fmt_config_edit_error(profile.error()))));
    }
  }
  if (auto risk = config_set(target, "agents.ostrel.risk_profile", "ostrel"); !risk) {
    return std::unexpected(FirstrunError::message(fmt_config_write_error(risk.error())));
  }
  if (auto links = ensure_agent_peer_links(target); !links) {
    return std::unexpected(
        FirstrunError::message(fmt::format("补齐主机器人的 peer 连接失败：{}", fmt_config_edit_error(links.error()))));
  }

  // A provider this run created has none of the rest of the baseline yet: write it too.
  std::optional<BaselineConfigSpec> baseline;
  if (created_provider) baseline = spec;
  auto state = apply_key(input.data_root, input.binary, input.family, input.key, input.base_url, std::move(baseline));
  if (!state) return state;
  save_model_key_hint(target.config_dir, reference, input.key);
  return state;
}

std::expected<ConfigState, FirstrunError> run_firstrun_submit_key(const fs::path& data_root, const fs::path& binary,
                                                                  std::string_view key,
                                                                  const std::optional<std::string>& base_url) {
  return apply_firstrun_key(data_root, binary, kPresetFamily, key, base_url);
}

std::expected<FirstrunStatus, std::string> firstrun_retry(const fs::path& data_root,
                                                          const std::optional<fs::path>& resource_dir) {
  OSTREL_TRY(binary, locate_binary_now(resource_dir, data_root));
  auto spec =
      baseline_config_spec(std::string(kPresetFamily), std::string(kPresetModel), firstrun_settings().preset_base_url);
  if (auto prepared = firstrun_prepare_config(data_root, *binary, spec); !prepared) {
    return std::unexpected(prepared.error().text());
  }
  return firstrun_compute_status(data_root, resource_dir, std::nullopt);
}

FirstrunStatus finish_firstrun_answer(const fs::path& data_root, const std::optional<fs::path>& resource_dir,
                                      const fs::path& binary, const ConfigState& state, const EnsureRunning& ensure) {
  FirstrunStatus status = compute_status(data_root, resource_dir, binary, &state);
  status.state = std::string(config_state_name(state.kind));
  if (state.kind == ConfigState::Kind::NeedsKey) status.needs_key_reason = state.reason;
  if (state.kind == ConfigState::Kind::Ready) {
    auto started = ensure();
    if (started) {
      status.runtime_started = true;
      status.runtime_error.reset();
    } else {
      status.runtime_started = false;
      status.runtime_error = started.error();
    }
  }
  return status;
}

}  // namespace ostrel::brindlex::firstrun
