/*
 * Manages the model providers in the daemon's configuration: checks input, creates, updates,
 * deletes and lists them. Values are read and written through the command-line and config helpers,
 * while the set of declared providers comes from the section headers of the config file. Changes
 * follow one pattern: check the reference and input, take the write lock, change, then release it
 * before the list is loaded again. Besides the configuration, a small JSON file holds the tail of
 * each key as a display hint, and failures there do not fail the operation.
 */
#include "brindlex/providers/provider.h"

#include "brindlex/config/config.h"
#include "brindlex/config/config_check.h"
#include "brindlex/config/write_lock.h"
#include "core/fs.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "core/url.h"

#include <fmt/format.h>

#include <algorithm>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::provider";
constexpr std::string_view kPrefix = "providers.models.";
constexpr std::string_view kHintFile = "model-key-hints.json";

std::string section_of(std::string_view reference) { return std::string(kPrefix) + std::string(reference); }

// The hint file lies next to the config directory, not in it: for /data/config it is
// /data/model-key-hints.json. An empty path is returned for a directory without a parent, or for
// the root, whose parent is itself; callers take that as having no hint file.
fs::path hint_file(const fs::path& config_dir) {
  const fs::path parent = config_dir.parent_path();
  if (parent.empty() || parent == config_dir) return {};
  return parent / kHintFile;
}

// The lock belongs to the returned guard, so the caller must keep it in a named variable for as
// long as the change runs. A timeout becomes ConfigBusy, so that callers can tell waiting too long
// from other lock failures.
std::expected<WriteLockGuard, ProviderError> lock_config(const CliTarget& target) {
  auto lock = acquire_write_lock(target.config_dir);
  if (lock) return std::move(*lock);
  if (lock.error().kind == WriteLockError::Kind::Timeout)
    return std::unexpected(ProviderError::of(ProviderError::Kind::ConfigBusy));
  return std::unexpected(ProviderError::of(ProviderError::Kind::Cli, lock.error().text));
}

ProviderError cli_error(const ConfigWriteError& e) {
  return ProviderError::of(ProviderError::Kind::Cli, fmt_config_write_error(e));
}

// The parts that decide whether a stored key may stay with a changed address; path and query are
// left out on purpose.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  auto parts = core::parse_url(url);
  if (!parts) return std::nullopt;
  return Origin{parts->scheme, parts->host, parts->port};
}

// The new address as the refusal names it: its origin, never what else it carries.
std::string origin_text(std::string_view url) {
  auto parts = core::parse_url(url);
  if (!parts) return "无法识别的地址";
  return fmt::format("{}://{}", parts->scheme, core::url_authority(*parts));
}

// Refuses to let a saved key follow an address to another server. It applies only when the input
// brings an address and no key. A change of path alone passes, while a change of scheme, host or
// port needs a new key if one is stored. With no readable stored address the origins cannot be
// shown equal, so a stored key leads to refusal there as well.
std::expected<void, ProviderError> keep_key_at_its_origin(const CliTarget& target, std::string_view reference,
                                                          const ProviderInput& input) {
  if (!input.base_url || input.api_key) return {};
  auto stored = config_get_populated(target, section_of(reference) + ".uri");
  if (stored && same_origin(*stored, *input.base_url)) return {};
  if (!provider_has_api_key(target, reference)) return {};
  return std::unexpected(ProviderError::of(
      ProviderError::Kind::Cli,
      fmt::format(
          "API 地址的协议、主机或端口变了（新地址 {}），已保存的 API Key 不会带过去：请同时填写这个地址的 API Key。",
          origin_text(*input.base_url))));
}

// Error output is preferred over normal output, and the line is masked before it enters a message
// the user sees. When both are blank the reason is empty.
std::string reason_of(const SubcommandOutput& out) {
  if (auto line = first_nonempty_line(out.err)) return mask_cli_text(*line);
  if (auto line = first_nonempty_line(out.out)) return mask_cli_text(*line);
  return {};
}

}  // namespace

