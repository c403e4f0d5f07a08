/*
 * Gives each test a fresh folder as it starts, points HOME and the XDG folders into it, and
 * deletes it after a test that passed. A listener does this and keeps the folder in a global that
 * the accessors read, so the path is empty until the first test starts. Small helpers write and
 * read files and report their modes.
 */
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::test {
namespace fs = std::filesystem;

namespace {
fs::path g_root;

void set_env(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

class TempHomeListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so `tmpl` holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    g_root = tmpl;
    fs::path home = g_root / "home";
    fs::create_directories(home);
    fs::create_directories(g_root / "runtime");
    fs::permissions(g_root / "runtime", fs::perms::owner_all);
    set_env("HOME", home);
    set_env("XDG_DATA_HOME", home / ".local/share");
    set_env("XDG_CONFIG_HOME", home / ".config");
    set_env("XDG_CACHE_HOME", home / ".cache");
    set_env("XDG_STATE_HOME", home / ".local/state");
    // Keep the keyring's D-Bus session: a suite run under the private bus uses it.
    if (std::getenv("OSTREL_TEST_KEEP_RUNTIME_DIR") == nullptr) set_env("XDG_RUNTIME_DIR", g_root / "runtime");
    ::unsetenv("OSTREL_APP_DIR");
    ::unsetenv("OSTRELAI_DATA_DIR");
    ::unsetenv("OSTRELAI_CONFIG_DIR");
    ::unsetenv("OSTRELAI_CRED_REQUESTS_DIR");
    ::unsetenv("OSTRELAI_BRINDLEX");
    ::setenv("NO_COLOR", "1", 1);
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    // The folder of a failed or skipped test stays for inspection, as does any when
    // OSTREL_TEST_KEEP is set.
    if (info.result() != nullptr && info.result()->Passed() && std::getenv("OSTREL_TEST_KEEP") == nullptr) {
      std::error_code ec;
      // Tests may leave read-only folders behind; give them back before removing.
      for (auto it = fs::recursive_directory_iterator(g_root, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the iterator steps into the folder, so it can be entered. Links are left out
        // because the change would reach their target.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
      }
      fs::remove_all(g_root, ec);
    }
  }
};
}  // namespace

const fs::path& test_root() { return g_root; }
fs::path test_home() { return g_root / "home"; }

void write_text(const fs::path& path, const std::string& text, unsigned mode) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ::chmod(path.c_str(), mode);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned file_mode(const fs::path& path) {
  struct stat st{};
  // A missing file gives 0, the same as a file with no permission bits.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

fs::path build_dir() {
  const char* b = std::getenv("OSTREL_BUILD_DIR");
  return b != nullptr ? fs::path(b) : fs::current_path();
}

// GoogleTest owns the appended listener and deletes it.
void install_temp_home_listener() { ::testing::UnitTest::GetInstance()->listeners().Append(new TempHomeListener); }

}  // namespace ostrel::test
