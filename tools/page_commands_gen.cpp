// Build tool: reads the dispatcher's command table and writes the page's typed command
// map, one entry per command with the fields it reads, their types and which are optional.
//   page_commands_gen <dispatcher.cpp> <out .ts>            writes the module
//   page_commands_gen --check <dispatcher.cpp> <file .ts>   fails when the file differs
// A field type it cannot spell in TypeScript stops it: the page must never see a field
// typed looser than the native side reads it.
#include <cstddef>
#include <expected>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Field {
  std::string key;
  std::string type;  // as TypeScript
  bool optional = false;
};

struct Command {
  std::string name;
  std::vector<Field> fields;
};

// Record types the native side reads field by field; the page spells them in
// web/src/shell/command-inputs.ts under the same name.
const std::set<std::string_view> kRecordTypes = {
    "design::CreateFreeInput",
    "design::CreateJobInput",
    "design::CreateTryonInput",
    "design::DesignSetCreateInput",
    "design::StringMap",
    "gateway_rpc::ModelDesc",
    "gateway_rpc::WecomAccount",
    "sessions::SessionMessage",
    "video_settings::VideoModelInput",
    "voice::SettingsPatch",
    "web_access::PindleHttpRequest",
    "work::RefItem",
    "work::WorkJobInput",
    "work::WorkJobPatch",
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// Splits "A, B<C, D>" at its top-level commas.
std::vector<std::string> top_level(std::string_view s) {
  std::vector<std::string> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>') --depth;
    if (s[i] == ',' && depth == 0) {
      parts.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(trim(s.substr(start)));
  return parts;
}

std::expected<std::string, std::string> ts_type(const std::string& cpp) {
  static const std::map<std::string_view, std::string_view> scalars = {
      {"std::string", "string"},   {"bool", "boolean"},        {"std::int64_t", "number"},
      {"std::uint64_t", "number"}, {"std::int32_t", "number"}, {"std::uint32_t", "number"},
      {"int", "number"},           {"double", "number"},       {"core::Json", "unknown"},
  };
  if (auto it = scalars.find(cpp); it != scalars.end()) return std::string(it->second);
  if (kRecordTypes.contains(cpp)) return cpp.substr(cpp.rfind("::") + 2);
  auto open = cpp.find('<');
  if (open != std::string::npos && cpp.back() == '>') {
    std::string outer = cpp.substr(0, open);
    auto inner = top_level(std::string_view(cpp).substr(open + 1, cpp.size() - open - 2));
    if (outer == "std::vector" && inner.size() == 1) {
      auto item = ts_type(inner[0]);
      if (!item) return item;
      return *item + "[]";
    }
    if (outer == "std::map" && inner.size() == 2 && inner[0] == "std::string") {
      auto value = ts_type(inner[1]);
      if (!value) return value;
      return "Record<string, " + *value + ">";
    }
  }
  return std::unexpected("no TypeScript spelling for the field type `" + cpp + "`");
}

// The text between the '<' at `open` and its matching '>'.
std::expected<std::string, std::string> bracketed(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '<') ++depth;
    if (text[i] == '>' && --depth == 0) return std::string(text.substr(open + 1, i - open - 1));
  }
  return std::unexpected("unbalanced '<' in the command table");
}

std::expected<std::vector<Field>, std::string> row_fields(std::string_view row) {
  static const std::map<std::string_view, bool> wrappers = {
      {"Req", false}, {"Opt", true}, {"QuietReq", false}, {"QuietOpt", true}};
  static const std::set<std::string_view> kinds = {"sync", "blocking", "async"};
  std::vector<Field> fields;
  for (std::size_t at = row.find("shell::"); at != std::string_view::npos; at = row.find("shell::", at + 1)) {
    std::size_t name_start = at + 7, name_end = name_start;
    while (name_end < row.size() && (std::isalnum(static_cast<unsigned char>(row[name_end])) || row[name_end] == '_'))
      ++name_end;
    std::string_view word = row.substr(name_start, name_end - name_start);
    if (kinds.contains(word)) continue;
    auto wrapper = wrappers.find(word);
    if (wrapper == wrappers.end() || name_end >= row.size() || row[name_end] != '<')
      return std::unexpected("unknown field wrapper `shell::" + std::string(word) + "`");
    auto inside = bracketed(row, name_end);
    if (!inside) return std::unexpected(inside.error());
    auto parts = top_level(*inside);
    if (parts.size() != 2 || parts[1].size() < 2 || parts[1].front() != '"' || parts[1].back() != '"')
      return std::unexpected("a field is not `T, \"key\"`: " + *inside);
    auto type = ts_type(parts[0]);
    if (!type) return std::unexpected(type.error());
    fields.push_back({parts[1].substr(1, parts[1].size() - 2), *type, wrapper->second});
  }
  return fields;
}

