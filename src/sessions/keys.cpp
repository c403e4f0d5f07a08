#include "sessions/sessions.h"

#include "core/atomic_bytes.h"
#include "core/crypto.h"
#include "core/json_record.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace ostrel::sessions {

namespace {

constexpr std::size_t kMaxKeyBytes = 64;
constexpr std::size_t kAgentChars = 24;
constexpr std::size_t kUserChars = 40;
constexpr std::size_t kMaxMapDepth = 128;

struct MapEntry {
  std::string agent;
  SessionKind kind = SessionKind::Dm;
  std::string user;
  std::string raw;
};
struct SessionMap {
  std::uint32_t v = 1;
  std::map<std::string, MapEntry> map;
};

// Code points of UTF-8 text; a malformed byte counts as one code point of its own.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The lower-case form as far as the key rules can tell it apart: ASCII letters, and the
// one character outside ASCII whose lower case is an ASCII letter (KELVIN SIGN → k).
// Every other non-ASCII character stays non-ASCII when lower-cased, so it only matters
// that it is not one of a–z, 0–9, '_'.
std::vector<char32_t> lower(std::string_view text) {
  std::vector<char32_t> out = code_points(text);
  for (char32_t& c : out) {
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c == 0x212A) c = 'k';
  }
  return out;
}