// JSON null is accepted and means that nothing was given. Absent fields stay nullopt, which the
// write functions read as leaving the stored value alone.
std::expected<ProviderInput, std::string> provider_input_from_json(const core::Json& value) {
  ProviderInput input;
  if (value.is_null()) return input;
  if (!value.is_object()) return std::unexpected("input 必须是一个对象");
  // Both helpers return the problem, so nullopt means success. A missing member and an explicit
  // null are treated alike and leave out untouched.
  auto text = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return fmt::format("input.{} 必须是字符串", key);
    out = it->get<std::string>();
    return std::nullopt;
  };
  auto number = [&](const char* key, std::optional<std::uint64_t>& out) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    auto n = core::json_uint64(*it);
    if (!n) return fmt::format("input.{} 必须是非负整数", key);
    out = n;
    return std::nullopt;
  };
  // The braced list runs all six conversions in the order written before the loop looks at them,
  // so input is fully filled by then. With several bad fields, the first in this order is the one
  // reported: contextWindow before baseUrl.
  for (auto problem : {number("contextWindow", input.context_window), number("maxTokens", input.max_tokens),
                       text("baseUrl", input.base_url), text("model", input.model), text("apiKey", input.api_key),
                       text("wireApi", input.wire_api)}) {
    if (problem) return std::unexpected(*problem);
  }
  return input;
}

// Not libcurl's parser: this check keeps to the forms stored settings have always been
// taken in (a port past 65535 passes, the scheme is case-sensitive).
bool is_valid_http_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = text.substr(0, sep);
  auto rest = text.substr(sep + 3);
  if ((scheme != "http" && scheme != "https") || rest.empty()) return false;
  if (core::has_unicode_space(rest)) return false;
  // The host part ends at the first slash, question mark or hash, or at the end of the text. A
  // remainder such as /v1 leaves it empty, and :8080/v1 leaves only a port; both are refused.
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && host.front() != ':';
}

// Looks only at the fields that are present, so an update may carry a single one. It reads no
// stored state, which lets create and update run it before they take the lock.
std::expected<void, ProviderError> validate_provider_input(const ProviderInput& input) {
  if (input.wire_api && *input.wire_api != "responses" && *input.wire_api != "chat_completions") {
    return std::unexpected(ProviderError::of(ProviderError::Kind::WireApiInvalid, *input.wire_api));
  }
  if (input.base_url && !is_valid_http_url(*input.base_url)) {
    return std::unexpected(ProviderError::of(ProviderError::Kind::BaseUrlInvalid, *input.base_url));
  }
  // A present but blank key is an error rather than a request to clear the stored one; leaving the
  // field out is how a caller keeps the key.
  if (input.api_key && core::trim(*input.api_key).empty()) {
    return std::unexpected(ProviderError::of(ProviderError::Kind::ApiKeyEmpty));
  }
  if (input.model && core::trim(*input.model).empty()) {
    return std::unexpected(ProviderError::of(ProviderError::Kind::Cli, "model 不能是空字符串"));
  }
  // Page text goes to the daemon's command line as a positional value.
  for (const auto* value : {&input.model, &input.base_url}) {
    if (*value) {
      if (auto why = unsafe_cli_text(**value))
        return std::unexpected(ProviderError::of(ProviderError::Kind::Cli, *why));
    }
  }
  return {};
}

// An address that cannot be parsed matches nothing, not even itself, so an unreadable address
// leads to the stricter path in keep_key_at_its_origin.
bool same_origin(std::string_view a, std::string_view b) {
  auto left = origin_of(a);
  auto right = origin_of(b);
  return left && right && *left == *right;
}

// Answers without handing out the key. A Populated result carries just a flag, which is returned
// as it is; for an ordinary value, text that is not empty counts as a key. A bad reference or a
// failed read gives false.
bool provider_has_api_key(const CliTarget& target, std::string_view reference) {
  if (!parse_provider_ref(reference)) return false;
  auto key = cli_config_get(target, section_of(reference) + ".api_key");
  if (!key) return false;
  if (key->kind == ConfigValue::Kind::Populated) return key->populated;
  return key->is_value() && !config_value_text(key->value).empty();
}

