#pragma once
// Failure scenarios chosen per test, the invocation counters behind `@n`, and the
// test-only record of what every stand-in process saw.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex {

namespace fs = std::filesystem;

class Scenario {
 public:
  // Reads BRINDLEX_STANDIN_SCENARIO, then the scenario file (its values win):
  // BRINDLEX_STANDIN_SCENARIO_FILE, else <config_dir>/standin-scenario.json.
  void load(const fs::path& config_dir);
  // Re-reads the file when its modification time changed.
  void refresh();

  std::optional<std::string> find(std::string_view name) const;
  std::string get(std::string_view name, std::string_view fallback) const;
  long long get_int(std::string_view name, long long fallback) const;
  bool is(std::string_view name, std::string_view value) const { return find(name) == std::string(value); }
  // Whether any value uses `@n`, so counters are only kept when a test asks for them.
  bool uses_counters() const;

 private:
  void read_file();

  std::map<std::string, std::string, std::less<>> env_;
  std::map<std::string, std::string, std::less<>> file_;
  fs::path file_path_;
  long long file_mtime_ns_ = -1;
};

// The one scenario of this process.
Scenario& scenario();

// Parses "name=value;name=value" or a JSON object into text values.
std::map<std::string, std::string, std::less<>> parse_scenario_text(std::string_view text);

// Whether a `<sub>[@n]` spec selects this invocation; `count` is its 1-based number.
bool spec_selects(std::string_view spec, std::string_view sub, long long count);

// Adds one to the counter of `sub` in <record dir or config_dir>/standin-counters.json
// under flock and answers the new value.
long long bump_counter(const fs::path& config_dir, std::string_view sub);

// Appends one JSON line to $BRINDLEX_STANDIN_RECORD, when set, under flock.
void record(nlohmann::json line);
bool recording();
// The environment as a JSON object (recorded in full: tests only).
nlohmann::json environment_json();

}  // namespace brindlex
