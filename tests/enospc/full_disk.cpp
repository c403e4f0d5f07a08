/*
 * Makes a folder look like a full disk to the program it is linked into, by defining libc's
 * writing calls itself. fill_disk_after names the folder and how many bytes still fit; each call
 * then asks under_root whether its descriptor leads there. Writes are cut to the remaining bytes
 * and, once none are left, fail with ENOSPC, while other descriptors go on to the kernel. The
 * folder and the byte count are shared by all threads under one mutex, until free_disk ends the
 * state.
 */
#include "enospc/full_disk.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

namespace ostrel::test {
namespace {

std::mutex g_mutex;
std::string g_root;  // with a trailing slash; empty while the disk has room
// Lets calls made while no folder is full return without a readlink or the mutex.
std::atomic<bool> g_armed{false};
std::size_t g_left = 0;
std::atomic<std::size_t> g_failures{0};

// Finds the file by its link in /proc. readlink writes no terminator, hence the spare byte. Since
// g_root ends in a slash, /tmp/a/ does not match a file in /tmp/ab.
bool under_root(int fd) {
  if (!g_armed.load(std::memory_order_acquire) || fd < 0) return false;
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  std::lock_guard lock(g_mutex);
  return !g_root.empty() && std::strncmp(target, g_root.c_str(), g_root.size()) == 0;
}

// How many of `want` bytes still fit; -1 with errno ENOSPC when none do.
ssize_t take(std::size_t want) {
  std::lock_guard lock(g_mutex);
  if (want == 0) return 0;
  if (g_left == 0) {
    ++g_failures;
    errno = ENOSPC;
    return -1;
  }
  // Nothing is deducted yet, as the kernel may write less; spend does that with the real count.
  // With 10 bytes left, a write of 25 is cut to 10 and the next one fails.
  std::size_t n = want < g_left ? want : g_left;
  return static_cast<ssize_t>(n);
}

void spend(ssize_t n) {
  if (n <= 0) return;
  std::lock_guard lock(g_mutex);
  // Stops at 0: two threads may have been promised the same last bytes, and a plain subtraction
  // would wrap around.
  g_left -= static_cast<std::size_t>(n) < g_left ? static_cast<std::size_t>(n) : g_left;
}

bool full() {
  std::lock_guard lock(g_mutex);
  return g_left == 0;
}

int fail_full() {
  ++g_failures;
  errno = ENOSPC;
  return -1;
}

ssize_t write_on(int fd, const void* buf, std::size_t count, off_t offset, bool positioned) {
  std::size_t n = count;
  bool mine = under_root(fd);
  if (mine) {
    ssize_t fits = take(count);
    if (fits < 0) return -1;
    n = static_cast<std::size_t>(fits);
  }
  // Raw system calls, because ::write and ::pwrite would lead back into the definitions below
  // without end.
  ssize_t w = positioned ? ::syscall(SYS_pwrite64, fd, buf, n, offset) : ::syscall(SYS_write, fd, buf, n);
  if (mine) spend(w);
  return w;
}

ssize_t writev_on(int fd, const struct iovec* iov, int count, off_t offset, bool positioned) {
  // One piece at a time is enough: a short answer ends the caller's vector anyway.
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    ssize_t w = write_on(fd, iov[i].iov_base, iov[i].iov_len, offset + total, positioned);
    // Bytes already written are reported before any error, as writev does. With 6 bytes left, two
    // pieces of 4 give 4 + 2 = 6.
    if (w < 0) return total > 0 ? total : -1;
    total += w;
    if (static_cast<std::size_t>(w) < iov[i].iov_len) break;
  }
  return total;
}

}  // namespace

void fill_disk_after(const std::filesystem::path& root, std::size_t bytes) {
  std::error_code ec;
  // The links in /proc show resolved paths, so a root reached through a symlink would never match
  // as given.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(root, ec);
  std::lock_guard lock(g_mutex);
  g_root = (ec ? root : canonical).string();
  if (!g_root.ends_with('/')) g_root += '/';
  g_left = bytes;
  g_failures = 0;
  g_armed.store(true, std::memory_order_release);
}

// The failure count is kept, so it can still be read after the disk has room again.
void free_disk() {
  std::lock_guard lock(g_mutex);
  g_armed.store(false, std::memory_order_release);
  g_root.clear();
}

std::size_t disk_full_failures() { return g_failures.load(); }

}  // namespace ostrel::test

using ostrel::test::fail_full;
using ostrel::test::full;
using ostrel::test::under_root;
using ostrel::test::write_on;
using ostrel::test::writev_on;

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) { return write_on(fd, buf, count, 0, false); }
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) { return write_on(fd, buf, count, offset, true); }
ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  return write_on(fd, buf, count, offset, true);
}
ssize_t writev(int fd, const struct iovec* iov, int count) { return writev_on(fd, iov, count, 0, false); }
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  return writev_on(fd, iov, count, offset, true);
}

int fsync(int fd) {
  if (under_root(fd) && full()) return fail_full();
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
int fdatasync(int fd) {
  if (under_root(fd) && full()) return fail_full();
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
int fallocate(int fd, int mode, off_t offset, off_t len) {
  if (under_root(fd) && full()) return fail_full();
  return static_cast<int>(::syscall(SYS_fallocate, fd, mode, offset, len));
}
int fallocate64(int fd, int mode, off64_t offset, off64_t len) { return fallocate(fd, mode, offset, len); }
int posix_fallocate(int fd, off_t offset, off_t len) {
  if (under_root(fd) && full()) {
    // posix_fallocate returns its error number and leaves errno alone, so fail_full doesn't fit
    // here.
    ++ostrel::test::g_failures;
    return ENOSPC;
  }
  using Fn = int (*)(int, off_t, off_t);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "posix_fallocate"));
  return real(fd, offset, len);
}
int posix_fallocate64(int fd, off64_t offset, off64_t len) { return posix_fallocate(fd, offset, len); }
// A copy into the full folder goes through write above: the kernel's own copy would pass.
ssize_t copy_file_range(int in_fd, loff_t* in_off, int out_fd, loff_t* out_off, size_t len, unsigned int flags) {
  if (under_root(out_fd)) {
    // EXDEV is an answer that copying code commonly meets by falling back to read and write, which
    // are counted.
    errno = EXDEV;
    return -1;
  }
  return ::syscall(SYS_copy_file_range, in_fd, in_off, out_fd, out_off, len, flags);
}
ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
  if (under_root(out_fd)) {
    // EINVAL likewise sends callers back to read and write.
    errno = EINVAL;
    return -1;
  }
  return ::syscall(SYS_sendfile, out_fd, in_fd, offset, count);
}
ssize_t sendfile64(int out_fd, int in_fd, off64_t* offset, size_t count) {
  return sendfile(out_fd, in_fd, offset, count);
}

}  // extern "C"
