#include "commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "bootstrap.h"
#include "brindlex/brindlex.h"
#include "core/app_folder.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/program_folders.h"
#include "core/runtime_dir.h"
#include "core/text.h"
#include "core/try.h"
#include "diag.h"
#include "exit.h"
#include "logs.h"
#include "manifest/manifest.h"
#include "setup.h"
#include "shell/file_scope.h"
#include "shell/shell.h"
#include "work/work.h"

namespace ostrel::app {

namespace fs = std::filesystem;

PlatformInfo platform_record() {
  std::error_code ec;
  std::string type = "appimage";
  if (fs::exists("/usr/bin/dpkg", ec))
    type = "deb";
  else if (fs::exists("/usr/bin/rpm", ec))
    type = "rpm";
  return PlatformInfo{type != "appimage", type};
}

std::string expand_home(std::string_view path) {
  const char* home = std::getenv("HOME");
  if (path.size() >= 2 && path.starts_with("~/") && home) return std::string(home) + std::string(path.substr(1));
  return std::string(path);
}

fs::path gateway_config_path() { return core::data_root() / "config" / "config.toml"; }

namespace {

// The desktop folder the user's XDG settings name (XDG_DESKTOP_DIR in user-dirs.dirs),
// or none when they name none.
std::optional<fs::path> xdg_desktop_folder(const fs::path& home) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  const fs::path config = config_home && *config_home == '/' ? fs::path(config_home) : home / ".config";
  auto text = core::read_file(config / "user-dirs.dirs", 64 * 1024);
  if (!text) return std::nullopt;
  std::optional<fs::path> found;
  for (std::string_view line : core::split_lines(*text)) {
    line = core::trim(line);
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    if (value.size() < 2 || !value.starts_with('"') || !value.ends_with('"')) continue;
    value = value.substr(1, value.size() - 2);
    // The file's two forms: "$HOME/…" and an absolute path.
    if (value == "$HOME") {
      found = home;
    } else if (value.starts_with("$HOME/")) {
      found = home / std::string(value.substr(6));
    } else if (value.starts_with('/')) {
      found = fs::path(std::string(value));
    }
  }
  return found;
}

// The exports folder, resolved: ~/Desktop when it is a folder of its own, or a link to the
// desktop folder the user's XDG settings name when that one could be a material root (not
// home, not a hidden, private or program folder, none of them inside). Else none: exports
// then go through the save dialog. A missing one is made as a folder on the first export.
std::optional<fs::path> exports_folder(const fs::path& home) {
  const fs::path desktop = (home / "Desktop").lexically_normal();
  struct stat st{};
  const bool missing = ::lstat(desktop.c_str(), &st) != 0 && errno == ENOENT;
  fs::path real = shell::resolve_for_access(desktop);
  if (core::private_home_folder_of(real, home)) return std::nullopt;
  if (missing || S_ISDIR(st.st_mode)) return real;
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  // The named folder itself, not ~/Desktop again (the settings' usual line): a folder of its
  // own that the link leads to.
  auto named = xdg_desktop_folder(home);
  if (!named || named->lexically_normal() == desktop) return std::nullopt;
  struct stat named_st{};
  if (::lstat(named->c_str(), &named_st) != 0 || !S_ISDIR(named_st.st_mode)) return std::nullopt;
  if (shell::resolve_for_access(*named) != real) return std::nullopt;
  if (!work::check_not_private(real)) return std::nullopt;
  return real;
}

// The one folder the page may create new files in without a dialog: the chat export's
// default place. Only directly inside it, never a hidden name or a desktop launcher; the
// caller refuses the program's folders for every way in.
bool exports_folder_may_take(const fs::path& given, const fs::path& resolved) {
  auto home = core::home_dir();
  if (!home || home->empty()) return false;
  const fs::path folder = (*home / "Desktop").lexically_normal();
  const fs::path name = given.filename();
  if (given.parent_path() != folder || name.empty() || resolved.filename() != name) return false;
  if (name.string().starts_with(".") || shell::desktop_launcher_name(name)) return false;
  auto real_folder = exports_folder(*home);
  return real_folder && resolved.parent_path() == *real_folder;
}

// The files write_file created in this run: only those may be written again, so the page
// can save an export twice but never replaces a file it did not make, such as one the user
// keeps in a granted folder. Known by device, inode, birth time and the inode's generation:
// a file another program makes under a reused inode number within one tick of the birth
// clock gets a new generation (where the file system keeps none, the first three stand).
using FileIdentity = std::tuple<dev_t, ino_t, std::int64_t, std::uint32_t, std::uint32_t>;

std::mutex g_created_mutex;
std::set<FileIdentity> g_created;

// Of the open file `fd`.
std::optional<FileIdentity> identity_of(int fd) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  const bool born = (sx.stx_mask & STATX_BTIME) != 0;
  int generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
  return FileIdentity{::makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, born ? sx.stx_btime.tv_sec : 0,
                      born ? sx.stx_btime.tv_nsec : 0, static_cast<std::uint32_t>(generation)};
}

