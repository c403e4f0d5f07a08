#include "brindlex/config/config_check.h"

#include "brindlex/config/config.h"
#include "core/text.h"
#include "core/try.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

std::vector<std::string> string_elements(const core::Json& array) {
  std::vector<std::string> items;
  for (const auto& element : array) {
    if (element.is_string()) items.push_back(element.get<std::string>());
  }
  return items;
}

std::string join(const std::set<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// "<prefix>X…" section names give X, the text up to the next ".".
std::set<std::string> names_after(const std::vector<std::string>& sections, std::string_view prefix) {
  std::set<std::string> names;
  for (const auto& section : sections) {
    if (!section.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(section).substr(prefix.size());
    std::string_view name = core::trim(rest.substr(0, rest.find('.')));
    if (!name.empty()) names.emplace(name);
  }
  return names;
}

std::set<std::string> provider_refs(const std::vector<std::string>& sections) {
  constexpr std::string_view prefix = "providers.models.";
  std::set<std::string> refs;
  for (const auto& section : sections) {
    if (!section.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(section).substr(prefix.size());
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    std::string_view family = rest.substr(0, dot);
    std::string_view alias = rest.substr(dot + 1);
    alias = alias.substr(0, alias.find('.'));
    if (!family.empty() && !alias.empty()) refs.insert(fmt::format("{}.{}", family, alias));
  }
  return refs;
}

// A read whose failure ends the validation.
struct Stop {
  ConfigValidation verdict;
};

ConfigValidation check_failed(const ConfigWriteError& error) {
  auto [code, message] = config_write_error_parts(error);
  return ConfigValidation{ConfigValidation::Kind::CheckFailed, {}, std::move(code), std::move(message)};
}

}  // namespace

std::string peer_group_of(std::string_view alias) { return fmt::format("hub_{}", alias); }

std::string config_value_text(const core::Json& value) {
  std::string text;
  if (value.is_null()) return text;
  text = value.is_string() ? value.get<std::string>() : core::to_compact(value);
  if (core::trim(text) == "<unset>") return {};
  return text;
}

bool json_array_contains(const core::Json& value, std::string_view name) {
  auto contains = [&](const core::Json& array) {
    return array.is_array() && std::any_of(array.begin(), array.end(), [&](const core::Json& e) {
             return e.is_string() && e.get_ref<const std::string&>() == name;
           });
  };
  if (value.is_string()) {
    auto parsed = core::parse_json(value.get<std::string>());
    return parsed && contains(*parsed);
  }
  return contains(value);
}

bool is_loopback_host(std::string_view host) {
  if (host == "::1" || host == "[::1]" || host == "127.0.0.1" || host == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

std::vector<std::string> config_get_string_list(const CliTarget& target, std::string_view key) {
  auto value = cli_config_get(target, key);
  if (!value || !value->is_value()) return {};
  if (value->value.is_array()) return string_elements(value->value);
  if (value->value.is_string()) {
    auto parsed = core::parse_json(value->value.get<std::string>());
    if (parsed && parsed->is_array()) return string_elements(*parsed);
  }
  return {};
}

std::string format_string_list(const std::vector<std::string>& items) {
  core::Json array = core::Json::array();
  for (const auto& item : items) array.push_back(item);
  return core::to_compact(array);
}

std::optional<std::string> config_get_populated(const CliTarget& target, std::string_view key) {
  return populated_text(cli_config_get(target, key));
}

std::optional<std::string> populated_text(const std::expected<ConfigValue, ConfigWriteError>& value) {
  if (!value || !value->is_value() || value->value.is_null()) return std::nullopt;
  if (value->value.is_string()) return value->value.get<std::string>();
  return core::to_compact(value->value);
}

ConfigValidation validate_gateway_config(const CliTarget& target) {
  auto sections = read_config_toml(target.config_dir);
  if (!sections) return check_failed(sections.error());
  // One read per table; the agent list also answers whether the main bot is configured.
  // Each is a run of the daemon's command line: the four tables are read side by side with
  // the list, so a check costs about one run instead of five.
  ConfigTableRead agent_table(target, "agents");
  ConfigTableRead peer_groups(target, "peer_groups");
  ConfigTableRead provider_table(target, "providers.models");
  ConfigTableRead gateway(target, "gateway");
  std::expected<std::vector<std::string>, ConfigWriteError> agents;
  {
    std::vector<std::jthread> readers;
    for (ConfigTableRead* table : {&agent_table, &peer_groups, &provider_table, &gateway}) {
      try {
        readers.emplace_back([table] { table->read_now(); });
      } catch (const std::system_error&) {
        break;  // the tables not read yet are read at their first use
      }
    }
    agents = cli_agents_list(target);
  }
  if (!agents) return check_failed(agents.error());
  const std::set<std::string> risk_profiles = names_after(*sections, "risk_profiles.");
  const std::set<std::string> providers = provider_refs(*sections);
  const bool main_required = std::find(agents->begin(), agents->end(), kMainAgent) != agents->end();

  std::vector<ConfigProblem> problems;
  auto add = [&](std::string key, std::string message) { problems.push_back({std::move(key), std::move(message)}); };
  // A read that must succeed, else the whole check fails.
  auto must = [](std::expected<ConfigValue, ConfigWriteError> value) -> std::expected<ConfigValue, Stop> {
    if (!value) return std::unexpected(Stop{check_failed(value.error())});
    return std::move(*value);
  };

  if (agents->empty()) add("agents", "没有配置任何 agent（`agents.<别名>`）。可先运行配置生成（Z2-02 的基线）。");
  if (providers.empty()) add("providers.models", "没有配置任何模型提供方（`providers.models.<类型>.<别名>`）。");

  auto check_reference = [&](const std::string& alias, std::string_view field, const std::set<std::string>& names,
                             std::string_view label) -> std::expected<void, Stop> {
    const std::string key = fmt::format("agents.{}.{}", alias, field);
    OSTREL_TRY(value, must(agent_table.get(fmt::format("{}.{}", alias, field))));
    if (value->kind == ConfigValue::Kind::Absent) {
      add(key, fmt::format("agent「{}」未配置 {}。", alias, field));
    } else if (value->kind == ConfigValue::Kind::Populated) {
      add(key, fmt::format("{} 不该是密钥字段（CLI schema 变了？）", field));
    } else if (std::string text(core::trim(config_value_text(value->value))); text.empty()) {
      add(key, fmt::format("agent「{}」的 {} 为空。", alias, field));
    } else if (!names.contains(text)) {
      add(key, fmt::format("agent「{}」的 {}「{}」不存在（已配置的 {}：{}）。", alias, field, text, label,
                           names.empty() ? std::string("无") : join(names, ", ")));
    }
    return {};
  };

  for (const std::string& alias : *agents) {
    const std::string channels_key = fmt::format("agents.{}.channels", alias);
    auto channels = agent_table.get(fmt::format("{}.channels", alias));
    if (!channels || !channels->is_value() || !json_array_contains(channels->value, kPeerChannel)) {
      add(channels_key, fmt::format("agent「{}」的 channels 缺少 {}，无法与主机器人通信。", alias, kPeerChannel));
    }

    if (alias != kMainAgent) {
      const std::string group = peer_group_of(alias);
      const std::string channel_key = fmt::format("peer_groups.{}.channel", group);
      auto channel = peer_groups.get(fmt::format("{}.channel", group));
      if (!channel || !channel->is_value() ||
          (channel->value.is_string() && core::trim(channel->value.get<std::string>()).empty())) {
        add(channel_key, fmt::format("缺少 peer_groups.{}，该机器人与主机器人的通信无法建立。", group));
      } else if (!channel->value.is_string()) {
        add(channel_key,
            fmt::format("peer group「{}」的 channel 是「{}」，应为 {}。", group, "非字符串", kPeerChannel));
      } else if (channel->value.get_ref<const std::string&>() != kPeerChannel) {
        add(channel_key, fmt::format("peer group「{}」的 channel 是「{}」，应为 {}。", group,
                                     channel->value.get<std::string>(), kPeerChannel));
      }

      const std::string members_key = fmt::format("peer_groups.{}.agents", group);
      auto members = peer_groups.get(fmt::format("{}.agents", group));
      bool has_alias = false;
      bool has_main = !main_required;
      if (members && members->is_value()) {
        has_alias = json_array_contains(members->value, alias);
        has_main = has_main || json_array_contains(members->value, kMainAgent);
      }
      if (!has_alias) add(members_key, fmt::format("peer group「{}」的成员未包含 {}。", group, alias));
      if (!has_main) add(members_key, fmt::format("peer group「{}」的成员未包含主机器人 {}。", group, kMainAgent));
    }

    if (auto r = check_reference(alias, "risk_profile", risk_profiles, "risk_profiles"); !r) return r.error().verdict;
    if (auto r = check_reference(alias, "model_provider", providers, "providers.models"); !r) return r.error().verdict;
  }

  for (const std::string& ref : providers) {
    const std::string base = fmt::format("providers.models.{}", ref);
    auto uri = must(provider_table.get(ref + ".uri"));
    if (!uri) return uri.error().verdict;
    if (uri->kind == ConfigValue::Kind::Populated) {
      add(base + ".uri", "uri 不该是密钥字段（CLI schema 变了？）");
    } else if (uri->kind == ConfigValue::Kind::Absent || core::trim(config_value_text(uri->value)).empty()) {
      add(base + ".uri", fmt::format("provider「{}」未配置 uri。", ref));
    } else if (std::string text = config_value_text(uri->value);
               !text.starts_with("http://") && !text.starts_with("https://")) {
      add(base + ".uri", fmt::format("provider「{}」的 uri 必须以 http:// 或 https:// 开头，当前「{}」。", ref, text));
    }

    auto model = must(provider_table.get(ref + ".model"));
    if (!model) return model.error().verdict;
    if (model->kind == ConfigValue::Kind::Populated) {
      add(base + ".model", "model 不该是密钥字段（CLI schema 变了？）");
    } else if (model->kind == ConfigValue::Kind::Absent || core::trim(config_value_text(model->value)).empty()) {
      add(base + ".model", fmt::format("provider「{}」未配置 model。", ref));
    }

    // Only a read of the secret itself says whether it is set.
    auto key = must(cli_config_get(target, base + ".api_key"));
    if (!key) return key.error().verdict;
    if (key->kind == ConfigValue::Kind::Value) {
      add(base + ".api_key",
          fmt::format("provider「{}」的 api_key 不是加密字段（CLI 可能把它当普通字符串回显了）。", ref));
    } else if (!key->populated) {
      add(base + ".api_key", fmt::format("provider「{}」未配置 API Key。", ref));
    }
  }

  auto port = must(gateway.get("port"));
  if (!port) return port.error().verdict;
  if (port->kind == ConfigValue::Kind::Populated) {
    add("gateway.port", "port 不该是密钥字段（CLI schema 变了？）");
  } else if (port->kind == ConfigValue::Kind::Value) {
    std::string text = config_value_text(port->value);
    auto number = core::parse_u32(core::trim(text));
    if (!number || *number < 1 || *number > 65535) {
      add("gateway.port", fmt::format("必须是 1..=65535 的整数，当前「{}」。", text));
    }
  }

  auto host = must(gateway.get("host"));
  if (!host) return host.error().verdict;
  if (host->kind == ConfigValue::Kind::Populated) {
    add("gateway.host", "host 不该是密钥字段（CLI schema 变了？）");
  } else if (host->kind == ConfigValue::Kind::Value) {
    std::string text(core::trim(config_value_text(host->value)));
    if (!text.empty() && !is_loopback_host(text)) {
      add("gateway.host",
          fmt::format("网关只允许监听本机（127.0.0.1 / ::1），当前是「{}」。改成 0.0.0.0 会把网关暴露到局域网。",
                      text));
    }
  }

  if (problems.empty()) return ConfigValidation{};
  std::stable_sort(problems.begin(), problems.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return ConfigValidation{ConfigValidation::Kind::Invalid, std::move(problems), {}, {}};
}

std::expected<std::vector<std::string>, ConfigEditError> ensure_agent_peer_links(const CliTarget& target) {
  auto agents = cli_agents_list(target);
  if (!agents) return std::unexpected(ConfigEditError::cli(fmt_config_write_error(agents.error())));
  std::vector<std::string> written;
  auto write = [&](const std::string& key, const std::string& value) -> std::expected<void, ConfigEditError> {
    if (auto set = config_set(target, key, value); !set) {
      return std::unexpected(ConfigEditError::cli(fmt_config_write_error(set.error())));
    }
    written.push_back(key);
    return {};
  };
  auto ensure_member = [&](const std::string& key,
                           std::vector<std::string_view> required) -> std::expected<void, ConfigEditError> {
    std::vector<std::string> items = config_get_string_list(target, key);
    bool changed = false;
    for (std::string_view name : required) {
      if (std::find(items.begin(), items.end(), name) == items.end()) {
        items.emplace_back(name);
        changed = true;
      }
    }
    if (!changed) return {};
    return write(key, format_string_list(items));
  };

  for (const std::string& alias : *agents) {
    OSTREL_CHECK(ensure_member(fmt::format("agents.{}.channels", alias), {kPeerChannel}));
    if (auto r = ensure_member(fmt::format("risk_profiles.{}.auto_approve", alias), {kPeerTool}); !r) {
      return std::unexpected(r.error());
    }
    if (alias == kMainAgent) continue;
    const std::string group = peer_group_of(alias);
    const std::string channel_key = fmt::format("peer_groups.{}.channel", group);
    auto channel = cli_config_get(target, channel_key);
    if (!channel || !channel->is_value() || !channel->value.is_string() ||
        channel->value.get_ref<const std::string&>() != kPeerChannel) {
      OSTREL_CHECK(write(channel_key, std::string(kPeerChannel)));
    }
    if (auto r = ensure_member(fmt::format("peer_groups.{}.agents", group), {kMainAgent, alias}); !r) {
      return std::unexpected(r.error());
    }
  }
  return written;
}

}  // namespace ostrel::brindlex
