#pragma once
// The service's SQLite file: schema, and queries whose values only travel as bound
// parameters. Rows come back as JSON objects named by the caller's column list.
#include "core/sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pindle {

using Json = nlohmann::json;
using Value = std::variant<std::nullptr_t, std::string, std::int64_t>;

class Store {
 public:
  // Creates the file 0600 in WAL mode with every table.
  void open(const std::filesystem::path& file);
  bool empty();  // no users yet
  void wipe();   // every row of every table goes

  void exec(std::string_view sql, const std::vector<Value>& params = {});
  // Columns are named "name" (text) or "name:i" (integer) or "name:j" (JSON text) in
  // the order of the SELECT.
  std::vector<Json> rows(std::string_view sql, const std::vector<Value>& params,
                         std::initializer_list<std::string_view> columns);
  std::optional<Json> row(std::string_view sql, const std::vector<Value>& params,
                          std::initializer_list<std::string_view> columns);
  std::optional<std::string> text(std::string_view sql, const std::vector<Value>& params = {});
  std::int64_t integer(std::string_view sql, const std::vector<Value>& params = {});
  int changes() const { return db_->changes(); }

  // A named counter that survives restarts.
  std::int64_t next(const std::string& name, std::int64_t first);
  // Catalogue documents from the seed (templates, providers, version...).
  Json doc(const std::string& key, Json fallback);
  void set_doc(const std::string& key, const Json& value);

  // Table names the control interface may list, with their columns.
  static const std::vector<std::pair<std::string, std::vector<std::string>>>& tables();

  ostrel::core::SqliteDb& db() { return *db_; }

 private:
  ostrel::core::SqliteStatement prepared(std::string_view sql, const std::vector<Value>& params);
  std::optional<ostrel::core::SqliteDb> db_;
};

std::int64_t now_ms();

}  // namespace pindle
