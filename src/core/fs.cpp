/*
 * Opens, reads, copies, replaces and removes files through POSIX calls. Reads by path pass through
 * checked_regular, which takes over the new descriptor and lets only regular files on to read_fd.
 * write_file_atomic fills a temporary file and renames it over the target, so a reader finds
 * either the old or the new content; write_through_temp builds on it. Errors travel as errno
 * values or error codes, so errno has to be saved before a cleanup call can overwrite it.
 */
#include "core/fs.h"
#include "core/try.h"

#include "core/disk.h"
#include "core/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace ostrel::core {

// The source is set to -1, so its destructor does not close the descriptor that moved here.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code UniqueFd::close() {
  int fd = fd_;
  // Forgotten before the close, so the destructor cannot close the same number again, even after
  // an error, when it may already belong to another file.
  fd_ = -1;
  if (fd < 0) return {};
  return ::close(fd) == 0 ? std::error_code{} : std::error_code(errno, std::system_category());
}

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

// Returns 0 or an errno value. A short write drops what was taken from the front of the view and
// goes on with the rest.
int write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress without an error would loop forever, so it counts as an I/O error.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A result below n means the file ended first, not an error. The descriptor's own offset is
// neither used nor moved.
std::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
  auto* bytes = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, bytes + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// Copies from the start of `from` whatever its offset is, and writes at the current position of
// `to`. Returns 0 or the errno of the failed read or write.
int copy_fd(int from, int to) {
  std::string block(256 * 1024, '\0');
  for (off_t at = 0;;) {
    ssize_t n = ::pread(from, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int err = write_all_fd(to, std::string_view(block.data(), static_cast<std::size_t>(n)))) return err;
    at += n;
  }
}

namespace {

class FileKindCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int) const override { return "not a regular file (a FIFO, socket or device)"; }
};

std::expected<RegularFile, std::error_code> checked_regular(int fd) {
  if (fd < 0) return std::unexpected(last_error());
  // Owned from here on, so the error returns below close the descriptor.
  RegularFile out{UniqueFd(fd)};
  // Checking the open descriptor, not the path, means the file tested is the file that gets read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &out.st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(out.st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(out.st.st_mode)) return std::unexpected(not_regular_file_error());
  // Reads of a regular file never block on O_NONBLOCK anyway; cleared so the descriptor
  // behaves as a plain one wherever it is handed on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return out;
}

int read_flags(Links links) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before its type can be
  // checked, and O_NOCTTY keeps a terminal from becoming the controlling one. O_NOFOLLOW refuses a
  // link only in the last path component.
  return O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0);
}

}  // namespace

const std::error_category& file_kind_category() {
  // One shared instance is needed, because error categories compare by address.
  static const FileKindCategory category;
  return category;
}

std::error_code not_regular_file_error() { return {EINVAL, file_kind_category()}; }

bool is_not_regular_file(const std::error_code& ec) { return ec.category() == file_kind_category(); }

std::expected<RegularFile, std::error_code> open_regular_file(const fs::path& path, Links links) {
  return checked_regular(::open(path.c_str(), read_flags(links)));
}

std::expected<RegularFile, std::error_code> open_regular_file_at(int dir, const char* name, Links links) {
  return checked_regular(::openat(dir, name, read_flags(links)));
}

std::expected<std::string, std::error_code> read_fd(int fd, std::optional<std::size_t> limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (limit) {
      // Reads one byte past the limit so the caller can tell a full file from an oversized one:
      // with a limit of 10, 11 returned bytes mean too large. Nothing is cut or reported here.
      std::size_t room = *limit + 1 - out.size();
      if (room == 0) break;
      want = std::min(want, room);
    }
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::optional<std::size_t> limit,
                                                      Links links) {
  OSTREL_TRY(file, open_regular_file(path, links));
  return read_fd(file->fd.get(), limit);
}

// Stays in the target's folder, so the rename does not cross file systems. For "a.json", pid 812
// and the first call it gives ".a.json.tmp-812-0"; temp_sibling_writer reads the pid back, so both
// must agree on this form.
fs::path unique_temp_sibling(const fs::path& target) {
  static std::atomic<std::uint64_t> seq{0};
  std::string name = fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), seq.fetch_add(1));
  return target.parent_path() / name;
}

std::optional<std::uint32_t> temp_sibling_writer(std::string_view name) {
  // Searching from the end copes with a target whose own name contains ".tmp-". In
  // ".a.json.tmp-812-0" the rest is "812-0" and the result 812; a match at 0 would leave no target
  // name.
  std::size_t at = name.rfind(".tmp-");
  if (!name.starts_with('.') || at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + 5);
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u32(rest.substr(0, dash));
}

