// Stands in for a newly installed program: tries the instance lock once, as a new start
// does, and writes "free" or "held" to $UPDATE_STUB_REPORT.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const char* lock = std::getenv("UPDATE_STUB_LOCK");
  const char* report = std::getenv("UPDATE_STUB_REPORT");
  if (lock == nullptr || report == nullptr) return 2;
  int fd = ::open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const char* verdict = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "free" : "held";
  std::FILE* out = std::fopen(report, "w");
  if (out == nullptr) return 3;
  std::fputs(verdict, out);
  std::fclose(out);
  return 0;
}
