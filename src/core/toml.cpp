#include "core/toml.h"

#include "core/fs.h"
#include "core/text.h"

#include <toml++/toml.h>

#include <fmt/format.h>

#include <sstream>

namespace ostrel::core {

struct TomlTable::Root {
  toml::table table;
};

namespace {

const toml::node* find(const toml::table& root, const TomlPath& path) {
  const toml::node* at = &root;
  for (const std::string& key : path.keys()) {
    const toml::table* table = at->as_table();
    if (table == nullptr) return nullptr;
    at = table->get(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace

TomlPath::TomlPath(std::string_view dotted) {
  if (dotted.empty()) return;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = dotted.find('.', start);
    keys_.emplace_back(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

TomlPath::TomlPath(std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) keys_.emplace_back(key);
}

std::string TomlError::text() const {
  if (kind != Kind::Syntax) return message;
  return fmt::format("{} (line {}, column {})", message, line, column);
}

namespace {

// toml++ follows the parts of a dotted key by recursion, and frees the tables they make
// the same way, so a key of some 100,000 parts ends the process. Like JSON from outside,
// a document may nest at most kMaxTomlDepth levels: the arrays and inline tables open at
// a point plus the parts of the dotted key being read there. One pass without recursion;
// strings and comments do not count. The offset of the first byte too deep.
constexpr std::size_t kMaxTomlDepth = 128;

std::optional<std::size_t> too_deep_at(std::string_view text) {
  enum class In { Plain, Basic, Literal, MultiBasic, MultiLiteral, Comment } in = In::Plain;
  auto run_of = [&](std::size_t at, char quote) {
    std::size_t n = 0;
    while (at + n < text.size() && text[at + n] == quote) ++n;
    return n;
  };
  std::size_t open = 0, dots = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (in) {
      case In::Comment:
        if (c == '\n') in = In::Plain;
        break;
      case In::Basic:
        if (c == '\\')
          ++i;
        else if (c == '"' || c == '\n')
          in = In::Plain;
        break;
      case In::Literal:
        if (c == '\'' || c == '\n') in = In::Plain;
        break;
      case In::MultiBasic:
      case In::MultiLiteral: {
        char quote = in == In::MultiBasic ? '"' : '\'';
        if (in == In::MultiBasic && c == '\\') {
          ++i;
        } else if (c == quote) {
          // Up to two quotes before the closing three belong to the string.
          std::size_t n = run_of(i, quote);
          if (n >= 3) in = In::Plain;
          i += n - 1;
        }
        break;
      }
      case In::Plain:
        if (c == '"' || c == '\'') {
          std::size_t n = run_of(i, c);
          if (n >= 3) {
            in = c == '"' ? In::MultiBasic : In::MultiLiteral;
            i += 2;
          } else if (n == 2) {
            ++i;  // an empty string
          } else {
            in = c == '"' ? In::Basic : In::Literal;
          }
        } else if (c == '#') {
          in = In::Comment;
          dots = 0;
        } else if (c == '.') {
          // A key of n parts is n levels below the tables open around it.
          if (open + ++dots + 1 > kMaxTomlDepth) return i;
        } else if (c == '[' || c == '{') {
          dots = 0;
          if (++open > kMaxTomlDepth) return i;
        } else if (c == ']' || c == '}') {
          dots = 0;
          if (open > 0) --open;
        } else if (c == '=' || c == ',' || c == '\n') {
          dots = 0;
        }
        break;
    }
  }
  return std::nullopt;
}

TomlError too_deep_error(std::string_view text, std::size_t offset) {
  std::uint32_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return TomlError{TomlError::Kind::Syntax, fmt::format("nesting deeper than {} levels", kMaxTomlDepth), line, column};
}

}  // namespace

std::expected<TomlTable, TomlError> TomlTable::parse(std::string_view text) {
  if (auto at = too_deep_at(text)) return std::unexpected(too_deep_error(text, *at));
  try {
    auto root = std::make_shared<Root>();
    root->table = toml::parse(text);
    return TomlTable(std::move(root));
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return std::unexpected(TomlError{TomlError::Kind::Syntax, std::string(e.description()), begin.line, begin.column});
  }
}

std::optional<std::string> TomlTable::get_string(const TomlPath& path) const {
  const toml::node* node = find(root_->table, path);
  return node != nullptr ? node->value<std::string>() : std::nullopt;
}

std::optional<std::int64_t> TomlTable::get_int(const TomlPath& path) const {
  const toml::node* node = find(root_->table, path);
  if (node == nullptr || !node->is_integer()) return std::nullopt;
  return node->as_integer()->get();
}

std::optional<double> TomlTable::get_double(const TomlPath& path) const {
  const toml::node* node = find(root_->table, path);
  if (node == nullptr || !node->is_floating_point()) return std::nullopt;
  return node->as_floating_point()->get();
}

std::optional<bool> TomlTable::get_bool(const TomlPath& path) const {
  const toml::node* node = find(root_->table, path);
  if (node == nullptr || !node->is_boolean()) return std::nullopt;
  return node->as_boolean()->get();
}

std::optional<std::string> TomlTable::scalar_text(const TomlPath& path) const {
  const toml::node* node = find(root_->table, path);
  if (node == nullptr || node->is_table() || node->is_array()) return std::nullopt;
  if (const auto* text = node->as_string()) return text->get();
  std::ostringstream out;
  node->visit([&](const auto& value) { out << toml::toml_formatter(value); });
  return out.str();
}

bool TomlTable::contains(const TomlPath& path) const { return find(root_->table, path) != nullptr; }

bool TomlTable::is_table(const TomlPath& path) const {
  const toml::node* node = find(root_->table, path);
  return node != nullptr && node->is_table();
}

bool TomlTable::is_array(const TomlPath& path) const {
  const toml::node* node = find(root_->table, path);
  return node != nullptr && node->is_array();
}

std::optional<std::vector<std::string>> TomlTable::string_items(const TomlPath& path) const {
  const toml::node* node = find(root_->table, path);
  const toml::array* array = node != nullptr ? node->as_array() : nullptr;
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const toml::node& item : *array) {
    if (const auto* text = item.as_string()) out.push_back(text->get());
  }
  return out;
}

bool TomlTable::holds_table(const TomlPath& path) const {
  const toml::node* node = find(root_->table, path);
  if (node == nullptr) return false;
  if (node->is_table()) return true;
  const toml::array* array = node->as_array();
  if (array == nullptr) return false;
  for (const toml::node& item : *array) {
    if (item.is_table()) return true;
  }
  return false;
}

std::vector<std::string> TomlTable::keys(const TomlPath& path) const {
  std::vector<std::string> out;
  const toml::node* node = find(root_->table, path);
  if (const toml::table* table = node != nullptr ? node->as_table() : nullptr) {
    for (auto&& [key, value] : *table) out.emplace_back(key.str());
  }
  return out;
}

std::expected<TomlTable, TomlError> parse_toml_file(const std::filesystem::path& file, std::size_t limit) {
  auto bytes = read_file(file, limit);
  if (!bytes) {
    auto kind = bytes.error() == std::errc::no_such_file_or_directory ? TomlError::Kind::Missing : TomlError::Kind::Io;
    return std::unexpected(TomlError{kind, os_error_text(bytes.error().value())});
  }
  if (bytes->size() > limit) {
    return std::unexpected(TomlError{TomlError::Kind::Io, fmt::format("larger than {} bytes", limit)});
  }
  return TomlTable::parse(*bytes);
}

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string toml_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += toml_quote(items[i]);
  }
  return out + "]";
}

}  // namespace ostrel::core