std::expected<void, AtomicWriteError> write_file_atomic(const fs::path& target, std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  using Step = AtomicWriteError::Step;
  fs::path parent = target.parent_path();
  if (options.create_parent && !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(AtomicWriteError{Step::CreateParent, ec, parent});
  }
  // A path such as "dir/" has no file name to replace.
  if (target.filename().empty()) return std::unexpected(AtomicWriteError{Step::BadName, {}, target});
  fs::path temp = options.temp_path.empty() ? unique_temp_sibling(target) : options.temp_path;

  // O_EXCL fails if the temporary name is taken, while O_TRUNC reuses such a file. O_NOFOLLOW
  // refuses a link at that name in both cases.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (options.exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(temp.c_str(), flags, options.mode);
  if (fd < 0) return std::unexpected(AtomicWriteError{Step::Open, last_error(), temp});
  // An existing temporary file keeps its old mode through O_CREAT; set it explicitly.
  ::fchmod(fd, options.mode);
  auto fail = [&](Step step) {
    // Taken first, because close and unlink may change errno.
    auto ec = last_error();
    ::close(fd);
    // Even writers that keep a failed temporary file for a look drop it on a full disk:
    // it holds the space that is missing and nothing the target does not hold.
    if (options.remove_temp_on_failure || is_disk_full(ec)) ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{step, ec, temp});
  };
  if (int err = write_all_fd(fd, bytes)) {
    // write_all_fd returns its error, but fail reads errno, so it is put back there.
    errno = err;
    return fail(Step::Write);
  }
  if (options.fsync && ::fsync(fd) != 0) return fail(Step::Sync);
  // Without the fsync, a write-back error (NFS, a quota) may first show here; renaming
  // such a file over the target would lose what the target held.
  if (::close(fd) != 0 && errno != EINTR) {
    // Does not use fail, which would close the descriptor a second time.
    auto ec = last_error();
    if (options.remove_temp_on_failure || is_disk_full(ec)) ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{Step::Write, ec, temp});
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto ec = last_error();
    if (options.remove_temp_on_failure) ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{Step::Rename, ec, temp});
  }
  // The new file is already in place, so this is best effort: syncing the folder helps the rename
  // itself survive a crash, and a failure is not reported.
  if (options.sync_parent) {
    int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

void set_mode_nofollow(const fs::path& path, mode_t mode) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  ::chmod(path.c_str(), mode);
}

// Reads the umask from /proc, since umask() can only tell it by changing it for the whole process,
// which would affect files other threads create meanwhile. "0022" is parsed as octal and gives
// 0666 & ~0022 = 0644; 0644 is also the answer when the line is missing or unparsable.
mode_t default_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      return 0666 & ~(static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777);
    } catch (const std::exception&) {
      break;
    }
  }
  return 0644;
}

// stat follows links, so a dangling link counts as absent; it also answers false when the path
// cannot be examined.
bool exists_following(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::string> write_through_temp(const fs::path& target, const fs::path& tmp,
                                                    std::string_view bytes) {
  ::unlink(tmp.c_str());
  // Exclusive creation would fail on a leftover temporary file, hence the unlink before it.
  // Without fsync, a crash soon after may lose the new content.
  auto written = write_file_atomic(
      target, bytes,
      {.temp_path = tmp, .mode = default_file_mode(), .fsync = false, .create_parent = false, .exclusive = true});
  if (!written) {
    // Only a failed rename concerns the target; for the earlier steps the message names the
    // temporary file.
    const bool placing = written.error().step == AtomicWriteError::Step::Rename;
    return std::unexpected(fmt::format("{} {} 失败：{}", placing ? "落" : "写", display_path(placing ? target : tmp),
                                       os_error_text(written.error().error.value())));
  }
  return {};
}

std::expected<std::vector<fs::path>, std::error_code> folder_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing path or one that is not a folder gives an empty list, not an error.
  if (!fs::is_directory(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// For "/usr/bin/x" this tries "/usr/bin/<name>" first, then "/usr/lib/<app>/<name>" in the order
// of app_names. The first existing folder wins.
std::optional<fs::path> find_beside_executable(const fs::path& exe, const fs::path& name,
                                               const std::vector<std::string>& app_names) {
  if (!exe.has_parent_path()) return std::nullopt;
  const fs::path bin = exe.parent_path();
  if (is_folder(bin / name)) return bin / name;
  // The parent of "/" is "/" itself, so a program directly in the root has no sibling lib folder
  // to try.
  if (!bin.has_parent_path() || bin.parent_path() == bin) return std::nullopt;
  const fs::path lib = bin.parent_path() / "lib";
  for (const std::string& app : app_names) {
    if (!app.empty() && is_folder(lib / app / name)) return lib / app / name;
  }
  return std::nullopt;
}

// Removes a file, link or whole folder below parent_fd and returns 0 or the first errno. Something
// already gone counts as removed.
int remove_tree_at(int parent_fd, const std::string& name) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  // unlink on a folder reports EISDIR on Linux and EPERM by POSIX; other errors are final.
  if (errno != EISDIR && errno != EPERM) return errno;
  // O_NOFOLLOW keeps the descent from entering a link put in the folder's place after the unlink
  // attempt.
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return e;
  }
  // Names are collected before the removal starts, because changing a folder while readdir walks
  // it may skip entries.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int failed = 0;
  for (const std::string& child : names) {
    // Keeps the first error but still tries the remaining children, so as much as possible is
    // removed.
    if (int e = remove_tree_at(::dirfd(dir), child); e != 0 && failed == 0) failed = e;
  }
  ::closedir(dir);
  if (failed != 0) return failed;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace ostrel::core
