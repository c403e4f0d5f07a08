#pragma once
// Reading TOML through toml++, kept behind this header so that only one file compiles
// the library. Files that are edited as text keep their text edits; this is for reading.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

// Keys from the document's root down. A dotted text "a.b.c" splits at every '.', so a
// key that itself holds a dot has to be given as its own segment.
class TomlPath {
 public:
  TomlPath(std::string_view dotted);  // NOLINT: a dotted text reads as a path
  TomlPath(const char* dotted) : TomlPath(std::string_view(dotted)) {}
  TomlPath(std::initializer_list<std::string_view> keys);
  explicit TomlPath(std::vector<std::string> keys) : keys_(std::move(keys)) {}

  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::vector<std::string> keys_;
};

struct TomlError {
  enum class Kind { Missing, Io, Syntax };
  Kind kind = Kind::Syntax;
  std::string message;                 // toml++'s description, or the OS error text
  std::uint32_t line = 0, column = 0;  // Syntax only

  // "<message> (line L, column C)" for a syntax error, the message otherwise.
  std::string text() const;
};

class TomlTable {
 public:
  struct Root;  // the parsed toml++ table, defined where toml++ is compiled

  static std::expected<TomlTable, TomlError> parse(std::string_view text);

  std::optional<std::string> get_string(const TomlPath& path) const;
  std::optional<std::int64_t> get_int(const TomlPath& path) const;
  std::optional<double> get_double(const TomlPath& path) const;
  std::optional<bool> get_bool(const TomlPath& path) const;
  // A string's content, or a number, boolean or date as TOML writes it; none for a
  // table, an array or a missing key.
  std::optional<std::string> scalar_text(const TomlPath& path) const;
  bool contains(const TomlPath& path) const;
  bool is_table(const TomlPath& path) const;
  bool is_array(const TomlPath& path) const;
  // The string items of the array at `path` in order, other items left out; none when
  // there is no array there.
  std::optional<std::vector<std::string>> string_items(const TomlPath& path) const;
  // A table, or an array holding a table.
  bool holds_table(const TomlPath& path) const;
  // The keys of the table at `path` (the root for {}), in byte order.
  std::vector<std::string> keys(const TomlPath& path) const;

 private:
  explicit TomlTable(std::shared_ptr<const Root> root) : root_(std::move(root)) {}
  std::shared_ptr<const Root> root_;
};

// Reads and parses a file of at most `limit` bytes (a longer file is an Io error).
std::expected<TomlTable, TomlError> parse_toml_file(const std::filesystem::path& file, std::size_t limit = 16 << 20);

// A TOML basic string: quotes, backslashes, tab, CR and LF escaped, other control
// characters as \uXXXX; everything else as it is.
std::string toml_quote(std::string_view text);
// ["a", "b"]: each item as toml_quote writes it, separated by a comma and a blank.
std::string toml_string_list(const std::vector<std::string>& items);

}  // namespace ostrel::core
