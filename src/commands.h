#pragma once
// The frame's own commands: version and platform, the page's file access
// (inside its file scope), window and exit commands, the page's log reports and the
// first-run state of the private folders.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/runtime.h"
#include "shell/invoke.h"

namespace ostrel::app {

inline constexpr std::size_t kReadFileCap = 16 * 1024 * 1024;

// {platform: "linux", package_type: "deb"|"rpm"|"appimage", need_sudo}.
core::Json platform_record();
// "~/x" with HOME set becomes "$HOME/x"; anything else stays as it is.
std::string expand_home(std::string_view path);

// The bodies, callable without a window. Errors are the texts the page gets.
std::expected<std::string, std::string> write_page_file(std::string_view path, std::string_view content);
std::expected<std::string, std::string> read_page_file_base64(std::string_view path, std::size_t cap = kReadFileCap);

// "~/.ostrelai/config/config.toml".
std::filesystem::path gateway_config_path();

void cmd_get_app_version(const shell::Invocation& inv);
void cmd_get_platform(const shell::Invocation& inv);
void cmd_write_file(const shell::Invocation& inv);
core::Task<void> cmd_read_file_base64(shell::Invocation inv);
core::Task<void> cmd_close_window(shell::Invocation inv);
core::Task<void> cmd_quit_app(shell::Invocation inv);
void cmd_log_frontend_error(const shell::Invocation& inv);
void cmd_log_dm_link(const shell::Invocation& inv);

// `.init-ok` in the data root is a regular file (links followed).
bool init_marker_present();
// Keys in byte order: aiConfig, dirs, initialized, lastInit, pairing, runtime.
core::Json build_first_run_state();

void cmd_get_first_run_state(const shell::Invocation& inv);
void cmd_retry_first_run_init(const shell::Invocation& inv);

}  // namespace ostrel::app
