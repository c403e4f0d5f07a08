/*
 * Finds which settings in config.toml the running gateway does not use yet. The file is flattened
 * into maps of text keyed by alias or "family.alias", and each entry is looked up in the JSON the
 * gateway returns. API keys take another path: their digests are compared with those taken at
 * start. The steps run in a fixed order, and the first one that cannot go on decides the state:
 * file shape, then gateway reachability, then the values, then the keys.
 */
#include "brindlex/config/pending.h"

#include "brindlex/brindlex.h"
#include "brindlex/config/config_error.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/toml.h"

#include <set>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A null object gives null, so lookups can be nested without a test at each level.
const core::Json* member(const core::Json* object, const std::string& name) {
  return object ? core::json_member(*object, name) : nullptr;
}

constexpr core::JsonRecord kPendingItemJson{
    core::Field{"kind", &PendingItem::kind},
    core::Field{"key", &PendingItem::key},
    core::Field{"file", &PendingItem::file},
    core::Field{"live", &PendingItem::live},
};

core::OrderedJson pending_items_json(const std::vector<PendingItem>& items) { return kPendingItemJson.list_of(items); }

constexpr core::JsonRecord kPendingReportJson{
    core::Field{"state", &PendingReport::state},
    core::Field{"items", [](const PendingReport& r) { return pending_items_json(r.items); }},
    core::Field{"actual", &PendingReport::actual},
    core::Field{"note", &PendingReport::note},
};

constexpr const char* kEqualNote = "文件与运行中的网关一致";
std::string diverged_note(std::size_t n) {
  return fmt::format("有 {} 项改动还没生效（保存后需要重启 AI 运行时）：文件里写的和运行时用的不一样", n);
}

}  // namespace

core::OrderedJson pending_report_json(const PendingReport& r) { return kPendingReportJson.of(r); }

// Has no error return: text that does not parse gives one problem and empty maps. Callers must
// look at `problems` before they use the maps, since empty maps would otherwise read as a file
// without settings.
FileSettings scan_config_text(std::string_view text) {
  FileSettings s;
  auto doc = core::TomlTable::parse(text);
  if (!doc) {
    s.problems.push_back(fmt::format("config.toml 不是合法的 TOML：{}", doc.error().text()));
    return s;
  }
  auto misplaced = [&](const std::vector<std::string>& table) {
    s.problems.push_back(fmt::format("[{}]（期望 providers.models.<family>.<alias>）", join(table, ".")));
  };
  // Settings sit only in providers.models.<family>.<alias>; a table anywhere else under
  // providers, or a value directly in one of the levels above, is the wrong shape.
  auto check_level = [&](const std::vector<std::string>& table) {
    // One flag for the whole table, so three stray values directly in [providers.models] are
    // reported once, not three times.
    bool values_here = false;
    for (const std::string& key : doc->keys(core::TomlPath(table))) {
      std::vector<std::string> below = table;
      below.push_back(key);
      if (!doc->is_table(core::TomlPath(below))) values_here = true;
    }
    if (values_here) misplaced(table);
  };
  if (doc->is_table({"providers"})) {
    check_level({"providers"});
    for (const std::string& group : doc->keys({"providers"})) {
      // Only tables are reported here; a plain value under providers was already caught by the
      // check above.
      if (group != "models" && doc->is_table({"providers", group})) misplaced({"providers", group});
    }
    check_level({"providers", "models"});
    for (const std::string& family : doc->keys({"providers", "models"})) {
      // A plain value in place of a family was already reported by the check on providers.models.
      if (!doc->is_table({"providers", "models", family})) continue;
      check_level({"providers", "models", family});
      for (const std::string& alias : doc->keys({"providers", "models", family})) {
        for (const std::string& key : doc->keys({"providers", "models", family, alias})) {
          // A table below an alias is one level too deep and is reported under its full path.
          if (doc->is_table({"providers", "models", family, alias, key})) {
            misplaced({"providers", "models", family, alias, key});
          } else if (auto value = doc->scalar_text({"providers", "models", family, alias, key})) {
            // With model = "m" in [providers.models.f1.a1] this stores "m" under "f1.a1" and
            // "model". A value that has no scalar text is passed over without a problem.
            s.providers[family + "." + alias][key] = *value;
          }
        }
      }
    }
  }
  for (const std::string& alias : doc->keys({"agents"})) {
    if (auto value = doc->scalar_text({"agents", alias, "model_provider"})) s.agents[alias] = *value;
    // An old key counts as a problem even beside a valid model_provider, and one problem is enough
    // to hold back the whole comparison.
    for (const char* old : {"model", "provider"}) {
      if (doc->contains({"agents", alias, old})) {
        s.problems.push_back(fmt::format("agents.{}.{}（旧形状，真字段是 model_provider）", alias, old));
      }
    }
  }
  for (const std::string& alias : doc->keys({"risk_profiles"})) {
    if (auto value = doc->scalar_text({"risk_profiles", alias, "level"})) s.risk[alias] = *value;
  }
  return s;
}

