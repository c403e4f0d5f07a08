/*
 * Decides whether edits saved in config.toml have reached the running gateway. Control starts in
 * pending_config_report, which reads the file, has scan_config_text reduce it to FileSettings,
 * fetches the live configuration over HTTP and hands both to compare_with_live. Unexpected shapes
 * on either side are reported first, because a comparison against the wrong structure would look
 * like a pending edit. Apart from an unreadable file, outcomes travel as a PendingReport whose
 * state is shape-mismatch, runtime-down, equal or diverged. The functions keep no state between
 * calls.
 */
#include "brindlex/pending.h"

#include "brindlex/config_error.h"
#include "brindlex/gateway_api.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/text.h"

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

// The quotes at the two ends are tested separately, and the second empty test matters: a text of
// one lone quote is already empty after the first removal, and back() on an empty view is
// undefined.
std::string unquote(std::string_view text) {
  text = core::trim(text);
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A null or non-object parent gives null, so lookups can be nested without testing each level; a
// missing family simply makes its alias and its fields missing too.
const core::Json* member(const core::Json* object, const std::string& name) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

}  // namespace

core::OrderedJson pending_report_json(const PendingReport& r) {
  // An absent side is written as JSON null, so each item has the same four members whether or not
  // the file or the runtime has a value.
  auto text = [](const std::optional<std::string>& v) { return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr); };
  core::OrderedJson items = core::OrderedJson::array();
  for (const auto& i : r.items) {
    core::OrderedJson item;
    item["kind"] = i.kind;
    item["key"] = i.key;
    item["file"] = text(i.file);
    item["live"] = text(i.live);
    items.push_back(std::move(item));
  }
  core::OrderedJson out;
  out["state"] = r.state;
  out["items"] = std::move(items);
  out["actual"] = r.actual;
  out["note"] = r.note;
  return out;
}

// Reads line by line rather than as full TOML. The last header seen stays in table and decides
// what the following key lines mean; keys before the first header find it empty and match no
// branch. A key repeated in the same table overwrites the earlier value.
FileSettings scan_config_text(std::string_view text) {
  FileSettings s;
  std::vector<std::string> table;
  for (auto raw : core::split_lines(text)) {
    auto line = core::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      table.clear();
      auto inner = line.substr(1, line.size() - 2);
      std::size_t start = 0;
      // Splits the header at its dots, the last round taking what is left:
      // [providers.models.fam.main] gives four parts, and [agents.main] gives two.
      while (true) {
        auto dot = inner.find('.', start);
        table.push_back(unquote(inner.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
      }
      // Under providers only the four-part form is understood. Headers such as [providers.fam] are
      // recorded as problems, which later stops the comparison instead of reporting their settings
      // as missing.
      if (!table.empty() && table[0] == "providers" && !(table.size() == 4 && table[1] == "models")) {
        s.problems.push_back(fmt::format("[{}]（期望 providers.models.<family>.<alias>）", join(table, ".")));
      }
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = unquote(line.substr(0, eq));
    const std::string value = unquote(line.substr(eq + 1));
    if (table.size() == 4 && table[0] == "providers" && table[1] == "models") {
      s.providers[table[2] + "." + table[3]][key] = value;
    } else if (table.size() == 2 && table[0] == "agents") {
      if (key == "model_provider") {
        // Only model_provider is kept for an agent. The older keys model and provider go to
        // problems, since a value read from them could not be compared with the live field.
        s.agents[table[1]] = value;
      } else if (key == "model" || key == "provider") {
        s.problems.push_back(fmt::format("agents.{}.{}（旧形状，真字段是 model_provider）", table[1], key));
      }
    } else if (table.size() == 2 && table[0] == "risk_profiles" && key == "level") {
      s.risk[table[1]] = value;
    }
  }
  return s;
}

// Serves both sides of the comparison, so label says whether the file or the runtime has the odd
// shape, and found lists what was seen there.
PendingReport shape_mismatch_report(const std::vector<std::string>& found, std::string_view label) {
  return {"shape-mismatch", {}, found,
          fmt::format("{}的配置形状与预期不符（期望 {}），实际看到：{}。**这不是「没重启」** —— 先修形状判断。", label,
                      "providers.models.<family>.<alias> / agents.<alias>.model_provider / risk_profiles.<alias>.level",
                      join(found, "、"))};
}

PendingReport runtime_down_report() { return {"runtime-down", {}, {}, "运行时未启动，无法判断是否有未生效的改动"}; }

// Brings a live value into the form scan_config_text produces. A string is taken without quotes
// and other types as compact JSON, so a live number 3 equals an unquoted 3 in the file. Missing
// and JSON null both become nullopt.
std::optional<std::string> live_value_text(const core::Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return core::to_compact(*value);
}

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
    // References were built by scan_config_text as family, dot, alias, so the first dot separates
    // the two: fam.main is looked up as models, then fam, then main.
    const auto dot = reference.find('.');
    const core::Json* entry = member(member(models, reference.substr(0, dot)), reference.substr(dot + 1));
    for (const char* name : {"model", "uri"}) {
      auto it = members.find(name);
      // A field the file leaves out is not a difference here, since the runtime may hold a value
      // of its own for it.
      if (it == members.end()) continue;
      auto value = live_value_text(member(entry, name));
      if (!value || *value != it->second) items.push_back({std::string("provider-") + name, reference, it->second, value});
    }
  }
  // The reverse direction: a provider removed from the file but still loaded would be missed by
  // the loop above, which walks only the file's entries.
  for (auto family = models->begin(); family != models->end(); ++family) {
    if (!family->is_object()) continue;
    for (auto alias = family->begin(); alias != family->end(); ++alias) {
      const std::string reference = family.key() + "." + alias.key();
      if (!file.providers.contains(reference)) items.push_back({"provider-extra", reference, std::nullopt, "仍在运行时里"});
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
  if (items.empty()) return {"equal", {}, {}, "文件与运行中的网关一致"};
  // The count is taken before the return because braced initialisers run left to right: items has
  // been moved from by the time the note is formatted.
  const auto n = items.size();
  return {"diverged", std::move(items), {},
          fmt::format("有 {} 项改动还没生效（保存后需要重启 AI 运行时）：文件里写的和运行时用的不一样", n)};
}

std::expected<PendingReport, std::string> pending_config_report(const std::filesystem::path& data_root, std::uint16_t port,
                                                                const std::optional<std::string>& token) {
  const auto path = data_root / "config" / "config.toml";
  auto text = core::read_file(path);
  if (!text) return std::unexpected(fmt::format("读不到配置 {}：{}", display_path(path), text.error().message()));
  const FileSettings file = scan_config_text(*text);
  // File problems are reported before the runtime is contacted, so a misshapen file gives the same
  // answer whether the gateway is up or down.
  if (!file.problems.empty()) return shape_mismatch_report(file.problems, "配置文件");
  if (port == 0 || !token) return runtime_down_report();
  const GatewayApi api(GatewayEndpoint{port, token});
  auto response = api.send("GET", "/api/config");
  if (!response) return runtime_down_report();
  // With exceptions switched off, a body that is not JSON yields a discarded value; it is reported
  // as runtime-down, like a failed request.
  auto live = core::Json::parse(response->body, nullptr, false);
  if (live.is_discarded()) return runtime_down_report();
  return compare_with_live(file, live);
}

}  // namespace ostrel::brindlex