// Takes no lock itself; cli_providers_create and provider_update hold it around the call. The key
// check comes first so that a refusal leaves the configuration untouched, and the changes are then
// handed over together in one apply call.
std::expected<void, ProviderError> write_provider_fields(const CliTarget& target, std::string_view reference,
                                                         const ProviderInput& input) {
  OSTREL_CHECK(keep_key_at_its_origin(target, reference, input));
  const std::string section = section_of(reference);
  std::vector<ConfigChange> changes;
  if (input.base_url) changes.push_back(ConfigChange::set(section + ".uri", *input.base_url));
  if (input.model) changes.push_back(ConfigChange::set(section + ".model", *input.model));
  if (input.wire_api) changes.push_back(ConfigChange::set(section + ".wire_api", *input.wire_api));
  // Zero is treated like a field that was not given: the stored number stays, and no limit of 0 is
  // written. The same holds for max_tokens.
  if (input.context_window && *input.context_window != 0) {
    changes.push_back(ConfigChange::set(section + ".context_window", std::to_string(*input.context_window)));
  }
  if (input.max_tokens && *input.max_tokens != 0) {
    changes.push_back(ConfigChange::set(section + ".max_tokens", std::to_string(*input.max_tokens)));
  }
  // Trimmed: a pasted key with a trailing line feed would otherwise be stored and refused.
  if (input.api_key)
    changes.push_back(ConfigChange::set_secret(section + ".api_key", std::string(core::trim(*input.api_key))));
  // Input without usable fields is a success, and the daemon's tools are not called for it.
  if (changes.empty()) return {};
  if (auto applied = apply_config_change(target, changes); !applied) return std::unexpected(cli_error(applied.error()));
  return {};
}

// Trims first, as write_provider_fields does, so that the hint shows the end of the key as it was
// stored and not a pasted line feed.
std::string key_hint_of(std::string_view key) { return std::string(core::last_chars(core::trim(key), 5)); }

// Hints are optional, so a missing, unreadable or malformed file gives an empty map instead of an
// error.
std::map<std::string, std::string> load_model_key_hints(const fs::path& config_dir) {
  std::map<std::string, std::string> hints;
  const fs::path file = hint_file(config_dir);
  if (file.empty()) return hints;
  auto text = core::read_file(file, 1 << 20);
  if (!text) return hints;
  auto parsed = core::parse_json(*text).value_or(core::Json());
  if (!parsed.is_object()) return hints;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    // One value that is not a string discards the hints read so far too: the file is taken whole
    // or not at all.
    if (!it->is_string()) return {};
    hints[it.key()] = it->get<std::string>();
  }
  return hints;
}

// Reads the whole map, replaces one entry and writes it back. The callers here hold the config
// write lock, which keeps two such updates from each dropping the other's entry. It returns
// nothing because the key itself is already stored by then, and a failed write is only logged.
void save_model_key_hint(const fs::path& config_dir, std::string_view reference, std::string_view key) {
  const fs::path file = hint_file(config_dir);
  if (file.empty() || core::trim(key).empty()) return;
  auto hints = load_model_key_hints(config_dir);
  hints[std::string(reference)] = key_hint_of(key);
  std::string body;
  if (hints.empty()) {
    body = "{}";
  } else {
    body = "{\n";
    std::size_t i = 0;
    for (const auto& [ref, hint] : hints) {
      // dump() quotes and escapes both texts. The counter is raised before the test, so with two
      // hints the first sees 1 < 2 and gets a comma, and the second sees 2 < 2 and gets none, as
      // JSON requires.
      body +=
          fmt::format("  {}: {}{}\n", core::Json(ref).dump(), core::Json(hint).dump(), ++i < hints.size() ? "," : "");
    }
    body += "}";
  }
  core::AtomicWriteOptions options;
  // The temporary file lies in the same directory as its target, since a rename is atomic only
  // within one filesystem.
  options.temp_path = file.parent_path() / "model-key-hints.json.tmp";
  // Readable and writable by the owner only, because the hints are pieces of real keys.
  options.mode = 0600;
  options.create_parent = false;
  if (auto written = core::write_file_atomic(file, body, options); !written) {
    log::warn(kLog, "provider: 没能写入 {}：{}", display_path(file), written.error().error.message());
  }
}

