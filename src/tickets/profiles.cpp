// Who may take tickets: the supervisors table (supervisors.json in the data root) and the
// agents of the daemon's config.toml with their risk profiles.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "core/text.h"
#include "tickets/tickets.h"

namespace ostrel::tickets {

namespace {

constexpr std::string_view kCategories[] = {"dazongguan",        "dianshangzongguan", "yanfazongguan",
                                            "shengchanzongguan", "yunyingzongguan",   "jiaoyuzongguan",
                                            "shenghuozongguan"};

std::string category_list() {
  std::string out;
  for (auto c : kCategories) {
    if (!out.empty()) out += " / ";
    out += c;
  }
  return out;
}

// Whether a known key occurs twice in the table object or in a slot object; nlohmann
// itself keeps the last value silently.
bool has_duplicate_known_key(std::string_view text) {
  struct Level {
    bool object;
    std::set<std::string> keys;
  };
  std::vector<Level> stack;
  bool duplicate = false;
  static const std::set<std::string> kTableKeys{"version", "slots"};
  static const std::set<std::string> kSlotKeys{"slot", "alias", "bot_id", "name", "label", "category"};
  auto callback = [&](int, core::Json::parse_event_t event, core::Json& parsed) {
    using E = core::Json::parse_event_t;
    switch (event) {
      case E::object_start: stack.push_back({true, {}}); break;
      case E::array_start: stack.push_back({false, {}}); break;
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        auto key = parsed.get<std::string>();
        const std::set<std::string>* known = stack.size() == 1 ? &kTableKeys : stack.size() == 3 ? &kSlotKeys : nullptr;
        if (known && known->contains(key) && !stack.back().keys.insert(key).second) duplicate = true;
        break;
      }
      case E::value: break;
    }
    return true;
  };
  auto ignored = core::Json::parse(text.begin(), text.end(), callback, false);
  (void)ignored;
  return duplicate;
}

std::optional<SupervisorTable> read_table(std::string_view text) {
  if (!core::json_depth_within(text)) return std::nullopt;
  auto value = core::parse_json(text);
  if (!value || !value->is_object() || has_duplicate_known_key(text)) return std::nullopt;
  SupervisorTable table;
  table.extra.clear();
  auto version = value->find("version");
  auto slots = value->find("slots");
  if (version == value->end() || slots == value->end()) return std::nullopt;
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  table.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  if (!slots->is_array()) return std::nullopt;
  for (const auto& s : *slots) {
    if (!s.is_object()) return std::nullopt;
    SupervisorSlot slot;
    auto number = s.find("slot");
    if (number == s.end() || !number->is_number_unsigned() || number->get<std::uint64_t>() > 255) {
      return std::nullopt;
    }
    slot.slot = static_cast<std::uint8_t>(number->get<std::uint64_t>());
    for (auto [key, field] :
         {std::pair{"alias", &slot.alias}, {"bot_id", &slot.bot_id}, {"name", &slot.name}, {"label", &slot.label}}) {
      auto it = s.find(key);
      if (it == s.end() || !it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    if (auto c = s.find("category"); c != s.end()) {
      if (c->is_string()) {
        slot.category = c->get<std::string>();
      } else if (!c->is_null()) {
        return std::nullopt;
      }
    }
    for (auto it = s.begin(); it != s.end(); ++it) {
      static const std::set<std::string> kKnown{"slot", "alias", "bot_id", "name", "label", "category"};
      if (!kKnown.contains(it.key())) slot.extra[it.key()] = it.value();
    }
    table.slots.push_back(std::move(slot));
  }
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (it.key() != "version" && it.key() != "slots") table.extra[it.key()] = it.value();
  }
  return table;
}

std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

}  // namespace

fs::path supervisors_json_path(const fs::path& data_root) { return data_root / "supervisors.json"; }

SupervisorTable default_supervisor_table() {
  SupervisorTable t;
  t.version = 1;
  t.slots.push_back(SupervisorSlot{1, "ostrel", "100001033", "Ostrel", "大总管", std::string("dazongguan"), {}});
  return t;
}

std::optional<std::string> validate_supervisor_category(std::string_view category) {
  if (category.empty()) return fmt::format("总管类别不能为空；可选值：{}", category_list());
  bool letters = std::all_of(category.begin(), category.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!letters) {
    return fmt::format("总管类别只能由小写字母 [a-z] 组成（不允许 /、..、空格和非 ASCII），实际「{}」；可选值：{}",
                       category, category_list());
  }
  if (std::find(std::begin(kCategories), std::end(kCategories), category) == std::end(kCategories)) {
    return fmt::format("未知的总管类别「{}」；可选值：{}", category, category_list());
  }
  return std::nullopt;
}

std::optional<std::string> validate_supervisor_table(const SupervisorTable& table) {
  if (table.version != 1) return fmt::format("不支持的版本 {}（当前只认 {}）", table.version, 1);
  if (table.slots.empty()) return std::string("拒绝写入空总管表");
  if (table.slots.size() > 5) return fmt::format("总管表最多 5 条，实际 {} 条", table.slots.size());
  std::set<int> seen;
  bool has_one = false;
  for (const auto& s : table.slots) {
    if (s.slot == 0 || s.slot > 5) return fmt::format("slot 必须在 1..=5，实际 {}", s.slot);
    if (!seen.insert(s.slot).second) return fmt::format("slot {} 重复", s.slot);
    if (s.category) {
      if (auto bad = validate_supervisor_category(*s.category)) return bad;
      if (s.slot == 1 && *s.category != "dazongguan") {
        return fmt::format(
            "1 号位（大总管）的类别固定为 {}，不能改成「{}」—— 1 号位是派单通知的回推目标，换了类别通知链路会乱",
            "dazongguan", *s.category);
      }
    }
    if (s.slot == 1) {
      if (s.alias != "ostrel") return std::string("slot 1 必须是 ostrel");
      has_one = true;
    }
  }
  if (!has_one) return std::string("总管表必须包含 slot 1");
  return std::nullopt;
}

std::pair<SupervisorTable, SupervisorTableStatus> parse_supervisor_table(const fs::path& file) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found)
    return {default_supervisor_table(), SupervisorTableStatus::Missing};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {default_supervisor_table(), SupervisorTableStatus::Unreadable};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {default_supervisor_table(), SupervisorTableStatus::Unreadable};
  auto table = read_table(buffer.str());
  if (!table || validate_supervisor_table(*table)) return {default_supervisor_table(), SupervisorTableStatus::Invalid};
  std::stable_sort(table->slots.begin(), table->slots.end(),
                   [](const SupervisorSlot& a, const SupervisorSlot& b) { return a.slot < b.slot; });
  return {std::move(*table), SupervisorTableStatus::Loaded};
}

