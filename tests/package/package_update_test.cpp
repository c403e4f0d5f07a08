// The update installer's package path with the Debian package this build makes: the
// companion stand-in announces it with its digest, the installer downloads and checks it
// and hands it to the package manager through sudo. The sudo here is a fake that checks
// the password line and runs the real dpkg into a scratch root, so nothing is installed
// on the machine itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "pindle/harness.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "update/update.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPassword = "pa ss-7c1e";

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(PackageUpdate, TheAnnouncedDebianPackageInstallsThroughSudoAndRestarts) {
  const char* package = std::getenv("OSTREL_TEST_PACKAGE");
  ASSERT_TRUE(package && fs::is_regular_file(package)) << "the package test leaves the package at OSTREL_TEST_PACKAGE";
  auto bytes = core::read_file(package, 1ull << 31);
  ASSERT_TRUE(bytes);

  // A scratch root with an empty package database for the real dpkg.
  const fs::path root = test_root() / "root";
  for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
    fs::create_directories(root / dir);
  write_text(root / "var/lib/dpkg/status", "");
  write_text(root / "var/lib/dpkg/available", "");
  const fs::path sudo = test_root() / "bin" / "sudo";
  write_text(sudo, R"SH(#!/bin/sh
IFS= read -r password
[ "$password" = "$FAKE_PASSWORD" ] || { echo "Sorry, try again." >&2; exit 1; }
while [ "$1" != "--" ]; do shift; done
shift
[ "$1" = dpkg ] || { echo "not dpkg: $1" >&2; exit 1; }
shift
exec dpkg --root="$PKG_ROOT" --force-depends --force-not-root --force-script-chrootless --log=/dev/null "$@"
)SH",
             0755);
  ScopedEnv password_env{"FAKE_PASSWORD", kPassword};
  ScopedEnv root_env{"PKG_ROOT", root.string()};

  pindle_test::Service pindle;
  const std::string sum = core::sha256_hex(*bytes);
  const std::string url = "/downloads/ostrelai_9.0.0_amd64.deb";
  auto reset = pindle.send(
      "POST", "/__control/reset",
      {{"seed",
        {{"version",
          {{"version", "9.0.0"}, {"changelog", {"the real package"}}, {"deb_url", url}, {"deb_sha256", sum}}}}}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  fs::create_directories(pindle.state() / "packages");
  fs::copy_file(package, pindle.state() / "packages" / "ostrelai_9.0.0_amd64.deb");
  const std::string base = fmt::format("http://127.0.0.1:{}", pindle.port());

  update::forget_kept_record();
  update::CheckOptions check;
  check.base = base;
  check.current_version = "2.0.3";
  check.probe.dpkg = "/usr/bin/dpkg";
  check.timeout = 10s;
  auto info = update::check_update(check);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["latest_version"], "9.0.0");
  EXPECT_EQ((*info)["package_type"], "deb");

  std::vector<std::vector<std::string>> exits;
  update::InstallOptions o;
  o.base = base;
  o.sudo = sudo;
  o.pkexec = test_root() / "bin" / "no-pkexec";
  o.temp_root = test_root() / "tmp";
  fs::create_directories(o.temp_root);
  o.self = fs::path("/usr/bin/ostrelai");
  o.retry_pause = 1ms;
  o.attempt_timeout = 60s;
  o.exit_request = [&](std::vector<std::string> successor) { exits.push_back(std::move(successor)); };
  auto done = update::install_update((*info)["download_url"].get<std::string>(), kPassword, "deb", o);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "installed");
  EXPECT_EQ(exits, (std::vector<std::vector<std::string>>{{"/usr/bin/ostrelai"}}))
      << "the installed program is restarted";
  EXPECT_TRUE(fs::is_empty(o.temp_root)) << "the download is removed after the install";

  // What dpkg installed: the package in the scratch root's database, its programs in place.
  const std::string status = run(fmt::format("dpkg --root='{}' -s ostrelai 2>&1", root.string()));
  EXPECT_NE(status.find("Status: install ok installed"), std::string::npos) << status;
  EXPECT_NE(status.find("Version: 2.0.3"), std::string::npos) << status;
  struct stat st{};
  ASSERT_EQ(::stat((root / "usr/bin/ostrelai").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_TRUE(fs::is_regular_file(root / "usr/bin/ostrel-cred-mcp"));
  EXPECT_TRUE(fs::is_directory(root / "usr/lib/ostrelai/runtime"));
}

}  // namespace
}  // namespace ostrel::test
