#pragma once
// The line-preserving editor of config.toml. The desktop reads and rewrites parts of the
// file as text, so edits touch only the block they must change and leave every other byte
// (comments, blank lines, app-written [[mcp.servers]] entries, bundles) as it was.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

class ConfigText {
 public:
  explicit ConfigText(std::string_view text);
  std::string text() const;

  struct Header {
    std::size_t line;
    std::string name;  // dotted, blanks around dots removed
    bool array;        // [[name]]
  };
  std::vector<Header> headers() const;
  // Index of the first `[table]` header line (not `[[`), if any.
  std::optional<std::size_t> find_table(std::string_view table) const;

  // `key = value` inside the block of `[table]`: replaces the first such line in place,
  // else inserts after the block's last key line, else appends a new block at the end.
  void set_key(std::string_view table, std::string_view key, std::string_view value);
  bool remove_key(std::string_view table, std::string_view key);
  // Appends "\n[table]\n" at the end.
  void append_table(std::string_view table);
  // Drops `[table]`, `[table.*]` (and `[[…]]` below it) with their blocks; answers how many.
  std::size_t remove_tables(std::string_view table);
  // Rewrites the header lines `[from]` and `[from.*]` to the new name.
  std::size_t rename_tables(std::string_view from, std::string_view to);

  // The top-level `schema_version = …` line before any header, if any.
  std::optional<std::size_t> schema_version_line() const;
  void set_line(std::size_t index, std::string line) { lines_[index] = std::move(line); }
  void insert_line(std::size_t index, std::string line);

 private:
  std::size_t block_end(std::size_t header_line) const;  // one past the block's last line
  std::optional<std::size_t> key_line(std::size_t header_line, std::string_view key) const;

  std::vector<std::string> lines_;  // without '\n'; a '\r' of a CRLF file stays
  bool final_newline_ = false;
};

// TOML basic string with the escapes the desktop's text readers understand.
std::string toml_quote(std::string_view s);

}  // namespace brindlex
