/*
 * Downloads the package that the last check announced, verifies it, installs it and asks the
 * application to exit in favour of its successor. install_update fixes the order: match the
 * request with the kept record, fetch the whole body into memory, compare its leading bytes and
 * digest, and only then write it to disk. An AppImage is replaced in place; deb and rpm go through
 * a private temporary folder to the package manager, run by sudo or pkexec. The exit callback
 * comes from the options or from set_exit_request; with neither, the user must restart by hand.
 */
#include "update/update.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/try.h"
#include "web_access/web_rules.h"

namespace ostrel::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::update";
constexpr int kAttempts = 3;
// The package is held whole between the download and the check of its digest.
constexpr std::size_t kMaxPackage = std::size_t{2} << 30;

std::mutex g_exit_mutex;
ExitRequest g_exit_request;

// Overwrites the password's bytes before its memory is given back.
void wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

struct PackageKind {
  std::string_view type;
  std::string_view suffix;
  std::string_view magic;
  std::size_t min_len;
};

// The lengths are written out, so the views do not depend on a terminating zero. The first literal
// is split because a hex escape takes every hex digit that follows, and the E would become part of
// it.
constexpr PackageKind kKinds[] = {
    {"appimage", "AppImage",
     std::string_view("\x7F"
                      "ELF",
                      4),
     4},
    {"deb", "deb", std::string_view("!<arch>\n", 8), 8},
    {"rpm", "rpm", std::string_view("\xED\xAB\xEE\xDB", 4), 4},
};

// The pointer leads into the constant table and stays valid. An unknown type gives nullptr, which
// install_update refuses.
const PackageKind* kind_of(std::string_view type) {
  for (const auto& k : kKinds) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

std::string first_bytes_hex(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size() && i < 8; ++i) {
    if (!out.empty()) out += ' ';
    // Without the cast to unsigned char, a byte above 7F could be negative and print as FFFFFFED
    // instead of ED.
    out += fmt::format("{:02X}", static_cast<unsigned>(static_cast<unsigned char>(body[i])));
  }
  return out;
}

// HTTPS, or plain http to this machine only (a stand-in service).
bool acceptable_first_hop(std::string_view url) {
  auto o = web_access::url_origin(url);
  return o && (o->scheme == "https" || o->loopback());
}

// Makes up to three attempts, whatever the kind of failure, and returns the first complete body.
// After the last one the caller gets only the text of the latest failure.
std::expected<std::string, std::string> download(const std::string& url, const InstallOptions& options) {
  core::HttpRequest http;
  http.url = url;
  http.timeout = options.attempt_timeout;
  http.connect_timeout = options.attempt_timeout;
  http.follow_redirects = true;
  http.max_redirects = 5;
  http.max_body = kMaxPackage;
  // No value lets the redirect go on, a text refuses it. Plain http is refused here even for this
  // machine, unlike at the first address.
  http.redirect_check = [](const std::string& next) -> std::optional<std::string> {
    auto o = web_access::url_origin(next);
    if (o && o->scheme == "https") return std::nullopt;
    return fmt::format("重定向到非 HTTPS 地址，已拒绝: {}", web_access::loggable_url(next));
  };
  std::string last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    bool warn = false;
    auto answer = core::http_send(http);
    if (!answer) {
      const core::HttpError& e = answer.error();
      if (e.after_head()) {
        last = fmt::format("读取失败: {}", e.text());
      } else {
        last = fmt::format("下载失败: {}", e.text());
        // The last failure is not logged here, since its text is returned to the caller.
        warn = attempt < kAttempts;
      }
    } else if (answer->status < 200 || answer->status > 299) {
      std::string_view reason = core::http_reason(answer->status);
      last =
          fmt::format("服务器返回错误: {} {}", answer->status, reason.empty() ? std::string_view("Unknown") : reason);
      warn = true;
    } else if (answer->body.empty()) {
      last = "下载的文件为空";
    } else if (auto declared = answer->header("content-length");
               declared && core::parse_u64(core::trim(*declared)) != answer->body.size()) {
      // A length that does not parse ends here too, because an empty optional never equals a size.
      last = fmt::format("文件不完整: 预期 {} 字节, 实际下载 {} 字节", core::trim(*declared), answer->body.size());
    } else {
      // Moved out, since a copy could double up to 2 GiB of memory.
      return std::move(answer->body);
    }
    if (warn) log::warn(kLog, "download_file: attempt {} failed: {}", attempt, last);
    // Pauses lie between attempts only: three attempts, at most two pauses.
    if (attempt < kAttempts) std::this_thread::sleep_for(options.retry_pause);
  }
  return std::unexpected(last);
}