std::string supervisor_table_text(const SupervisorTable& table) {
  core::OrderedJson out;
  out["version"] = table.version;
  out["slots"] = core::OrderedJson::array();
  auto slots = table.slots;
  std::stable_sort(slots.begin(), slots.end(),
                   [](const SupervisorSlot& a, const SupervisorSlot& b) { return a.slot < b.slot; });
  for (const auto& s : slots) {
    core::OrderedJson slot;
    slot["slot"] = s.slot;
    slot["alias"] = s.alias;
    slot["bot_id"] = s.bot_id;
    slot["name"] = s.name;
    slot["label"] = s.label;
    if (s.category) slot["category"] = *s.category;
    for (const auto& [k, v] : s.extra) slot[k] = core::OrderedJson::parse(v.dump());
    out["slots"].push_back(std::move(slot));
  }
  for (const auto& [k, v] : table.extra) out[k] = core::OrderedJson::parse(v.dump());
  return out.dump(2) + "\n";
}

WorkerProfileSnapshot scan_worker_profiles(const fs::path& config_dir, const fs::path& table_path) {
  WorkerProfileSnapshot snap;
  struct Profile {
    std::optional<std::string> level;
    std::optional<bool> block;
  };
  std::map<std::string, std::string> agent_profile;
  std::map<std::string, Profile> profiles;
  std::ifstream in(config_dir / "config.toml", std::ios::binary);
  if (in) {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    std::optional<std::string> agent, profile;
    for (auto raw : core::split_lines(text)) {
      std::string_view line = core::trim(raw);
      if (line.starts_with("[") && line.ends_with("]") && !line.starts_with("[[")) {
        std::string_view name = line;
        while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
        agent.reset();
        profile.reset();
        if (name.starts_with("agents.") && name.substr(7).find('.') == std::string_view::npos) {
          agent = std::string(name.substr(7));
          if (std::find(snap.workers.begin(), snap.workers.end(), *agent) == snap.workers.end())
            snap.workers.push_back(*agent);
        }
        if (name.starts_with("risk_profiles.") && name.substr(14).find('.') == std::string_view::npos) {
          profile = std::string(name.substr(14));
        }
        continue;
      }
      std::string squeezed;
      for (char c : line) {
        if (c != ' ') squeezed += c;
      }
      if (squeezed == "enabled=false") {
        if (agent) std::erase(snap.workers, *agent);
        agent.reset();
        continue;
      }
      auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(core::trim(line.substr(0, eq)));
      std::string value(strip_quotes(core::trim(line.substr(eq + 1))));
      if (agent) {
        if (key == "risk_profile" && !value.empty()) agent_profile[*agent] = value;
      } else if (profile) {
        if (key == "level" && !value.empty()) profiles[*profile].level = value;
        if (key == "block_high_risk_commands") profiles[*profile].block = value == "true";
      }
    }
  }
  std::erase_if(snap.workers, [](const std::string& w) { return w.starts_with("_deleted"); });
  std::sort(snap.workers.begin(), snap.workers.end());
  snap.workers.erase(std::unique(snap.workers.begin(), snap.workers.end()), snap.workers.end());
  for (const auto& w : snap.workers) {
    std::string level = "supervised";
    bool capable = false;
    if (auto p = agent_profile.find(w); p != agent_profile.end()) {
      if (auto prof = profiles.find(p->second); prof != profiles.end()) {
        if (prof->second.level) level = *prof->second.level;
        capable = level == "full" && prof->second.block && !*prof->second.block;
      }
    }
    snap.levels[w] = level;
    snap.capable[w] = capable;
  }
  snap.supervisors.push_back("ostrel");
  auto [table, status] = parse_supervisor_table(table_path);
  (void)status;
  for (const auto& s : table.slots) {
    std::string alias(core::trim(s.alias));
    if (alias.empty()) continue;
    if (std::find(snap.supervisors.begin(), snap.supervisors.end(), alias) == snap.supervisors.end()) {
      snap.supervisors.push_back(std::move(alias));
    }
  }
  return snap;
}

