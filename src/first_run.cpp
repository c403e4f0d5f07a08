#include "first_run.h"

#include <sys/stat.h>

#include "bootstrap.h"
#include "brindlex/runtime.h"
#include "core/paths.h"
#include "core/text.h"

namespace ostrel::app {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string display(const fs::path& p) { return core::utf8_lossy(p.native()); }

}  // namespace

bool init_marker_present() {
  struct stat st {};
  return ::stat((core::data_root() / ".init-ok").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::Json build_first_run_state() {
  BootstrapReport report = run_bootstrap();
  fs::path root = core::data_root();
  bool marker = init_marker_present();

  core::Json dirs = core::Json::array();
  dirs.push_back({{"name", "."}, {"path", display(root)}, {"exists", is_folder(root)}, {"initialized", marker}});
  for (const char* name : kPrivateFolders) {
    dirs.push_back({{"name", name}, {"path", display(root / name)}, {"exists", is_folder(root / name)}});
  }

  std::string pairing = "未启动";
  if (brindlex::runtime_port() != 0) pairing = brindlex::gateway_token() ? "已配对" : "未配对";

  return core::Json{
      {"initialized", report.init_ok && marker},
      {"dirs", std::move(dirs)},
      {"lastInit", {{"created", report.created}, {"existed", report.existed}, {"errors", report.errors}}},
      {"runtime", {{"status", "未启动"}}},
      {"pairing", {{"status", pairing}}},
      {"aiConfig", {{"status", "unavailable"}, {"plannedTask", "Z4-06"}, {"message", "AI 配置将在 Z4-06 提供"}}},
  };
}

void cmd_get_first_run_state(const shell::Invocation& inv) { inv.resolve(build_first_run_state()); }
void cmd_retry_first_run_init(const shell::Invocation& inv) { inv.resolve(build_first_run_state()); }

}  // namespace ostrel::app