// Extracts references from section headers. Exactly one dot must follow the prefix:
// providers.models.fam.main gives fam.main, while providers.models.fam and a deeper subtable of
// fam.main are skipped.
std::vector<std::string> declared_provider_refs(const std::vector<std::string>& headers) {
  std::vector<std::string> refs;
  for (const auto& h : headers) {
    if (h.size() <= kPrefix.size() || !h.starts_with(kPrefix)) continue;
    std::string_view rest = std::string_view(h).substr(kPrefix.size());
    if (std::count(rest.begin(), rest.end(), '.') != 1) continue;
    refs.emplace_back(rest);
  }
  std::sort(refs.begin(), refs.end());
  // unique removes only neighbouring duplicates, so the sort above has to come first; it also
  // gives the listing a fixed order.
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

// A blank binding counts as none, so that resolve_default_provider goes on to its next choice. The
// value is otherwise returned untrimmed.
std::optional<std::string> main_agent_model_provider(const CliTarget& target) {
  auto value = config_get_populated(target, "agents.ostrel.model_provider");
  if (!value || core::trim(*value).empty()) return std::nullopt;
  return value;
}

// Tries three sources in order: the main agent's binding, the preset provider if it has a model,
// and last a provider that is the only one declared. With two or more declared and no earlier
// match the result is nullopt, since there is no ground for choosing.
std::optional<std::string> resolve_default_provider(const CliTarget& target) {
  if (auto main = main_agent_model_provider(target)) return main;
  if (auto preset = cli_config_get(target, "providers.models.minimax.ostrel.model"); preset && preset->is_value()) {
    return std::string("minimax.ostrel");
  }
  auto headers = read_config_toml(target.config_dir);
  if (!headers) return std::nullopt;
  auto refs = declared_provider_refs(*headers);
  if (refs.size() == 1) return refs.front();
  return std::nullopt;
}

// Only unreadable headers make the listing fail. A field that cannot be read, or a hint that is
// missing, leaves its member empty, so the provider still shows up.
std::expected<std::vector<ProviderSummary>, ProviderError> load_provider_summaries(const CliTarget& target) {
  const auto fallback = resolve_default_provider(target);
  const auto hints = load_model_key_hints(target.config_dir);
  auto headers = read_config_toml(target.config_dir);
  if (!headers) return std::unexpected(cli_error(headers.error()));
  std::vector<ProviderSummary> list;
  for (const auto& reference : declared_provider_refs(*headers)) {
    ProviderSummary s;
    s.reference = reference;
    if (auto parsed = parse_provider_ref(reference)) {
      s.kind = parsed->family;
      s.alias = parsed->alias;
    }
    const std::string section = section_of(reference);
    s.model = config_get_populated(target, section + ".model");
    s.base_url = config_get_populated(target, section + ".uri");
    s.wire_api = config_get_populated(target, section + ".wire_api");
    s.is_default = fallback && *fallback == reference;
    if (auto it = hints.find(reference); it != hints.end()) s.key_hint = it->second;
    s.has_key = provider_has_api_key(target, reference);
    list.push_back(std::move(s));
  }
  // Brings the default to the front. The stable form is needed to keep the others in their sorted
  // order; with b.x as default, a.x, b.x, c.x becomes b.x, a.x, c.x.
  std::stable_partition(list.begin(), list.end(), [](const ProviderSummary& s) { return s.is_default; });
  return list;
}

namespace {

// `hasKey` comes last: whether a key is stored, so the page asks for one before an edit
// saves a model that has none (the hint alone may be stale). A yes or no, never the key.
constexpr core::JsonRecord kProviderSummaryJson{
    core::Field{"reference", &ProviderSummary::reference},  core::Field{"kind", &ProviderSummary::kind},
    core::Field{"alias", &ProviderSummary::alias},          core::Field{"model", &ProviderSummary::model},
    core::Field{"baseUrl", &ProviderSummary::base_url},     core::Field{"wireApi", &ProviderSummary::wire_api},
    core::Field{"isDefault", &ProviderSummary::is_default}, core::Field{"keyHint", &ProviderSummary::key_hint},
    core::Field{"hasKey", &ProviderSummary::has_key},
};

}  // namespace

core::OrderedJson provider_summaries_json(const std::vector<ProviderSummary>& list) {
  return kProviderSummaryJson.list_of(list);
}

// Compares whole section names, so fam.main is not found through a header for fam.main2. Headers
// that cannot be read give false.
bool config_has_provider(const fs::path& config_dir, std::string_view reference) {
  auto headers = read_config_toml(config_dir);
  if (!headers) return false;
  const std::string section = section_of(reference);
  return std::find(headers->begin(), headers->end(), section) != headers->end();
}

// The result follows the order of the agent list, and provider_test_agent depends on that when it
// takes the first entry. A binding must equal the reference exactly to count.
std::expected<std::vector<std::string>, ProviderError> agents_using_provider(const CliTarget& target,
                                                                             std::string_view reference) {
  auto agents = cli_agents_list(target);
  if (!agents) return std::unexpected(cli_error(agents.error()));
  std::vector<std::string> users;
  for (const auto& alias : *agents) {
    auto value = config_get_populated(target, fmt::format("agents.{}.model_provider", alias));
    if (value && *value == reference) users.push_back(alias);
  }
  return users;
}

std::optional<std::string> first_nonempty_line(std::string_view text) {
  for (auto line : core::split_lines(text)) {
    auto trimmed = core::trim(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Two kinds of failure are kept apart: a command that cannot run or exits badly is an error, while
// a command that reports success but leaves the section in the file gives false. It takes no lock,
// and both callers here already hold one.
std::expected<bool, ProviderError> cli_providers_delete(const CliTarget& target, std::string_view reference) {
  OSTREL_TRY(parsed, parse_provider_ref(reference));
  auto run = run_brindlex_subcommand(target, "providers delete",
                                     {"providers", "delete", "models", parsed->family, parsed->alias, "--yes"});
  if (!run) return std::unexpected(cli_error(run.error()));
  if (!run->success) {
    return std::unexpected(ProviderError::of(ProviderError::Kind::Cli,
                                             fmt::format("删除提供方「{}」失败：{}", reference, reason_of(*run))));
  }
  return !config_has_provider(target.config_dir, reference);
}

// Everything that can be refused is checked before the section is created, so bad input leaves no
// trace. The section must exist before its fields are written, which makes creation two steps
// under one lock.
std::expected<void, ProviderError> cli_providers_create(const CliTarget& target, std::string_view family,
                                                        std::string_view alias, const ProviderInput& input) {
  const std::string reference = fmt::format("{}.{}", family, alias);
  OSTREL_CHECK(parse_provider_ref(reference));
  if (provider_exists(target, reference))
    return std::unexpected(ProviderError::of(ProviderError::Kind::ProviderExists, reference));
  if (auto valid = validate_provider_input(input); !valid) return valid;
  OSTREL_TRY(lock, lock_config(target));
  auto run = run_brindlex_subcommand(target, "providers create",
                                     {"providers", "create", "models", std::string(family), std::string(alias)});
  if (!run) return std::unexpected(cli_error(run.error()));
  if (!run->success) {
    return std::unexpected(ProviderError::of(ProviderError::Kind::Cli,
                                             fmt::format("创建提供方「{}」失败：{}", reference, reason_of(*run))));
  }
  // Undoes the creation, so that a failed write does not leave an empty provider that would make a
  // retry fail with ProviderExists. The result of the undo is dropped, and the caller gets the
  // write error, which is the actual cause.
  if (auto written = write_provider_fields(target, reference, input); !written) {
    (void)cli_providers_delete(target, reference);
    return written;
  }
  // Saved only after the key was written; earlier, a failed creation would leave a hint for a
  // provider that does not exist.
  if (input.api_key) save_model_key_hint(target.config_dir, reference, *input.api_key);
  return {};
}

std::expected<std::vector<ProviderSummary>, ProviderError> provider_update(const CliTarget& target,
                                                                           std::string_view reference,
                                                                           const ProviderInput& input) {
  OSTREL_CHECK(parse_provider_ref(reference));
  if (!provider_exists(target, reference)) {
    return std::unexpected(ProviderError::of(ProviderError::Kind::ProviderNotFound, std::string(reference)));
  }
  OSTREL_CHECK(validate_provider_input(input));
  {
    // The inner block limits how long the lock is held: it covers the fields and the hint, and is
    // released before the list is read again.
    OSTREL_TRY(lock, lock_config(target));
    OSTREL_CHECK(write_provider_fields(target, reference, input));
    if (input.api_key) save_model_key_hint(target.config_dir, reference, *input.api_key);
  }
  return load_provider_summaries(target);
}

std::expected<std::vector<ProviderSummary>, ProviderError> provider_delete(const CliTarget& target,
                                                                           std::string_view reference) {
  OSTREL_CHECK(parse_provider_ref(reference));
  if (!provider_exists(target, reference)) {
    return std::unexpected(ProviderError::of(ProviderError::Kind::ProviderNotFound, std::string(reference)));
  }
  // The default may not be deleted, since the main agent or the fallback choice would then point
  // at nothing. This comes before the search for users, so a provider that is both default and in
  // use is reported as the default.
  if (auto fallback = resolve_default_provider(target); fallback && *fallback == reference) {
    return std::unexpected(ProviderError::of(ProviderError::Kind::ProviderIsDefault, std::string(reference)));
  }
  OSTREL_TRY(users, agents_using_provider(target, reference));
  if (!users->empty()) {
    // The agents' names go into the error, so the user can see which bindings to change first.
    return std::unexpected(ProviderError::of(ProviderError::Kind::ProviderInUse, std::string(reference), *users));
  }
  {
    OSTREL_TRY(lock, lock_config(target));
    OSTREL_TRY(gone, cli_providers_delete(target, reference));
    // A successful exit code is not enough: the section still standing in the file is reported as
    // an error rather than shown as a deletion.
    if (!*gone) {
      return std::unexpected(ProviderError::of(
          ProviderError::Kind::Cli,
          fmt::format("CLI 没有删掉提供方「{}」（config patch 返回成功但 section 仍在）", reference)));
    }
  }
  return load_provider_summaries(target);
}

// Coarser than classify_model_error: it extracts no status and returns only a class name, which
// judge_provider_test stores as the category. Needles are matched anywhere in the lowercased text,
// so they must be lowercase. The returned view refers to a literal and stays valid after the call.
std::string_view classify_provider_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Class {
    std::string_view name;
    std::vector<std::string_view> needles;
  };
  // Order decides when several classes match: a text with both 403 and timeout is auth, and one
  // with 404 and network is model. The table is built once, on the first call.
  static const Class kClasses[] = {
      {"auth",
       {"401", "403", "unauthorized", "forbidden", "invalid api key", "invalid_api_key", "authentication", "凭据",
        "密钥"}},
      {"model", {"404", "model_not_found", "model not found", "does not exist", "unknown model"}},
      {"network",
       {"dns", "connection refused", "connect error", "连接", "timed out", "timeout", "network", "unreachable",
        "failed to connect", "tls", "certificate"}},
  };
  for (const auto& c : kClasses) {
    for (auto needle : c.needles) {
      if (lower.find(needle) != std::string::npos) return c.name;
    }
  }
  return "unknown";
}

// Keeps ConfigBusy as a kind of its own, as lock_config does, so that callers can recognise it;
// the other kinds become Cli with their formatted text.
ProviderError provider_error_from_config(const ConfigEditError& error) {
  if (error.kind == ConfigEditError::Kind::ConfigBusy) return ProviderError::of(ProviderError::Kind::ConfigBusy);
  return ProviderError::of(ProviderError::Kind::Cli, fmt_config_edit_error(error));
}

}  // namespace ostrel::brindlex
