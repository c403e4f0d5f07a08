// FIFOs where the page names a file: every file-taking command answers at once and never
// waits for a writer that will not come (a waiting call would hold a blocking thread for
// good). Each call has a bounded wait, so a command that blocks fails here instead of
// hanging the suite.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/page_call.h"
#include "shell/file_scope.h"
#include "support/temp_home.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PageFifos : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::page_file_scope().clear();
    picked_ = test::test_root() / "picked";
    fs::create_directories(picked_);
    shell::page_file_scope().allow_dir(picked_, true);
    root_ = test::test_root() / "library";
    fs::create_directories(root_);
    shell::note_picked_folder(root_);
    auto set = test::page_call("work_settings_set", {{"materialRoot", root_.string()}});
    ASSERT_TRUE(set.ok) << test::reply_text(set);
  }
  void TearDown() override {
    // A reader left waiting on one of them (the fault this checks for) is let go: opening
    // the write end completes its open, closing it gives it the end of the file.
    for (const fs::path& fifo : fifos_) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    shell::page_file_scope().clear();
    shell::set_page_material_root(std::nullopt);
  }
  fs::path fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    fifos_.push_back(path);
    return path;
  }
  // The reply within a bound that any answer without waiting meets on a loaded machine.
  shell::Reply call(const std::string& name, shell::Json args) {
    auto reply = test::dispatch_page_call(name, std::move(args), 20s);
    EXPECT_TRUE(reply) << name << " was not dispatched";
    if (!reply) return {};
    EXPECT_FALSE(!reply->ok && reply->value == "no answer") << name << " waited on a FIFO";
    return *reply;
  }
  static bool is_fifo(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  }

  fs::path picked_;
  fs::path root_;
  std::vector<fs::path> fifos_;
};

TEST_F(PageFifos, EveryFileTakingCommandRefusesAFifoAtOnce) {
  const fs::path in_picked = fifo(picked_ / "drops" / "pipe.png");
  const fs::path in_root = fifo(root_ / "素材" / "人物" / "pipe.txt");
  const fs::path dropped = fifo(test::test_home() / "Desktop" / "dropped.png");
  shell::page_file_scope().allow_file(dropped);

  auto read = call("read_file_base64", {{"path", in_picked.string()}});
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(test::reply_text(read), "read failed: not a regular file (a FIFO, socket or device)");

  auto text = call("work_asset_text", {{"path", in_root.string()}});
  ASSERT_TRUE(text.ok) << test::reply_text(text);
  EXPECT_EQ(text.value["ok"], false);

  auto check = call("work_asset_check", {{"path", in_root.string()}});
  ASSERT_TRUE(check.ok) << test::reply_text(check);
  EXPECT_EQ(check.value["ok"], false);

  auto import = call("asset_import", {{"paths", {dropped.string()}}, {"category", "character"}});
  ASSERT_TRUE(import.ok) << test::reply_text(import);
  ASSERT_EQ(import.value["items"].size(), 1u);
  EXPECT_EQ(import.value["items"][0]["status"], "rejected");
  EXPECT_EQ(import.value["items"][0]["reason"],
            "这不是普通文件（可能是管道、套接字或设备），不能导入：" + dropped.string());
  EXPECT_EQ(import.value["rejected"], 1);

  // Not written through and not replaced either.
  auto write = call("write_file", {{"path", in_picked.string()}, {"content", "x"}});
  EXPECT_FALSE(write.ok);
  EXPECT_EQ(test::reply_text(write), "文件已存在：" + in_picked.string());
  EXPECT_TRUE(is_fifo(in_picked));

  auto heard = call("asr_transcribe", {{"path", dropped.string()}});
  EXPECT_FALSE(heard.ok);
  EXPECT_TRUE(is_fifo(dropped));

  // The blocking threads are all free: a plain command still answers.
  EXPECT_TRUE(call("work_settings_get", shell::Json::object()).ok);
}

}  // namespace
}  // namespace ostrel::app
