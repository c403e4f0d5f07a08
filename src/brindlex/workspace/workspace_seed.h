#pragma once
// The persona files of an agent workspace: the generic base set written where a file is
// missing, and the supervisor edition of AGENTS.md and IDENTITY.md written once per seed
// version (marker .supervisor-seed-version, written last). Existence is judged without
// following links, and every write goes through a temporary file and a rename, so a link
// planted in a workspace is replaced, never written through.
#include "brindlex/brindlex.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

inline constexpr std::string_view kSupervisorSeedVersion = "supervisor-4";

struct SeedFile {
  std::string_view name;
  std::string_view text;
};

// AGENTS.md, SOUL.md, USER.md, TOOLS.md, MEMORY.md, in this order.
const std::vector<SeedFile>& base_seed_files();
// The supervisor's AGENTS.md and IDENTITY.md, in this order.
const std::vector<SeedFile>& supervisor_seed_files();

// Creates the folder; the base entries whose file does not exist.
std::expected<std::vector<SeedFile>, std::string> missing_base_seed_files(const std::filesystem::path& workspace);
std::expected<void, std::string> write_base_seed_files(const std::filesystem::path& workspace,
                                                       const std::vector<SeedFile>& entries);
// Creates the folder; the supervisor edition unless the marker holds the current version.
std::expected<std::vector<SeedFile>, std::string> supervisor_seed_plan(const std::filesystem::path& workspace);
std::expected<void, std::string> write_supervisor_seed(const std::filesystem::path& workspace,
                                                       const std::vector<SeedFile>& entries);

// All four steps on <base>/config/agents/ostrel/workspace; `base` is the data root.
std::expected<void, std::string> seed_supervisor_persona(const std::filesystem::path& base);

}  // namespace ostrel::brindlex
