#pragma once
// The frame's own commands: version and platform, the page's file access
// (inside its file scope), window and exit commands, the page's log reports and the
// first-run state of the private folders.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "shell/command.h"

namespace ostrel::app {

inline constexpr std::size_t kReadFileCap = 16 * 1024 * 1024;

// The system the program runs on, and whether installing an update needs the password.
struct PlatformInfo {
  bool need_sudo = false;
  std::string package_type;  // "deb", "rpm" or "appimage"
  std::string platform = "linux";
};
PlatformInfo platform_record();
// "~/x" with HOME set becomes "$HOME/x"; anything else stays as it is.
std::string expand_home(std::string_view path);

// The page's file scope at start: the program's own folders (core::program_folders_for the
// program at `executable`, and the window's app data folder) closed to the page's file
// commands and asset URLs. Nothing is granted: the material root and the files the user
// picks or drops join at run time; the program's files are read by the commands that own
// them.
void set_up_page_file_scope(const std::filesystem::path& app_data_dir,
                            const std::optional<std::filesystem::path>& executable = core::current_executable());

// The bodies, callable without a window. Errors are the texts the page gets. A new file
// is written only inside the page's file scope (the material root), at a path the save
// dialog answered this run, or directly in ~/Desktop; an existing one only when this run's
// write_file made it.
std::expected<std::string, std::string> write_page_file(std::string_view path, std::string_view content);
std::expected<std::string, std::string> read_page_file_base64(std::string_view path, std::size_t cap = kReadFileCap);

// "~/.ostrelai/config/config.toml".
std::filesystem::path gateway_config_path();

shell::Answered<std::string> cmd_get_app_version();
shell::Answered<PlatformInfo> cmd_get_platform();
shell::Answered<std::string> cmd_write_file(std::string path, std::string content);
shell::Answered<std::string> cmd_read_file_base64(std::string path);
shell::Outcome cmd_close_window(const shell::Invocation& inv);
shell::Outcome cmd_quit_app(const shell::Invocation& inv);
shell::Outcome cmd_log_frontend_error(std::string message, std::optional<std::string> stack,
                                      std::optional<std::string> component_stack);
shell::Outcome cmd_log_frontend_timing(std::string message);
shell::Outcome cmd_log_dm_link(std::string outcome, std::optional<std::string> bot_id, std::optional<std::string> dm_id,
                               std::optional<std::string> detail);

// `.init-ok` in the data root is a regular file (links followed).
bool init_marker_present();
// Keys in byte order: aiConfig, dirs, initialized, lastInit, pairing, runtime.
core::Json build_first_run_state();

// Both get_first_run_state and retry_first_run_init: the folders are prepared again.
shell::Outcome cmd_get_first_run_state();

// Answered from the blocking pool, so a slow first binary probe never stalls the window.
shell::Outcome cmd_get_gateway_diag();

}  // namespace ostrel::app

// Keys in byte order, as the page has always received them.
template <>
struct ostrel::core::JsonShape<ostrel::app::PlatformInfo> {
  using P = app::PlatformInfo;
  static constexpr std::string_view name = "PlatformInfo";
  static constexpr JsonRecord table{Field{"need_sudo", &P::need_sudo}, Field{"package_type", &P::package_type},
                                    Field{"platform", &P::platform}};
};
