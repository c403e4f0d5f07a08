#pragma once
// File helpers: whole-file reads, the atomic replace of a file, private modes.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostrel::core {

namespace fs = std::filesystem;

// Owns one file descriptor and closes it when it goes (move-only).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the close's own error, if any.
  std::error_code close();
  // Hands the descriptor on; it is no longer closed here.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The error of opening something that is not a regular file (a FIFO, socket or device);
// a folder is EISDIR instead. Its value is EINVAL for callers that only print errno texts.
const std::error_category& file_kind_category();
std::error_code not_regular_file_error();
bool is_not_regular_file(const std::error_code& ec);

enum class Links { Follow, Refuse };

// A regular file opened for reading, with the metadata of the open descriptor.
struct RegularFile {
  UniqueFd fd;
  struct stat st{};
};

// Opens a path that came from outside (the page, an agent, a stored record) for reading
// without letting it block: O_NONBLOCK so a FIFO or device cannot hold the open, then the
// open descriptor's own metadata decides, and anything but a regular file is refused
// before a byte is read. With Links::Refuse a link as the last component is ELOOP.
std::expected<RegularFile, std::error_code> open_regular_file(const fs::path& path, Links links = Links::Follow);
// The same for `name` inside the open folder `dir`.
std::expected<RegularFile, std::error_code> open_regular_file_at(int dir, const char* name,
                                                                 Links links = Links::Follow);

// Reads a whole regular file (opened as above); at most `limit` bytes when given (reading
// stops at limit + 1 so the caller can tell a file that is too large).
std::expected<std::string, std::error_code> read_file(const fs::path& path,
                                                      std::optional<std::size_t> limit = std::nullopt,
                                                      Links links = Links::Follow);
// Reads the rest of an open descriptor the same way.
std::expected<std::string, std::error_code> read_fd(int fd, std::optional<std::size_t> limit = std::nullopt);

struct AtomicWriteOptions {
  // Temporary sibling; empty means ".<name>.tmp-<pid>-<seq>" (unique per call).
  fs::path temp_path;
  mode_t mode = 0600;
  bool fsync = true;
  bool create_parent = true;
  bool remove_temp_on_failure = true;
  // Create the temporary file with O_EXCL: a file or link already at that name is an
  // error instead of being reused (for writers that share a folder with others).
  bool exclusive = false;
  // Flush the folder after the rename so the new name survives a crash; failures of
  // that flush are ignored.
  bool sync_parent = false;
};

struct AtomicWriteError {
  enum class Step { CreateParent, BadName, Open, Write, Sync, Rename };
  Step step;
  std::error_code error;
  fs::path path;  // the temporary file for Open/Write/Sync/Rename, the folder for CreateParent
};

// Writes a temporary sibling with the private mode, optionally fsyncs it, and renames
// it over the target: readers see the old or the new file, never a part.
std::expected<void, AtomicWriteError> write_file_atomic(const fs::path& target, std::string_view bytes,
                                                        const AtomicWriteOptions& options = {});

// Writes `bytes` to `target` through the sibling `tmp`, for folders that others write into
// too: a stale `tmp` is removed first and the new one is created exclusively, with the
// default file mode and no fsync. The error reads "写 <tmp> 失败：…", or "落 <target> 失败：…"
// when only the rename failed.
std::expected<void, std::string> write_through_temp(const fs::path& target, const fs::path& tmp,
                                                    std::string_view bytes);

// Default temporary name for `target`: ".<name>.tmp-<pid>-<seq>".
fs::path unique_temp_sibling(const fs::path& target);
// The writer's pid in a name of that form (the file name only), for sweeps of what a killed
// write left; nullopt for any other name.
std::optional<std::uint32_t> temp_sibling_writer(std::string_view name);

// Writes all of `bytes`, retrying interrupted and short writes; 0 or the errno.
int write_all_fd(int fd, std::string_view bytes);
// Reads up to `n` bytes at `offset` with pread, retrying interrupted and short reads:
// fewer only at the end of the file.
std::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, void* out, std::size_t n);
// Writes all of `from`, from its start, to `to` the same way. `from` is read with pread,
// so its own offset stays where it was; 0 or the errno.
int copy_fd(int from, int to);

// The mode a plain creat() gives: 0666 minus the process umask, read from /proc because
// umask(2) can only be read by changing it, which races other threads.
mode_t default_file_mode();

// chmod that ignores failure; never follows a symbolic link.
void set_mode_nofollow(const fs::path& path, mode_t mode);

// Removes the entry `name` of the open folder `parent_fd` and, when it is a folder,
// everything below it, without ever following a symbolic link (a link is removed as the
// link it is). 0, or the errno of the first entry that could not be removed.
int remove_tree_at(int parent_fd, const std::string& name);

// Anything at the path, symbolic links followed (a dangling link is nothing); false on any
// error.
bool exists_following(const fs::path& path);
// A folder, symbolic links followed; false on any error.
bool is_folder(const fs::path& path);
// A regular file, the same way.
bool is_file(const fs::path& path);

// The entries of the folder `dir` in the order it lists them: none when `dir` is not a
// folder, the open's error when it cannot be listed. An error part way through ends the list.
std::expected<std::vector<fs::path>, std::error_code> folder_entries(const fs::path& dir);

// The running program's own file (/proc/self/exe); none when it cannot be read.
std::optional<fs::path> current_executable();

// The folder `name` that ships with the program at `exe`: beside it (<bin>/<name>), or in
// the installed layout <bin>/../lib/<app>/<name> for each of `app_names` in order (empty
// names are skipped). None when neither is a folder.
std::optional<fs::path> find_beside_executable(const fs::path& exe, const fs::path& name,
                                               const std::vector<std::string>& app_names);

}  // namespace ostrel::core