// A fresh private folder and in it the package, created exclusively and owner-only.
struct Staged {
  fs::path dir;
  fs::path file;
};

std::expected<Staged, std::string> write_private(const fs::path& temp_root, std::string_view suffix,
                                                 std::string_view body) {
  // mkdtemp replaces the six X in this buffer with the name it chose, so afterwards pattern holds
  // the real folder, created with access for its owner only.
  std::string pattern = (temp_root / "ostrelai-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(fmt::format("写入失败: {}", core::os_error_text(errno)));
  Staged staged{pattern, fs::path(pattern) / fmt::format("pindle_update.{}", suffix)};
  // The error number comes in by value, before remove_all can change errno. From here on every
  // failure takes the folder away with it.
  auto fail = [&staged](int errnum) -> std::unexpected<std::string> {
    std::error_code ec;
    fs::remove_all(staged.dir, ec);
    return std::unexpected(fmt::format("写入失败: {}", core::os_error_text(errnum)));
  };
  core::OwnedFd fd(::open(staged.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(errno);
  if (int e = core::write_all_fd(fd.get(), body)) return fail(e);
  // Brings out delayed write errors while the install can still be stopped.
  if (::fsync(fd.get()) != 0) return fail(errno);
  return staged;
}

// A failed removal is ignored, so it does not change the outcome of the install.
void remove_staged(const Staged& staged) {
  std::error_code ec;
  fs::remove_all(staged.dir, ec);
}

// sudo (or pkexec without a password) running the package manager; the password goes
// to standard input only, and standard input is closed right after it.
std::expected<void, std::string> run_package_manager(const std::string& type, const fs::path& file,
                                                     std::string& password, const InstallOptions& options) {
  // Every type but "deb" is taken as rpm; install_update has already dealt with appimage and
  // refused unknown types. With a password the full command reads sudo -S -k -p "" -- dpkg -i
  // FILE, without one pkexec dpkg -i FILE.
  std::vector<std::string> tool = type == "deb" ? std::vector<std::string>{"dpkg", "-i", file.string()}
                                                : std::vector<std::string>{"rpm", "-i", "--force", file.string()};
  core::SpawnSpec spec;
  if (password.empty()) {
    spec.argv = {options.pkexec.string()};
  } else {
    // -k: never a cached credential, so the line is always read and never left in the
    // pipe for the package's scripts; -p "": no prompt text on the error stream.
    spec.argv = {options.sudo.string(), "-S", "-k", "-p", "", "--"};
  }
  spec.argv.insert(spec.argv.end(), tool.begin(), tool.end());
  spec.in = core::Stdio::pipe();
  // Standard output is discarded, so error text is the only stream that has to be drained.
  spec.out = core::Stdio::null();
  spec.err = core::Stdio::pipe();
  const std::string_view failure = type == "deb" ? "dpkg 安装失败: {}" : "rpm 安装失败: {}";

  auto child = core::spawn(spec);
  if (!child) {
    wipe(password);
    return std::unexpected(fmt::format(fmt::runtime(failure), child.error().os_text()));
  }
  {
    // The end of this scope closes the child's standard input; with an empty password that happens
    // at once, with nothing written.
    core::OwnedFd in = child->take_stdin();
    if (!password.empty()) {
      std::string line = password + "\n";
      int write_error = core::write_all_fd(in.get(), line);
      wipe(line);
      // EPIPE means the child stopped reading early. Its error text and exit status say more than
      // the failed write, so the code goes on to collect them.
      if (write_error != 0 && write_error != EPIPE) {
        wipe(password);
        (void)child->kill();
        std::string text = core::os_error_text(write_error);
        return std::unexpected(fmt::format(fmt::runtime(failure), text));
      }
    }
  }
  // Wiped now rather than by the guard in install_update, as the package manager may run for a
  // long time.
  wipe(password);
  core::OwnedFd err = child->take_stderr();
  // Read to the end before wait(): a child with more error text than the pipe holds would block on
  // writing while this side waited for its exit.
  std::string errors = core::read_fd(err.get()).value_or(std::string());
  auto status = child->wait();
  if (!status) {
    std::string text = core::os_error_text(status.error().value());
    return std::unexpected(fmt::format(fmt::runtime(failure), text));
  }
  if (!status->success()) return std::unexpected(fmt::format("安装失败: {}", core::utf8_lossy(errors)));
  log::info(kLog, "install: {} 安装成功", type);
  return {};
}

// The new AppImage written beside the running one and renamed over it.
std::expected<void, std::string> replace_appimage(const fs::path& appimage, std::string_view body) {
  if (!appimage.has_parent_path()) return std::unexpected(std::string("无法获取 AppImage 所在目录"));
  // In the same folder as the target, because rename cannot cross file systems. Process 4242
  // writes .pindle-update-4242.tmp.
  const fs::path staging = appimage.parent_path() / fmt::format(".pindle-update-{}.tmp", ::getpid());
  ::unlink(staging.c_str());
  // O_EXCL fails if the name exists, which is why a leftover of an earlier process with the same
  // id is unlinked first.
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(fmt::format("复制新 AppImage 失败: {}", core::os_error_text(errno)));
  {
    core::OwnedFd owned(fd);
    if (int e = core::write_all_fd(fd, body)) {
      ::unlink(staging.c_str());
      return std::unexpected(fmt::format("复制新 AppImage 失败: {}", core::os_error_text(e)));
    }
    // The mode given to open is reduced by the umask, fchmod's is not, so the file ends up as 0755
    // exactly. Both calls come before the rename, and the target never names an unfinished file.
    if (::fsync(fd) != 0 || ::fchmod(fd, 0755) != 0) {
      // Saved before unlink can overwrite it.
      int e = errno;
      ::unlink(staging.c_str());
      return std::unexpected(fmt::format("chmod 失败: {}", core::os_error_text(e)));
    }
  }
  // The running program keeps its old file open under the replaced name; writing into that file
  // directly would fail while it is being executed.
  if (::rename(staging.c_str(), appimage.c_str()) != 0) {
    return std::unexpected(fmt::format("替换 AppImage 失败: {}", core::os_error_text(errno)));
  }
  log::info(kLog, "install_appimage: 已覆盖 {}", appimage.string());
  return {};
}

void request_exit(const InstallOptions& options, std::vector<std::string> successor) {
  ExitRequest request = options.exit_request;
  if (!request) {
    // The callback is copied under the lock and called after its release, so it may itself call
    // set_exit_request without a deadlock.
    std::lock_guard lock(g_exit_mutex);
    request = g_exit_request;
  }
  if (request)
    request(std::move(successor));
  else
    log::warn(kLog, "install_update: 没有退出入口，请手动重启应用");
}

std::string own_program_path() {
  auto exe = core::current_executable();
  if (!exe) return {};
  // After dpkg replaced the file, the link names the old one as deleted.
  std::string path = exe->string();
  constexpr std::string_view kDeleted = " (deleted)";
  while (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

void set_exit_request(ExitRequest request) {
  std::lock_guard lock(g_exit_mutex);
  g_exit_request = std::move(request);
}

InstallOptions default_install_options() {
  InstallOptions o;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0')
    o.temp_root = tmp;
  else
    o.temp_root = "/tmp";
  // The AppImage runtime sets APPIMAGE to the path of the image file. Without it, an appimage
  // install is refused before any download.
  if (const char* app = std::getenv("APPIMAGE"); app != nullptr && *app != '\0' && core::is_valid_utf8(app)) {
    o.appimage = fs::path(app);
  }
  if (auto self = own_program_path(); !self.empty()) o.self = self;
  // Settings for where sudo and pkexec are; only an absolute path is taken, never PATH.
  if (const char* sudo = std::getenv("OSTRELAI_SUDO"); sudo != nullptr && *sudo == '/') o.sudo = sudo;
  if (const char* pkexec = std::getenv("OSTRELAI_PKEXEC"); pkexec != nullptr && *pkexec == '/') o.pkexec = pkexec;
  return o;
}

std::expected<std::string, std::string> install_update(const std::string& download_url, std::string password,
                                                       const std::string& package_type, const InstallOptions& options) {
  // Wipes the password on every way out, early refusals included. A second wipe of an emptied
  // string does nothing harmful.
  struct Wiper {
    std::string& s;
    ~Wiper() { wipe(s); }
  } wiper{password};

  // Only what this run's check announced installs: the page cannot name another
  // address, another type or a program to run.
  const auto kept = kept_record();
  const PackageKind* kind = kind_of(package_type);
  if (!kept || kind == nullptr || kept->download_url != download_url || kept->package_type != package_type) {
    return std::unexpected(std::string("安装包与检查结果不一致，已中止安装"));
  }
  if (!kept->sha256) return std::unexpected(std::string("更新记录缺少安装包校验值，已中止安装"));
  if (package_type == "appimage" && !options.appimage) {
    return std::unexpected(std::string("未检测到 AppImage 运行环境，无法自动替换，请手动安装"));
  }

  // An address such as /files/a.deb is appended to the base as it stands, so the base must not end
  // in a slash if a double one is unwanted.
  const std::string url = download_url.starts_with("http") ? download_url : options.base + download_url;
  if (!acceptable_first_hop(url)) {
    return std::unexpected(fmt::format("安装包地址不是 HTTPS，已中止安装: {}", web_access::loggable_url(url)));
  }
  log::info(kLog, "install_update: downloading {} ({})", web_access::loggable_url(url), package_type);
  OSTREL_TRY(body, download(url, options));
  log::info(kLog, "install_update: downloaded {} bytes", body->size());

  // Done before the digest so that a wrong kind of content, such as an HTML error page, is
  // reported with its first bytes and not just as a mismatch.
  if (body->size() < kind->min_len || !std::string_view(*body).starts_with(kind->magic)) {
    return std::unexpected(fmt::format("下载包格式不对（{} 的魔数不匹配，前 8 字节: {}）——已中止安装，未交给安装器",
                                       package_type, first_bytes_hex(*body)));
  }
  if (core::sha256_hex(*body) != *kept->sha256) {
    return std::unexpected(std::string("安装包校验值不符，已中止安装"));
  }

  if (package_type == "appimage") {
    OSTREL_CHECK(replace_appimage(*options.appimage, *body));
    log::info(kLog, "install_update: launching new AppImage and exiting...");
    // The path is unchanged by the rename, so it now starts the new image.
    request_exit(options, {options.appimage->string()});
    return std::string("installed");
  }

  OSTREL_TRY(staged,
             write_private(options.temp_root.empty() ? fs::path("/tmp") : options.temp_root, kind->suffix, *body));
  auto installed = run_package_manager(package_type, staged->file, password, options);
  // The staged file must exist until the package manager has ended; both outcomes then remove the
  // folder.
  if (!installed) {
    remove_staged(*staged);
    return std::unexpected(installed.error());
  }
  remove_staged(*staged);
  log::info(kLog, "install_update: restarting...");
  std::vector<std::string> successor;
  // When the program's own path is unknown the list stays empty, and the exit is requested without
  // a command to start.
  if (options.self) successor.push_back(options.self->string());
  request_exit(options, std::move(successor));
  return std::string("installed");
}

}  // namespace ostrel::update
