#pragma once
// Finding the daemon executable: an override variable, the resource folder, the user's
// runtime folder and PATH, in that order. The first candidate that exists decides: it is
// repaired (only where the program installs files), run with --version and accepted for
// versions >= 0.8.7, < 0.9.0; there is never a silent fall-back to a later candidate.
#include "brindlex/supervision/runtime.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::brindlex {

inline constexpr const char* kBrindlexEnv = "OSTRELAI_BRINDLEX";
inline constexpr const char* kRequiredRange = ">= 0.8.7, < 0.9.0";

struct LocateInputs {
  std::optional<fs::path> env_override;
  std::optional<fs::path> resource_dir;
  std::optional<fs::path> user_runtime_path;
  std::optional<std::string> search_list;  // PATH, byte for byte
};
// Paths compare by components, the search list byte for byte; absent equals only absent.
bool operator==(const LocateInputs& a, const LocateInputs& b);

enum class CandidateSource { Env, Resource, User, Path };
std::string_view candidate_source_label(CandidateSource source);

struct Candidate {
  CandidateSource source;
  fs::path path;
};

struct LocatedRuntime {
  fs::path path;
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  CandidateSource source = CandidateSource::Env;
};

struct LocateError {
  enum class Kind { Missing, EnvInvalid, NotExecutable, VersionUnsupported };
  Kind kind = Kind::Missing;
  std::vector<Candidate> tried;  // Missing
  fs::path path;
  std::string reason;                 // EnvInvalid: reason; NotExecutable: error; VersionUnsupported: reported
  std::optional<std::uint32_t> mode;  // NotExecutable
  CandidateSource source = CandidateSource::Env;
  bool unrunnable = false;  // VersionUnsupported: the probe could not run the file at all
};
// "missing", "env-invalid", "not-executable", "version-unsupported".
std::string_view locate_error_code(const LocateError& error);
std::string fmt_locate_error(const LocateError& error);

using LocateOutcome = std::variant<LocatedRuntime, LocateError>;

LocateInputs runtime_locate_inputs(std::optional<fs::path> resource_dir, const fs::path& data_root);
// The candidates in search order (PATH elements that are empty or relative are skipped:
// the working folder is never searched).
std::vector<Candidate> runtime_candidates(const LocateInputs& inputs);
// Unmemoised; blocks for the version probe (up to 5 s).
LocateOutcome search_runtime_binary(const LocateInputs& inputs);
// Memoised by inputs; only successes are kept, so a binary installed later is found.
LocateOutcome locate_runtime(const LocateInputs& inputs);
std::expected<LocatedRuntime, BootError> locate_runtime_for_boot(const LocateOutcome& outcome);
void clear_locate_memo();

// The first version token of a --version text: (major, minor, patch).
struct Version {
  std::uint64_t major, minor, patch;
};
std::optional<Version> scan_version(std::string_view text);
bool version_supported(const Version& v);

}  // namespace ostrel::brindlex