std::expected<std::vector<Command>, std::string> read_table(const std::string& source) {
  const std::string begin = "constexpr CommandRow kCommands[] = {";
  auto start = source.find(begin);
  if (start == std::string::npos) return std::unexpected("no `kCommands` table");
  auto end = source.find("\n};", start);
  if (end == std::string::npos) return std::unexpected("the `kCommands` table does not end");
  std::string_view table = std::string_view(source).substr(start + begin.size(), end - start - begin.size());

  // Each row starts with `{"name", shell::`, wherever it stands; its text runs to the next row.
  std::vector<std::size_t> starts;
  for (std::size_t at = table.find("{\""); at != std::string_view::npos; at = table.find("{\"", at + 1)) {
    std::size_t end = table.find('"', at + 2);
    if (end == std::string_view::npos) break;
    std::size_t next = table.find_first_not_of(" \n", end + 2);
    if (table.substr(end, 2) == "\"," && next != std::string_view::npos && table.substr(next, 7) == "shell::")
      starts.push_back(at);
  }
  std::vector<Command> commands;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::string_view row = table.substr(starts[i], (i + 1 < starts.size() ? starts[i + 1] : table.size()) - starts[i]);
    auto quote = row.find('"', 2);
    Command command{std::string(row.substr(2, quote - 2)), {}};
    auto fields = row_fields(row.substr(quote));
    if (!fields) return std::unexpected(command.name + ": " + fields.error());
    command.fields = std::move(*fields);
    commands.push_back(std::move(command));
  }
  if (commands.empty()) return std::unexpected("the `kCommands` table has no rows");
  return commands;
}

std::string render(const std::vector<Command>& commands) {
  std::set<std::string> records;
  for (const auto& c : commands)
    for (const auto& f : c.fields)
      for (const auto& r : kRecordTypes) {
        std::string name(r.substr(r.rfind("::") + 2));
        auto at = f.type.find(name);
        bool whole = at != std::string::npos && (at == 0 || !std::isalnum(static_cast<unsigned char>(f.type[at - 1])));
        if (whole) records.insert(name);
      }
  std::ostringstream out;
  out << "// Generated by page_commands_gen from src/app/dispatcher.cpp; do not edit.\n"
         "// `cmake --build build --target page_commands` writes it anew.\n";
  if (!records.empty()) {
    out << "import type {";
    bool first = true;
    for (const auto& r : records) {
      out << (first ? " " : ", ") << r;
      first = false;
    }
    out << " } from \"./command-inputs\";\n";
  }
  out << "\n// The fields each command reads.\nexport interface CommandArgs {\n";
  for (const auto& c : commands) {
    out << "  " << c.name << ": ";
    if (c.fields.empty()) {
      out << "Record<string, never>;\n";
      continue;
    }
    out << "{";
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      const auto& f = c.fields[i];
      out << (i ? "; " : " ") << f.key << (f.optional ? "?: " : ": ") << f.type << (f.optional ? " | null" : "");
    }
    out << " };\n";
  }
  out << "}\n\nexport type CommandName = keyof CommandArgs;\n\nexport const commandNames: readonly CommandName[] = [\n";
  for (const auto& c : commands) out << "  \"" << c.name << "\",\n";
  out << "];\n";
  return out.str();
}

std::expected<std::string, std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot read ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  bool check = argc == 4 && std::string_view(argv[1]) == "--check";
  if (argc != 3 && !check) {
    std::cerr << "usage: page_commands_gen [--check] <dispatcher.cpp> <out .ts>\n";
    return 2;
  }
  const char* source_path = argv[check ? 2 : 1];
  const char* out_path = argv[check ? 3 : 2];
  auto source = read_file(source_path);
  if (!source) {
    std::cerr << "page_commands_gen: " << source.error() << "\n";
    return 1;
  }
  auto commands = read_table(*source);
  if (!commands) {
    std::cerr << "page_commands_gen: " << source_path << ": " << commands.error() << "\n";
    return 1;
  }
  std::string text = render(*commands);
  if (check) {
    auto current = read_file(out_path);
    if (!current || *current != text) {
      std::cerr << "page_commands_gen: " << out_path
                << " does not match the command table; run `cmake --build build --target page_commands`\n";
      return 1;
    }
    return 0;
  }
  auto current = read_file(out_path);
  if (current && *current == text) return 0;  // unchanged: leave the page's build alone
  std::ofstream out(out_path, std::ios::binary);
  out << text;
  if (!out) {
    std::cerr << "page_commands_gen: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}
