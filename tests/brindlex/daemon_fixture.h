#pragma once
// What the configuration tests share: the stand-in daemon's command line built beside the
// tests, a configuration folder per test, scenario switches for the stand-in, and the
// scripted fake command line for the runner's edge cases.
#include "brindlex/config_cli.h"
#include "core/json.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel::test {

namespace fs = std::filesystem;

inline fs::path standin_binary() { return build_dir() / "runtime" / "brindlex" / "linux" / "brindlex"; }

// <data root>/config of the test's own home.
inline fs::path config_dir() { return test_home() / ".ostrelai" / "config"; }

inline brindlex::CliTarget standin_target() { return brindlex::cli_target_new(standin_binary(), config_dir()); }

// A key's value as `config get` reports it: the value, "<absent>", "<failed>", or for a
// secret only whether it is set.
inline core::Json standin_value(const std::string& key) {
  auto v = brindlex::cli_config_get(standin_target(), key);
  if (!v) return core::Json("<failed>");
  if (v->kind == brindlex::ConfigValue::Kind::Populated) return core::Json(v->populated ? "<secret set>" : "<secret unset>");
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
  const fs::path source = fs::path(__FILE__).parent_path() / "fixtures" / "fake_brindlex.sh";
  const fs::path copy = test_root() / "bin" / "brindlex";
  fs::create_directories(copy.parent_path());
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all);
  ::setenv("FAKE_MODE", mode.c_str(), 1);
  fs::create_directories(config_dir());
  return brindlex::cli_target_new(copy, config_dir());
}

// The fake's answers: one row per command ("config get <key> --json", "agents list"),
// with its exit code and standard output (\n for a line break).
struct FakeRow {
  std::string words;
  int exit = 0;
  std::string out;
};
inline brindlex::CliTarget fake_table(const std::vector<FakeRow>& rows) {
  auto target = fake_target("table");
  const fs::path table = test_root() / "fake-table.tsv";
  std::ofstream file(table);
  for (const auto& row : rows) file << row.words << '\t' << row.exit << '\t' << row.out << '\n';
  ::setenv("FAKE_TABLE", table.c_str(), 1);
  ::unsetenv("FAKE_HANG");
  return target;
}

inline std::string envelope(const core::Json& value) { return core::Json{{"value", value}}.dump(); }

}  // namespace ostrel::test