WorkerProfiles::WorkerProfiles(fs::path config_dir, std::chrono::seconds window)
    : config_dir_(std::move(config_dir)), window_(window) {
  fs::path parent = config_dir_.has_parent_path() ? config_dir_.parent_path() : config_dir_;
  table_path_ = parent / "supervisors.json";
}

std::pair<WorkerProfiles::FileStamp, WorkerProfiles::FileStamp> WorkerProfiles::stamps() const {
  auto of = [](const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return FileStamp{};
    return FileStamp{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  };
  return {of(config_dir_ / "config.toml"), of(table_path_)};
}

WorkerProfileSnapshot WorkerProfiles::snapshot() {
  // Taken before the scan: a write during it is seen as a change on the next call.
  const auto now_stamps = stamps();
  {
    std::lock_guard lock(mutex_);
    if (cached_ && cached_->stamps == now_stamps && std::chrono::steady_clock::now() - cached_->at < window_)
      return cached_->snapshot;
  }
  // Scanned without the lock: files are read, and a second caller may scan too.
  auto fresh = scan_worker_profiles(config_dir_, table_path_);
  std::lock_guard lock(mutex_);
  cached_ = Cached{std::chrono::steady_clock::now(), now_stamps, fresh};
  return fresh;
}

std::vector<std::string> WorkerProfiles::worker_aliases() { return snapshot().workers; }

std::string WorkerProfiles::worker_level(const std::string& alias) {
  auto snap = snapshot();
  auto it = snap.levels.find(alias);
  return it != snap.levels.end() ? it->second : std::string("supervised");
}

bool WorkerProfiles::worker_capable(const std::string& alias) {
  auto snap = snapshot();
  auto it = snap.capable.find(alias);
  return it != snap.capable.end() && it->second;
}

std::vector<std::string> WorkerProfiles::supervisor_aliases() { return snapshot().supervisors; }

bool is_dispatchable_worker(const WorkerProfileSnapshot& profiles, const std::string& alias) {
  std::string_view trimmed = core::trim(alias);
  if (!trimmed.empty()) {
    for (const auto& s : profiles.supervisors) {
      if (core::trim(s) == trimmed) return false;
    }
  }
  auto level = profiles.levels.find(alias);
  auto capable = profiles.capable.find(alias);
  return level != profiles.levels.end() && level->second == "full" && capable != profiles.capable.end() &&
         capable->second;
}

bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 128) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace ostrel::tickets