// Of the file at `path`, never through a link; none for one that cannot be opened.
std::optional<FileIdentity> identity_at(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return identity_of(fd.get());
}

void remember_created(std::optional<FileIdentity> id) {
  if (!id) return;
  std::lock_guard lock(g_created_mutex);
  g_created.insert(*id);
}

bool created_this_run(const fs::path& path) {
  auto id = identity_at(path);
  std::lock_guard lock(g_created_mutex);
  return id && g_created.contains(*id);
}

// Created exclusively, the last component and its folder opened without following links,
// so neither an existing file nor a link planted at the name is written through.
std::expected<void, std::string> create_new_file(const fs::path& resolved, const std::string& shown,
                                                 std::string_view content) {
  std::error_code ec;
  fs::create_directories(resolved.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败: {}", core::os_error_text(ec.value())));
  core::UniqueFd dir(::open(resolved.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(fmt::format("写入失败: {}", core::os_error_text(errno)));
  std::string name = resolved.filename().string();
  core::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    int err = errno;
    if (err == EEXIST) return std::unexpected(fmt::format("文件已存在：{}", shown));
    return std::unexpected(fmt::format("写入失败: {}", core::os_error_text(err)));
  }
  remember_created(identity_of(fd.get()));
  if (int err = core::write_all_fd(fd.get(), content)) {
    (void)fd.close();  // the write has failed already: that is the error to report
    ::unlinkat(dir.get(), name.c_str(), 0);
    return std::unexpected(fmt::format("写入失败: {}", core::os_error_text(err)));
  }
  if (auto closed = fd.close())
    return std::unexpected(fmt::format("写入失败: {}", core::os_error_text(closed.value())));
  return {};
}

// A file this run's write_file made is replaced whole and keeps the mode it has now.
std::expected<void, std::string> replace_own_file(const fs::path& resolved, const struct stat& st,
                                                  std::string_view content) {
  core::AtomicWriteOptions options;
  options.mode = st.st_mode & 07777;
  options.create_parent = false;
  options.exclusive = true;
  auto result = core::write_file_atomic(resolved, content, options);
  if (!result) return std::unexpected(fmt::format("写入失败: {}", core::os_error_text(result.error().error.value())));
  remember_created(identity_at(resolved));
  return {};
}

}  // namespace

void set_up_page_file_scope(const fs::path& app_data_dir, const std::optional<fs::path>& executable) {
  for (const fs::path& folder : core::program_folders_for(executable)) shell::keep_page_out_of(folder);
  if (!app_data_dir.empty()) shell::keep_page_out_of(app_data_dir);
}

std::expected<std::string, std::string> write_page_file(std::string_view path, std::string_view content) {
  if (auto nul = shell::nul_refusal(path)) return std::unexpected(fmt::format("写入失败: {}", *nul));
  std::string written = expand_home(path);
  fs::path target = fs::path(written).lexically_normal();
  // Checked and written on the resolved path, so a link cannot lead the write elsewhere.
  fs::path resolved = shell::resolve_for_access(target);
  // A new file goes where the user chose it (the material root, a save dialog's answer)
  // or directly into the exports folder; nowhere else, so no file the page writes can
  // become code or configuration that something else runs.
  const bool allowed = target.is_absolute() && !shell::page_file_scope().refuses(resolved) &&
                       (shell::page_file_scope().allows(resolved) || shell::save_target_admitted(resolved) ||
                        exports_folder_may_take(target, resolved));
  if (!allowed)
    return std::unexpected(fmt::format(
        "写入失败: 路径不在页面可写的范围内（新文件只能存到 ~/Desktop 里，或存到保存对话框里选的位置）: {}", written));
  struct stat st{};
  if (::lstat(resolved.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(fmt::format("写入失败: {}", core::os_error_text(errno)));
    OSTREL_TRY(created, create_new_file(resolved, written, content));
    return written;
  }
  // A second save of an export this run made replaces it; any other file stays as it is.
  if (!S_ISREG(st.st_mode) || !created_this_run(resolved))
    return std::unexpected(fmt::format("文件已存在：{}", written));
  OSTREL_TRY(replaced, replace_own_file(resolved, st, content));
  return written;
}

std::expected<std::string, std::string> read_page_file_base64(std::string_view path, std::size_t cap) {
  if (auto nul = shell::nul_refusal(path)) return std::unexpected(fmt::format("read failed: {}", *nul));
  fs::path given(path);
  fs::path resolved = shell::resolve_for_access(given);
  if (!given.is_absolute() || !shell::page_file_scope().allows(resolved)) {
    return std::unexpected(fmt::format("read failed: {} is outside the page's file scope", path));
  }
  // Opened without blocking and checked on the descriptor: a FIFO or device in the scope
  // is refused at once instead of holding a blocking thread for good.
  auto file = core::open_regular_file(resolved);
  if (!file) {
    const std::error_code& ec = file.error();
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied ||
        ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) {
      return std::unexpected(fmt::format("stat failed: {}", core::os_error_text(ec)));
    }
    return std::unexpected(fmt::format("read failed: {}", core::os_error_text(ec)));
  }
  const auto size = static_cast<std::uint64_t>(file->st.st_size);
  if (size > cap) return std::unexpected(fmt::format("file too large: {} bytes", size));
  // The read stops at cap + 1, so a file that grows after the check is still refused.
  auto bytes = core::read_fd(file->fd.get(), cap);
  if (!bytes) return std::unexpected(fmt::format("read failed: {}", core::os_error_text(bytes.error())));
  if (bytes->size() > cap)
    return std::unexpected(fmt::format("file too large: {} bytes", std::max<std::uint64_t>(bytes->size(), size)));
  return core::base64_encode(*bytes);
}

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

shell::Answered<std::string> cmd_get_app_version() {
  std::string_view version = manifest::app_version();
  return version.empty() ? "0.0.0" : std::string(version);
}

shell::Answered<PlatformInfo> cmd_get_platform() { return platform_record(); }

shell::Answered<std::string> cmd_write_file(std::string path, std::string content) {
  return shell::answered(write_page_file(path, content));
}

shell::Answered<std::string> cmd_read_file_base64(std::string path) {
  return shell::answered(read_page_file_base64(path));
}

// Window requests wait for the GTK main loop, so these never run on it.
shell::Outcome cmd_close_window(const shell::Invocation& inv) {
  log::info("ostrelai_lib", "close_window command called");
  const shell::AppHandle* app = inv.app();
  if (!app || !app->has_window(kMainWindowLabel)) return nullptr;
  OSTREL_TRY(closed, app->close(kMainWindowLabel));
  return nullptr;
}

shell::Outcome cmd_quit_app(const shell::Invocation& inv) {
  log::info("ostrelai_lib", "quit_app: 真正退出（bundled gateway 子进程会被一起终止）");
  if (const shell::AppHandle* app = inv.app()) request_app_exit(*app, "quit_app 命令");
  return nullptr;
}

shell::Outcome cmd_log_frontend_error(std::string message, std::optional<std::string> stack,
                                      std::optional<std::string> component_stack) {
  log_frontend_error(message, view(stack), view(component_stack));
  return nullptr;
}

shell::Outcome cmd_log_frontend_timing(std::string message) {
  log_frontend_timing(message);
  return nullptr;
}

shell::Outcome cmd_log_dm_link(std::string outcome, std::optional<std::string> bot_id, std::optional<std::string> dm_id,
                               std::optional<std::string> detail) {
  append_dm_link_log(outcome, view(bot_id), view(dm_id), view(detail));
  return nullptr;
}

// the first-run state of the private folders

bool init_marker_present() {
  struct stat st{};
  return ::stat((core::data_root() / ".init-ok").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::Json build_first_run_state() {
  BootstrapReport report = run_bootstrap();
  fs::path root = core::data_root();
  bool marker = init_marker_present();

  core::Json dirs = core::Json::array();
  dirs.push_back(
      {{"name", "."}, {"path", core::display_path(root)}, {"exists", core::is_folder(root)}, {"initialized", marker}});
  for (const char* name : kPrivateFolders) {
    dirs.push_back(
        {{"name", name}, {"path", core::display_path(root / name)}, {"exists", core::is_folder(root / name)}});
  }

  std::string pairing = "未启动";
  if (auto endpoint = brindlex::Daemon::process().endpoint()) pairing = endpoint->token ? "已配对" : "未配对";

  return core::Json{
      {"initialized", report.init_ok && marker},
      {"dirs", std::move(dirs)},
      {"lastInit", {{"created", report.created}, {"existed", report.existed}, {"errors", report.errors}}},
      {"runtime", {{"status", "未启动"}}},
      {"pairing", {{"status", pairing}}},
      {"aiConfig", {{"status", "unavailable"}, {"plannedTask", "Z4-06"}, {"message", "AI 配置将在 Z4-06 提供"}}},
  };
}

shell::Outcome cmd_get_first_run_state() { return build_first_run_state(); }

shell::Outcome cmd_get_gateway_diag() {
  // The gateway client's connection is never established in this program.
  return build_gateway_diag("Disconnected", std::nullopt, core::program_resource_dir());
}

}  // namespace ostrel::app
