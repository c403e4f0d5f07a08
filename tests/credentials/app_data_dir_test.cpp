// The application's data folder holds the credential index: private like the data root,
// with the folders made on the way to it.
#include "credentials/commands.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrel::credentials {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::test_home;

TEST(AppDataDir, MadePrivateWithTheFoldersOnTheWay) {
  const fs::path share = test_home() / ".local" / "share";
  const fs::path dir = share / "com.quennet.ostrelai";
  mode_t before = ::umask(022);
  prepare_app_data_dir(dir);
  ::umask(before);
  EXPECT_EQ(file_mode(test_home() / ".local"), 0700u);
  EXPECT_EQ(file_mode(share), 0700u);
  EXPECT_EQ(file_mode(dir), 0700u);
}

TEST(AppDataDir, AnOpenFolderIsClosedAndTheUsersFoldersAreLeftAsTheyAre) {
  const fs::path share = test_home() / ".local" / "share";
  const fs::path dir = share / "com.quennet.ostrelai";
  fs::create_directories(dir);
  fs::permissions(test_home() / ".local", fs::perms(0755));
  fs::permissions(share, fs::perms(0755));
  fs::permissions(dir, fs::perms(0755));
  prepare_app_data_dir(dir);
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(share), 0755u);
  EXPECT_EQ(file_mode(test_home() / ".local"), 0755u);
}

}  // namespace
}  // namespace ostrel::credentials