// The findings go out twice: as a list in the report and joined in the note, which tells the user
// that a restart is not the answer.
PendingReport shape_mismatch_report(const std::vector<std::string>& found, std::string_view label) {
  return {"shape-mismatch",
          {},
          found,
          fmt::format("{}的配置形状与预期不符（期望 {}），实际看到：{}。**这不是「没重启」** —— 先修形状判断。", label,
                      "providers.models.<family>.<alias> / agents.<alias>.model_provider / risk_profiles.<alias>.level",
                      join(found, "、"))};
}

PendingReport runtime_down_report() { return {"runtime-down", {}, {}, "运行时未启动，无法判断是否有未生效的改动"}; }

// Brings a live value into the text form used for the file's values. A string is taken bare,
// because its JSON form would carry quotes and not match; the number 5 becomes "5". A null counts
// as not there.
std::optional<std::string> live_value_text(const core::Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return core::to_compact(*value);
}

// Expects a file scanned without problems. The layout of the live answer is looked at before any
// value, so that an answer without agents, for example, is reported as a shape mismatch instead of
// making every agent look unsaved.
PendingReport compare_with_live(const FileSettings& file, const core::Json& live) {
  std::vector<std::string> found;
  const core::Json* providers = member(&live, "providers");
  const core::Json* models = member(providers, "models");
  if (!(models && models->is_object())) {
    if (providers && providers->is_object()) {
      for (auto it = providers->begin(); it != providers->end(); ++it) found.push_back("providers." + it.key());
    } else {
      found.push_back("providers（缺失）");
    }
  }
  const core::Json* agents = member(&live, "agents");
  const core::Json* risk = member(&live, "risk_profiles");
  if (!(agents && agents->is_object())) found.push_back("agents（缺失）");
  if (!(risk && risk->is_object())) found.push_back("risk_profiles（缺失）");
  if (!found.empty()) return shape_mismatch_report(found, "运行时 /api/config");

  std::vector<PendingItem> items;
  for (const auto& [reference, members] : file.providers) {
    // Undoes the joining done by the scan: "f1.a1" gives the family "f1" and the alias "a1". Only
    // the first dot splits, so later dots stay in the alias.
    const auto dot = reference.find('.');
    const core::Json* entry = member(member(models, reference.substr(0, dot)), reference.substr(dot + 1));
    for (const char* name : {"model", "uri"}) {
      auto it = members.find(name);
      // A setting the file leaves out is not compared, so a value the gateway filled in by itself
      // does not count as a change.
      if (it == members.end()) continue;
      auto value = live_value_text(member(entry, name));
      // A value the gateway lacks also counts as a change; the item then has an empty live side.
      if (!value || *value != it->second)
        items.push_back({std::string("provider-") + name, reference, it->second, value});
    }
  }
  // The opposite direction: a provider deleted from the file but still loaded has no file entry to
  // start from, so it is found only by walking the live one.
  for (auto family = models->begin(); family != models->end(); ++family) {
    if (!family->is_object()) continue;
    for (auto alias = family->begin(); alias != family->end(); ++alias) {
      const std::string reference = family.key() + "." + alias.key();
      if (!file.providers.contains(reference))
        items.push_back({"provider-extra", reference, std::nullopt, "仍在运行时里"});
    }
  }
  for (const auto& [alias, value] : file.agents) {
    auto lv = live_value_text(member(member(agents, alias), "model_provider"));
    if (!lv || *lv != value) items.push_back({"agent-model-provider", alias, value, lv});
  }
  for (const auto& [alias, value] : file.risk) {
    auto lv = live_value_text(member(member(risk, alias), "level"));
    if (!lv || *lv != value) items.push_back({"risk-level", alias, value, lv});
  }
  if (items.empty()) return {"equal", {}, {}, kEqualNote};
  // The note needs the count before the items are moved into the report.
  std::string note = diverged_note(items.size());
  return {"diverged", std::move(items), {}, std::move(note)};
}

