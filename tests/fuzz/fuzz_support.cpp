/*
 * Gives each process a private scratch folder and a way to abort with a message. The first
 * scratch_dir call creates the folder, points the environment into it and registers its removal;
 * later calls return the same path, whatever target they name. A forked child inherits this state,
 * so the stored pid tells whose folder it is.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace ostrel::fuzz {

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path dir;
  pid_t owner = 0;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void remove_scratch() {
  Scratch& s = scratch();
  // A forked child must not remove the folder of the process that made it.
  if (s.owner != ::getpid() || s.dir.empty()) return;
  std::error_code ec;
  fs::remove_all(s.dir, ec);
}

}  // namespace

const fs::path& scratch_dir(std::string_view target) {
  Scratch& s = scratch();
  if (s.owner == ::getpid()) return s.dir;
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
  s.dir = base / ("ostrel-fuzz-" + std::string(target) + "-" + std::to_string(::getpid()));
  s.owner = ::getpid();
  std::error_code ec;
  // A run that aborts skips its exit handlers, so a reused pid can meet an old folder of the same
  // name.
  fs::remove_all(s.dir, ec);
  fs::create_directories(s.dir / "home", ec);
  if (ec) fail("scratch folder", ec.message());
  fs::permissions(s.dir, fs::perms::owner_all, ec);
  ::setenv("HOME", (s.dir / "home").c_str(), 1);
  ::setenv("OSTRELAI_DATA_DIR", (s.dir / "data").c_str(), 1);
  ::setenv("OSTRELAI_CONFIG_DIR", (s.dir / "config").c_str(), 1);
  // Exit handlers survive a fork too, so a child making its own folder must not register again.
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(remove_scratch);
  }
  return s.dir;
}

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n  %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()), detail.data());
  std::abort();
}

}  // namespace ostrel::fuzz