bool slug_char(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool equals_ascii(const std::vector<char32_t>& cps, std::string_view ascii) {
  if (cps.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}

std::string short_sha256_hex(std::string_view text) { return core::sha256_hex(text).substr(0, 8); }

std::string raw_of(const SessionKeyParts& parts) {
  return "agent:" + parts.agent + ":" + std::string(session_kind_name(parts.kind)) + ":" + parts.user;
}

bool valid_key_piece(std::string_view piece) {
  if (piece.empty() || piece.front() == '-') return false;
  return std::all_of(piece.begin(), piece.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// the map file

// Parses JSON refusing a member name given twice in one object (the reader of this file
// treats that as unusable) and nesting deeper than 128 levels.
std::optional<core::Json> parse_map_text(const std::string& text) {
  std::vector<std::vector<std::string>> seen;
  bool bad = false;
  auto watch = [&](int depth, core::Json::parse_event_t event, core::Json& parsed) {
    using E = core::Json::parse_event_t;
    if (static_cast<std::size_t>(depth) > kMaxMapDepth) bad = true;
    if (event == E::object_start) seen.emplace_back();
    if (event == E::object_end && !seen.empty()) seen.pop_back();
    if (event == E::key && !seen.empty()) {
      const std::string name = parsed.get<std::string>();
      auto& names = seen.back();
      if (std::find(names.begin(), names.end(), name) != names.end()) bad = true;
      names.push_back(name);
    }
    return !bad;
  };
  core::Json value = core::Json::parse(text, watch, false);
  if (bad || value.is_discarded() || core::holds_nul(text)) return std::nullopt;
  return value;
}

std::optional<MapEntry> entry_of(const core::Json& value) {
  std::optional<std::string> agent, kind, user, raw;
  auto text = [](const core::Json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  if (value.is_array()) {
    if (value.size() != 4) return std::nullopt;
    agent = text(value[0]), kind = text(value[1]), user = text(value[2]), raw = text(value[3]);
  } else if (value.is_object()) {
    for (auto& [k, v] : value.items()) {
      if (k == "agent")
        agent = text(v);
      else if (k == "kind")
        kind = text(v);
      else if (k == "user")
        user = text(v);
      else if (k == "raw")
        raw = text(v);
      else
        continue;
      if (!text(v)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!agent || !kind || !user || !raw) return std::nullopt;
  auto parsed_kind = parse_session_kind(*kind);
  if (!parsed_kind) return std::nullopt;
  return MapEntry{std::move(*agent), *parsed_kind, std::move(*user), std::move(*raw)};
}

std::filesystem::path map_path(const std::filesystem::path& data_root) { return data_root / "sessions-map.json"; }

SessionMap load_session_map(const std::filesystem::path& data_root) {
  std::ifstream in(map_path(data_root), std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  auto value = parse_map_text(buffer.str());
  if (!value) return {};
  const core::Json* v = nullptr;
  const core::Json* map = nullptr;
  if (value->is_object()) {
    if (auto it = value->find("v"); it != value->end()) v = &*it;
    if (auto it = value->find("map"); it != value->end()) map = &*it;
  } else if (value->is_array() && value->size() == 2) {
    v = &(*value)[0];
    map = &(*value)[1];
  }
  if (!v || !map || !v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX || !map->is_object()) return {};
  SessionMap out;
  out.v = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  for (auto& [key, entry] : map->items()) {
    auto read = entry_of(entry);
    if (!read) return {};
    out.map.emplace(key, std::move(*read));
  }
  return out;
}

constexpr core::JsonRecord kMapEntryJson{
    core::Field{"agent", &MapEntry::agent},
    core::Field{"kind", [](const MapEntry& e) { return std::string(session_kind_name(e.kind)); }},
    core::Field{"user", &MapEntry::user},
    core::Field{"raw", &MapEntry::raw},
};

core::OrderedJson map_entries_json(const std::map<std::string, MapEntry>& map) {
  core::OrderedJson out = core::OrderedJson::object();
  for (const auto& [key, e] : map) out[key] = kMapEntryJson.of(e);
  return out;
}

constexpr core::JsonRecord kSessionMapJson{
    core::Field{"v", &SessionMap::v},
    core::Field{"map", [](const SessionMap& m) { return map_entries_json(m.map); }},
};

std::string render_session_map(const SessionMap& map) { return core::to_pretty(kSessionMapJson.of(map)); }

// Adding a key reads, changes and rewrites the whole file: one writer at a time.
std::mutex& map_turn() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string_view session_kind_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::Dm: return "dm";
    case SessionKind::Group: return "group";
    case SessionKind::Channel: return "channel";
    case SessionKind::Bot: return "bot";
  }
  return "dm";
}

std::optional<SessionKind> parse_session_kind(std::string_view name) {
  if (name == "dm") return SessionKind::Dm;
  if (name == "group") return SessionKind::Group;
  if (name == "channel") return SessionKind::Channel;
  if (name == "bot") return SessionKind::Bot;
  return std::nullopt;
}

std::string key_slug(std::string_view text) {
  std::string out;
  bool pending_dash = false;
  for (char32_t c : lower(text)) {
    if (slug_char(c)) {
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out += static_cast<char>(c);
    } else {
      pending_dash = true;
    }
  }
  return out;
}

std::string derive_session_key(const SessionKeyParts& parts) {
  const std::string raw = raw_of(parts);
  const std::string_view kind = session_kind_name(parts.kind);
  std::string a = key_slug(parts.agent);
  if (a.empty()) a = "agent";
  bool suffix = !equals_ascii(lower(parts.agent), a) || a.size() > kAgentChars;
  const std::string a24 = a.substr(0, kAgentChars);
  std::string u = key_slug(parts.user);
  if (u.empty()) u = "empty";
  suffix = suffix || !equals_ascii(lower(parts.user), u) || u.size() > kUserChars;
  std::string user = u.substr(0, kUserChars);
  auto build = [&](bool with_suffix) {
    std::string key = "s-" + a24 + "--" + std::string(kind) + "--" + user;
    if (with_suffix) key += "-" + short_sha256_hex(raw);
    return key;
  };
  std::string key = build(suffix);
  while (key.size() > kMaxKeyBytes && !user.empty()) {
    user.pop_back();
    key = build(true);
  }
  return key;
}

std::optional<SessionKeyParts> parse_session_key(std::string_view key) {
  if (key.size() < 2 || !key.starts_with("s-")) return std::nullopt;
  std::string_view rest = key.substr(2);
  std::size_t first = rest.find("--");
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view agent = rest.substr(0, first);
  std::string_view after = rest.substr(first + 2);
  std::size_t second = after.find("--");
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view kind = after.substr(0, second);
  std::string_view user = after.substr(second + 2);
  if (agent.empty() || user.empty()) return std::nullopt;
  auto parsed_kind = parse_session_kind(kind);
  if (!parsed_kind) return std::nullopt;
  if (!valid_key_piece(agent) || !valid_key_piece(user) || !valid_key_piece(key)) return std::nullopt;
  if (user.size() >= 10) {
    std::size_t dash = user.rfind('-');
    if (dash != std::string_view::npos && dash > 0 && user.size() - dash - 1 == 8 &&
        std::all_of(user.begin() + static_cast<std::ptrdiff_t>(dash) + 1, user.end(), is_hex)) {
      return std::nullopt;  // a hash suffix: the real user cannot be read back
    }
  }
  return SessionKeyParts{std::string(agent), std::string(user), *parsed_kind};
}

namespace {

constexpr core::JsonRecord kKeyInfoJson{
    core::Field{"sessionId", &SessionKeyInfo::session_id},
    core::Field{"agent", &SessionKeyInfo::agent},
    core::Field{"kind", [](const SessionKeyInfo& i) { return std::string(session_kind_name(i.kind)); }},
    core::Field{"user", &SessionKeyInfo::user},
    core::Field{"fromMap", &SessionKeyInfo::from_map},
    core::Field{"persisted", &SessionKeyInfo::persisted},
};

}  // namespace

core::OrderedJson session_key_info_json(const SessionKeyInfo& info) { return kKeyInfoJson.of(info); }

SessionKeyInfo record_session_key(const std::filesystem::path& data_root, const SessionKeyParts& parts) {
  std::lock_guard turn(map_turn());
  SessionMap map = load_session_map(data_root);
  const std::string key = derive_session_key(parts);
  SessionKeyInfo info{key, parts.agent, parts.kind, parts.user, true, true};
  if (map.map.contains(key)) return info;
  map.map.emplace(key, MapEntry{parts.agent, parts.kind, parts.user, raw_of(parts)});
  info.persisted = core::write_bytes_atomic(map_path(data_root), render_session_map(map)).has_value();
  return info;
}

std::optional<SessionKeyInfo> resolve_session_key(const std::filesystem::path& data_root, std::string_view key) {
  SessionMap map = load_session_map(data_root);
  if (auto it = map.map.find(std::string(key)); it != map.map.end()) {
    return SessionKeyInfo{std::string(key), it->second.agent, it->second.kind, it->second.user, true, true};
  }
  auto parts = parse_session_key(key);
  if (!parts) return std::nullopt;
  return SessionKeyInfo{std::string(key), parts->agent, parts->kind, parts->user, false, true};
}

}  // namespace ostrel::sessions