// Digests let keys be compared later without holding on to the keys. An empty api_key is left out,
// so setting a key to "" looks the same as removing it.
std::map<std::string, std::string> provider_key_digests(const FileSettings& file) {
  std::map<std::string, std::string> out;
  for (const auto& [reference, members] : file.providers) {
    auto key = members.find("api_key");
    if (key != members.end() && !key->second.empty()) out[reference] = core::sha256_hex(key->second);
  }
  return out;
}

// Nothing is returned for a file that cannot be read or has the wrong shape, which differs from an
// empty map, meaning that no provider has a key. Without that difference, every key would later
// look newly added.
std::optional<std::map<std::string, std::string>> provider_key_digests_of(const std::filesystem::path& config_toml) {
  auto text = core::read_file(config_toml);
  if (!text) return std::nullopt;
  const FileSettings file = scan_config_text(*text);
  if (!file.problems.empty()) return std::nullopt;
  return provider_key_digests(file);
}

// Compares the file's keys with the digests taken at start, not with the live answer. Other states
// are left alone, as no comparison took place there. With f1.a1 changed and f1.a2 added since the
// start, two items are appended.
void add_key_changes(PendingReport& report, const FileSettings& file,
                     const std::map<std::string, std::string>& started) {
  if (report.state != "equal" && report.state != "diverged") return;
  const auto saved = provider_key_digests(file);
  // The union of both sides finds added and removed keys alike, and the set keeps a reference
  // found on both from being reported twice.
  std::set<std::string> references;
  for (const auto& [reference, _] : saved) references.insert(reference);
  for (const auto& [reference, _] : started) references.insert(reference);
  std::size_t added = 0;
  for (const std::string& reference : references) {
    auto now = saved.find(reference);
    auto then = started.find(reference);
    const bool same = now != saved.end() && then != started.end() && now->second == then->second;
    if (same || (now == saved.end() && then == started.end())) continue;
    // Both value sides stay empty, so neither a key nor its digest gets into the report.
    report.items.push_back({"provider-key", reference, std::nullopt, std::nullopt});
    ++added;
  }
  if (added == 0) return;
  report.state = "diverged";
  // The note is written again for the new total: two earlier items and one key change give 3. An
  // equal report turns into a diverged one here.
  report.note = diverged_note(report.items.size());
}

// A port of 0, no token, a failed request and a body that is not JSON all give nothing, and the
// report treats them alike as a runtime that is down.
std::optional<core::Json> live_gateway_config(std::uint16_t port, const std::optional<std::string>& token) {
  if (port == 0 || !token) return std::nullopt;
  const GatewayApi api(GatewayEndpoint{port, token});
  auto response = api.send("GET", "/api/config");
  if (!response) return std::nullopt;
  return core::parse_json(response->body);
}

// Only an unreadable file is an error; every other outcome is a report whose state says what was
// found.
std::expected<PendingReport, std::string> pending_config_report(
    const std::filesystem::path& data_root, std::uint16_t port, const std::optional<std::string>& token,
    const std::optional<std::map<std::string, std::string>>& started_keys) {
  const auto path = data_root / "config" / "config.toml";
  auto text = core::read_file(path);
  if (!text) return std::unexpected(fmt::format("读不到配置 {}：{}", display_path(path), text.error().message()));
  const FileSettings file = scan_config_text(*text);
  // Comes before the gateway is asked, so a misshapen file is reported as such even while the
  // runtime is down.
  if (!file.problems.empty()) return shape_mismatch_report(file.problems, "配置文件");
  auto live = live_gateway_config(port, token);
  if (!live) return runtime_down_report();
  PendingReport report = compare_with_live(file, *live);
  // Without digests from the start there is nothing to compare keys with, so the report then
  // covers only the other settings.
  if (started_keys) add_key_changes(report, file, *started_keys);
  return report;
}

}  // namespace ostrel::brindlex
