#pragma once
// What the configuration tests share: the stand-in daemon's command line built beside the
// tests, a configuration folder per test, scenario switches for the stand-in, and the
// scripted fake command line for the runner's edge cases.
#include "brindlex/config/config_cli.h"
#include "core/json.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ostrel::test {

namespace fs = std::filesystem;

inline fs::path standin_binary() { return build_dir() / "runtime" / "brindlex" / "linux" / "brindlex"; }

// <data root>/config of the test's own home.
inline fs::path config_dir() { return test_home() / ".ostrelai" / "config"; }

inline brindlex::CliTarget standin_target() { return brindlex::cli_target_new(standin_binary(), config_dir()); }

// The command lines in a stand-in record (BRINDLEX_STANDIN_RECORD), in order, each as its
// words without the executable and the --config-dir pair.
inline std::vector<std::string> recorded_cli_runs(const fs::path& record) {
  std::vector<std::string> runs;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    auto j = core::parse_json(line);
    if (!j || j->value("kind", "") != "cli") continue;
    std::string words;
    const auto& argv = (*j)["argv"];
    for (std::size_t i = 1; i < argv.size(); ++i) {
      if (argv[i] == "--config-dir") {
        ++i;
        continue;
      }
      words += (words.empty() ? "" : " ") + argv[i].get<std::string>();
    }
    runs.push_back(words);
  }
  return runs;
}

// A key's value as `config get` reports it: the value, "<absent>", "<failed>", or for a
// secret only whether it is set.
inline core::Json standin_value(const std::string& key) {
  auto v = brindlex::cli_config_get(standin_target(), key);
  if (!v) return core::Json("<failed>");
  if (v->kind == brindlex::ConfigValue::Kind::Populated)
    return core::Json(v->populated ? "<secret set>" : "<secret unset>");
  return v->is_value() ? v->value : core::Json("<absent>");
}

// Scenario switches for the stand-in, read afresh by every command-line run.
// A running daemon re-reads the file when its modification time changes, and successive
// writes can fall into one clock tick: each write gets a later time than the one before.
inline void set_scenario(const core::Json& switches) {
  const fs::path file = config_dir() / "standin-scenario.json";
  write_text(file, switches.dump());
  static auto stamp = fs::file_time_type::clock::now();
  stamp = std::max(stamp + std::chrono::seconds(1), fs::file_time_type::clock::now());
  fs::last_write_time(file, stamp);
}

// A copy of the scripted fake in the test's folder, run with FAKE_MODE and friends.
inline brindlex::CliTarget fake_target(const std::string& mode) {
#ifdef OSTREL_BRINDLEX_FIXTURES
  const fs::path source = fs::path(OSTREL_BRINDLEX_FIXTURES) / "fake_brindlex.sh";
#else
  const fs::path source = fs::path(__FILE__).parent_path() / "fixtures" / "fake_brindlex.sh";
#endif
  const fs::path copy = test_root() / "bin" / "brindlex";
  fs::create_directories(copy.parent_path());
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all);
  ::setenv("FAKE_MODE", mode.c_str(), 1);
  fs::create_directories(config_dir());
  return brindlex::cli_target_new(copy, config_dir());
}

// The fake's answers: one row per command ("config get <key> --json", "agents list"),
// with its exit code and standard output (\n for a line break). The tables above the
// keys answer too, as derived_table_rows builds them.
struct FakeRow {
  std::string words;
  int exit = 0;
  std::string out;
};
inline std::string envelope(const core::Json& value) { return core::Json{{"value", value}}.dump(); }

// The tables above the keys of the rows' value answers, as `config get <table>` answers
// them: built from those rows (the first row of a key wins), after every row of the test,
// so that a row of the test for a table wins. Secrets and missing keys are left out.
inline std::vector<FakeRow> derived_table_rows(const std::vector<FakeRow>& rows) {
  constexpr std::string_view head = "config get ";
  constexpr std::string_view tail = " --json";
  std::vector<std::string> order;
  std::map<std::string, core::Json> tables;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    std::string_view words = row.words;
    if (!words.starts_with(head) || !words.ends_with(tail)) continue;
    const std::string key(words.substr(head.size(), words.size() - head.size() - tail.size()));
    if (!seen.insert(key).second) continue;
    auto answer = core::parse_json(row.out);
    if (!answer || !answer->is_object() || !answer->contains("value") || answer->contains("code") ||
        answer->contains("populated")) {
      continue;
    }
    for (std::size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
      const std::string table = key.substr(0, dot);
      if (!tables.contains(table)) {
        order.push_back(table);
        tables[table] = core::Json::object();
      }
      std::string pointer;
      for (char c : key.substr(dot + 1)) pointer += c == '.' ? '/' : c;
      core::Json::json_pointer path("/" + pointer);
      core::Json& doc = tables[table];
      if (doc.contains(path)) continue;
      try {
        doc[path] = (*answer)["value"];
      } catch (const core::Json::exception&) {
        // A key below a plain value of an earlier row: that row's answer stands.
      }
    }
  }
  std::vector<FakeRow> derived;
  for (const auto& table : order)
    derived.push_back({std::string(head) + table + std::string(tail), 0, envelope(tables[table])});
  return derived;
}

inline brindlex::CliTarget fake_table(const std::vector<FakeRow>& rows) {
  auto target = fake_target("table");
  const fs::path table = test_root() / "fake-table.tsv";
  std::ofstream file(table);
  for (const auto& row : rows) file << row.words << '\t' << row.exit << '\t' << row.out << '\n';
  for (const auto& row : derived_table_rows(rows)) file << row.words << '\t' << row.exit << '\t' << row.out << '\n';
  ::setenv("FAKE_TABLE", table.c_str(), 1);
  ::unsetenv("FAKE_HANG");
  return target;
}

}  // namespace ostrel::test
