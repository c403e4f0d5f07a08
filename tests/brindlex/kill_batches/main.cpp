// The program the kill loop kills: one seven-change configuration batch against the
// stand-in daemon, and the recovery the daemon's start runs, as separate modes.
//   kill_batch_program seed <config dir>
//   kill_batch_program batch <config dir> <daemon>
//   kill_batch_program recover <config dir>
#include "brindlex/config/config.h"
#include "brindlex/config/config_batch.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"
#include "core/fs.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bx = ostrel::brindlex;

constexpr std::string_view kBefore =
    "schema_version = 3\n\n[gateway]\nhost = \"127.0.0.1\"\nport = 42617\n\n"
    "[agents.ostrel]\nname = \"Ostrel\"\nchannels = [\"cli\"]\nmodel_provider = \"minimax.ostrel\"\n\n"
    "[providers.models.minimax.ostrel]\nuri = \"https://api.example/v1\"\nmodel = \"m1\"\napi_key = \"\"\n";

// Seven changes of the kinds a real edit makes, each a daemon run of its own.
std::vector<bx::ConfigChange> seven_changes() {
  return {
      bx::ConfigChange::init("risk_profiles.writer"),
      bx::ConfigChange::set("risk_profiles.writer.level", "full"),
      bx::ConfigChange::set("agents.writer.channels", R"(["ostrel","cli"])"),
      bx::ConfigChange::set("agents.writer.model_provider", "minimax.ostrel"),
      bx::ConfigChange::set("agents.writer.risk_profile", "writer"),
      bx::ConfigChange::set("channels.message_timeout_secs", "1800"),
      bx::ConfigChange::set("providers.models.minimax.ostrel.model", "m2"),
  };
}

int usage() {
  std::fputs("usage: kill_batch_program seed|batch|recover <config dir> [daemon]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view mode = argv[1];
  const fs::path dir = argv[2];
  if (mode == "seed") {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    if (!ostrel::core::write_file_atomic(dir / "config.toml", kBefore)) return 1;
    if (!ostrel::core::write_file_atomic(dir / "config.toml.bak", "schema_version = 3\n# older\n")) return 1;
    return 0;
  }
  if (mode == "batch" && argc == 4) {
    auto applied = bx::apply_config_change(bx::cli_target_new(argv[3], dir), seven_changes());
    if (!applied) {
      std::fprintf(stderr, "%s\n", bx::fmt_config_write_error(applied.error()).c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "recover") {
    auto recovery = bx::recover_config_at_start(dir);
    using Outcome = bx::BatchRecovery::Outcome;
    switch (recovery.outcome) {
      case Outcome::Nothing: std::puts("nothing"); return 0;
      case Outcome::Restored:
        // The step the kill interrupted, so that the loop can show which ones it reached.
        std::printf("restored-at-%u/%u\n", recovery.record->step, recovery.record->changes);
        return 0;
      case Outcome::KeptAside: std::puts("kept-aside"); return 0;
      case Outcome::LeftAlone: std::puts("left-alone"); return 3;
      case Outcome::RestoreFailed: std::printf("restore-failed %s\n", recovery.detail.c_str()); return 3;
      case Outcome::KeepAsideFailed: std::printf("keep-aside-failed %s\n", recovery.detail.c_str()); return 3;
    }
  }
  return usage();
}
