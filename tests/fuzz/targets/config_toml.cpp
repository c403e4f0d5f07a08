// The configuration as TOML: the reader with every lookup walked over the whole
// document, the settings scan of config.toml, and a value read from the file as the
// configuration writer does before its edits.
#include "brindlex/config/pending.h"
#include "brindlex/config/risk_defaults.h"
#include "core/toml.h"
#include "fuzz/fuzz_support.h"

#include <fstream>
#include <vector>

namespace {

using namespace ostrel;

constexpr std::size_t kMaxVisited = 4096;

void walk(const core::TomlTable& doc) {
  std::vector<std::vector<std::string>> todo{{}};
  std::size_t visited = 0;
  while (!todo.empty() && visited++ < kMaxVisited) {
    std::vector<std::string> table = std::move(todo.back());
    todo.pop_back();
    for (const std::string& key : doc.keys(core::TomlPath(table))) {
      std::vector<std::string> below = table;
      below.push_back(key);
      core::TomlPath path(below);
      if (!doc.contains(path)) fuzz::fail("a listed key is not contained", key);
      (void)doc.get_string(path);
      (void)doc.get_int(path);
      (void)doc.get_double(path);
      (void)doc.get_bool(path);
      (void)doc.scalar_text(path);
      if (doc.is_table(path)) todo.push_back(std::move(below));
    }
  }
  // The dotted form splits at dots, whatever the keys hold.
  (void)doc.get_string("providers.models.default.model");
  (void)doc.scalar_text("runtime_profiles.default.max_tool_iterations");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::input_text(data, size);
  auto doc = core::TomlTable::parse(text);
  if (doc)
    walk(*doc);
  else if (doc.error().kind == core::TomlError::Kind::Syntax)
    (void)doc.error().text();

  auto settings = brindlex::scan_config_text(text);
  if (!doc && settings.problems.empty())
    fuzz::fail("a file that is not TOML scanned without a problem", std::string(text.substr(0, 200)));

  const auto config_dir = fuzz::scratch_dir("config_toml") / "config";
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  {
    std::ofstream out(config_dir / "config.toml", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto value = brindlex::read_config_toml_value(config_dir, "runtime_profiles.default", "max_tool_iterations");
  if (value.has_value() != doc.has_value())
    fuzz::fail("file reading and text reading disagree", std::string(text.substr(0, 200)));
  return 0;
}
