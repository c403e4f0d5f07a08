// The update check and the checked installer against loopback servers and the companion
// stand-in, with recording fakes of sudo and pkexec: nothing here runs a real package
// manager or asks for a real password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "pindle/harness.h"
#include "support/captured_log.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "update/update.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// Begins with the eight-byte "!<arch>" line that every deb starts with, enough to pass the
// installer's check of the first bytes. The rest is no real archive, which is fine because the
// fakes never unpack it.
const std::string kDeb = std::string("!<arch>\n") + "debian-binary   fixture package body";
// The space and the double quote would not survive a shell or an escaping step unchanged, so
// finding the same bytes on standard input shows that the password went through neither.
const std::string kPassword = "pa ss\"word-9f3e";

TEST(UpdateVersions, NumericThreePartComparison) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", false},
      {"1.2.3", "1.10.0", true},
      {"1.2.3", "1.2.3.9", false},
      {"1.3.0", "1.2.9", false},
      {"1.3.0", "1.3.0-beta", false},
      {"1.5.0", "release2.0.1", false},
      {"0.0.0", "0.0.1", true},
      {"", "0.1", true},
      {"1.0.0", "+1.0.1", true},
      {"1.0.0", "1.-1.5", true},
      {"1.0.0", "1.0.4294967296", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update::is_newer(c.current, c.latest), c.newer) << c.current << " vs " << c.latest;
  // "0-beta" is skipped as a whole, not read as 0, so two numbers come back and not three.
  EXPECT_EQ(update::version_numbers("1.3.0-beta"), (std::vector<std::uint32_t>{1, 3}));
}

// A missing changelog is accepted but a null one is not, whereas deb_url may be null. Unknown keys
// are ignored. A key given twice is refused, even though many JSON parsers would quietly keep one
// of the two.
TEST(UpdateVersions, ReleaseRecordDecoding) {
  // 64 hex digits is the length of a SHA-256 sum, so this passes the format check that "abc"
  // fails.
  const std::string sum(64, 'a');
  struct Case {
    std::string body;
    bool ok;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {R"({"version":"1.0.0"})", true, ""},
      {R"({"version":"1.0.0","changelog":["a"],"deb_url":null,"extra":{"x":1}})", true, ""},
      {R"({"changelog":[]})", false, "version"},
      {R"({"version":"1","changelog":null})", false, "changelog"},
      {R"({"version":"1","changelog":["a",2]})", false, "changelog"},
      {R"({"version":"1","version":"2"})", false, "duplicate"},
      {R"({"version":"1","changelog":[],"changelog":[]})", false, "duplicate"},
      {R"({"version":"1","deb_sha256":"abc"})", false, "deb_sha256"},
      {R"({"version":"1","deb_sha256":")" + sum + R"("})", true, ""},
      {"[]", false, ""},
  };
  for (const auto& c : cases) {
    auto r = update::parse_version_resp(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      // An empty error_part is found in any message, so the "[]" case only asks for a failure and
      // leaves its wording open.
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.body << " -> " << r.error();
    }
  }
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log and the kept record belong to the process, not to the fixture. Without these two
    // calls a record from an earlier test could let an install through that ought to be refused.
    CapturedLog::instance().clear();
    update::forget_kept_record();
    fs::create_directories(test_root() / "sys");
    // An empty file is enough, since only its presence is looked at. The rpm path is set below but
    // not created, so by default the machine looks like one that takes debs.
    write_text(test_root() / "sys" / "dpkg", "");
    probe_.dpkg = test_root() / "sys" / "dpkg";
    probe_.rpm = test_root() / "sys" / "rpm";
    temp_ = test_root() / "tmp";
    fs::create_directories(temp_);
    records_ = test_root() / "records";
    fs::create_directories(records_);
    // Recording fakes: argv one per line, standard input as received, the package's
    // and its folder's modes at the time of the run.
    const std::string fake = R"SH(#!/bin/sh
rec="$FAKE_RECORDS/$(basename "$0")"
mkdir -p "$rec"
: > "$rec/argv"
for a in "$@"; do printf '%s\n' "$a" >> "$rec/argv"; last="$a"; done
cat > "$rec/stdin"
stat -c '%a' "$last" > "$rec/mode"
stat -c '%a' "$(dirname "$last")" > "$rec/dirmode"
if [ -n "$FAKE_FAIL" ]; then printf 'Sorry, try again.\n' >&2; exit 1; fi
exit 0
)SH";
    // One script serves both tools: it names its record folder after the name it was started by.
    // It has to be executable, and it takes its last argument for the package path. The modes must
    // be recorded while it runs because the installer removes the folder afterwards.
    write_text(test_root() / "bin" / "sudo", fake, 0755);
    write_text(test_root() / "bin" / "pkexec", fake, 0755);
  }

  // Leaves appimage unset, so a test of that type has to fill it in. The base may stay empty when
  // the package address is a full URL. The one-millisecond pause keeps the retry tests quick.
  update::InstallOptions install_options(const std::string& base = {}) {
    update::InstallOptions o;
    o.base = base;
    o.sudo = test_root() / "bin" / "sudo";
    o.pkexec = test_root() / "bin" / "pkexec";
    o.temp_root = temp_;
    o.self = fs::path("/opt/ostrelai/ostrelai");
    o.retry_pause = 1ms;
    o.attempt_timeout = 5s;
    // Records the command line to start next instead of ending the test process. The callback
    // holds the fixture's pointer, so the options must not outlive the test.
    o.exit_request = [this](std::vector<std::string> successor) { exits_.push_back(std::move(successor)); };
    return o;
  }
  // Runs the check against `server`, whose record names `url` for the deb.
  std::expected<core::OrderedJson, std::string> check(const std::string& base) {
    update::CheckOptions o;
    o.base = base;
    // All checks made through here run as 1.0.0, so a record needs a higher version to count as an
    // update.
    o.current_version = "1.0.0";
    o.probe = probe_;
    o.timeout = 5s;
    return update::check_update(o);
  }
  std::string recorded(const std::string& tool, const std::string& what) const {
    return read_text(records_ / tool / what);
  }
  bool temp_is_empty() const { return fs::is_empty(temp_); }
  std::size_t log_mentions(const std::string& text) const { return CapturedLog::instance().count(text); }

  update::PackageProbe probe_;
  fs::path temp_;
  fs::path records_;
  // One entry for each requested restart, holding the successor's command line. Empty means that
  // no restart was asked for.
  std::vector<std::vector<std::string>> exits_;
  // Set for the fixture's whole life, because the scripts learn from their inherited environment
  // where to write.
  ScopedEnv fake_records_{"FAKE_RECORDS", (test_root() / "records").string()};
};

// A release server: the record at /api/version, the package at /pkg.deb.
struct Release {
  // Read afresh on each request, so a test can change the record or the package between two checks
  // without starting a new server.
  Json record;
  std::string package = kDeb;
  // Declared last and therefore destroyed first, while the record and the package that its handler
  // reads still exist.
  FakeHttpServer server{[this](const SeenRequest& r) {
    // The query is part of the match, so a check that left out the product would get the 404.
    if (r.target == "/api/version?product=ostrelai") return answer(200, "OK", record.dump());
    if (r.target == "/pkg.deb") return answer(200, "OK", package);
    return answer(404, "Not Found", "");
  }};
  Release() {
    record = {{"version", "1.1.0"},
              {"changelog", {"one", "two"}},
              {"deb_url", "/pkg.deb"},
              {"deb_sha256", core::sha256_hex(kDeb)}};
  }
};

TEST_F(Update, TheCheckAnswersUpdateInfoInItsOrder) {
  Release release;
  auto info = check(release.server.origin());
  ASSERT_TRUE(info) << info.error();
  std::vector<std::string> keys;
  for (auto it = info->begin(); it != info->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"has_update", "current_version", "latest_version", "changelog",
                                            "download_url", "platform", "package_type", "need_sudo", "deb_url",
                                            "rpm_url", "appimage_url", "macos_dmg_url", "windows_exe_url",
                                            "windows_msi_url", "windows_setup_url", "windows_update_url"}));
  EXPECT_EQ((*info)["has_update"], true);
  // The address is reported as published, still relative. The installer has to be given this same
  // text and joins it to the base itself.
  EXPECT_EQ((*info)["download_url"], "/pkg.deb");
  EXPECT_EQ((*info)["package_type"], "deb");
  EXPECT_EQ((*info)["need_sudo"], true);
  EXPECT_EQ((*info)["rpm_url"], nullptr);
  // The check also leaves this record behind in the process, and install_update compares its
  // arguments with it.
  auto kept = update::kept_record();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->download_url, "/pkg.deb");
  EXPECT_EQ(kept->sha256, core::sha256_hex(kDeb));
}

TEST_F(Update, PackageTypeAndFailures) {
  Release release;
  release.record = {{"version", "1.1.0"}, {"rpm_url", "/r.rpm"}, {"appimage_url", "/a.AppImage"}};
  // dpkg present: the deb is the only candidate, even with the others published.
  EXPECT_EQ(check(release.server.origin()).error(), "该平台 (linux) 暂无安装包，请联系管理员");
  // Takes the probe files away one by one: with only rpm present the rpm is chosen, and with
  // neither the AppImage, the one type here that needs no sudo.
  fs::remove(probe_.dpkg);
  write_text(probe_.rpm, "");
  EXPECT_EQ((*check(release.server.origin()))["package_type"], "rpm");
  fs::remove(probe_.rpm);
  auto appimage = check(release.server.origin());
  EXPECT_EQ((*appimage)["package_type"], "appimage");
  EXPECT_EQ((*appimage)["need_sudo"], false);

  // Nothing newer and nothing to install is an answer, not a failure.
  release.record = {{"version", "1.0.0"}};
  auto same = check(release.server.origin());
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["has_update"], false);

  release.record = {{"version", "2"}, {"changelog", nullptr}};
  EXPECT_TRUE(check(release.server.origin()).error().starts_with("解析失败: "));
  // The suffix moves the request to a path that the release server does not know, so its 404 comes
  // back with the status text.
  EXPECT_EQ(check(release.server.origin() + "/nowhere").error(), "服务器返回 404 Not Found");
  // Nothing is expected to listen on port 1, so the connection itself fails and no HTTP status
  // exists to report.
  EXPECT_TRUE(check("http://127.0.0.1:1").error().starts_with("网络错误: "));
}

// The server takes the request and never answers. The 300 ms limit must turn that into a network
// error, since without it the check would hang.
TEST_F(Update, AStalledServiceTimesOut) {
  FakeHttpServer stalled([](const SeenRequest&) {
    FakeAnswer a = answer(200, "OK", "{}");
    a.mode = FakeAnswer::Mode::Silent;
    return a;
  });
  update::CheckOptions o;
  o.base = stalled.origin();
  o.current_version = "1.0.0";
  o.probe = probe_;
  o.timeout = 300ms;
  auto r = update::check_update(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("网络错误: ")) << r.error();
}

TEST_F(Update, ADebGoesToSudoWithThePasswordOnStandardInputOnly) {
  Release release;
  ASSERT_TRUE(check(release.server.origin()));
  auto done = update::install_update("/pkg.deb", kPassword, "deb", install_options(release.server.origin()));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "installed");

  const std::string argv = recorded("sudo", "argv");
  // Picks the last line of argv. The search starts at size - 2 to step over the final newline: for
  // "a\nb\n" it starts at 2, finds the newline at 1 and returns "b\n". The kept newline is why the
  // path can be appended as it is in the next comparison.
  const std::string file = argv.substr(argv.rfind('\n', argv.size() - 2) + 1, std::string::npos);
  // -S makes sudo read the password from standard input and -k makes it ignore cached credentials.
  // The blank line is the empty prompt given to -p, and "--" ends sudo's own options.
  EXPECT_EQ(argv, "-S\n-k\n-p\n\n--\ndpkg\n-i\n" + file);
  EXPECT_TRUE(file.starts_with(temp_.string() + "/ostrelai-update-")) << file;
  EXPECT_EQ(recorded("sudo", "stdin"), kPassword + "\n");
  // Recorded during the run: the package is readable by its owner only, in a folder that only the
  // owner can enter.
  EXPECT_EQ(recorded("sudo", "mode"), "600\n");
  EXPECT_EQ(recorded("sudo", "dirmode"), "700\n");
  EXPECT_TRUE(temp_is_empty()) << "the private folder goes after the install";
  // After a successful deb install the program asks to be followed by its own path, with no
  // further arguments.
  EXPECT_EQ(exits_, (std::vector<std::vector<std::string>>{{"/opt/ostrelai/ostrelai"}}));
  EXPECT_EQ(log_mentions(kPassword), 0u);
  EXPECT_EQ(log_mentions("install: deb 安装成功"), 1u);
}

TEST_F(Update, AnEmptyPasswordUsesPkexecAndAFailureShowsOnlyTheToolsErrors) {
  Release release;
  ASSERT_TRUE(check(release.server.origin()));
  ASSERT_TRUE(update::install_update("/pkg.deb", "", "deb", install_options(release.server.origin())));
  EXPECT_TRUE(recorded("pkexec", "argv").starts_with("dpkg\n-i\n"));
  // pkexec asks for authorisation by itself, so nothing may be written to its standard input.
  EXPECT_EQ(recorded("pkexec", "stdin"), "");

  // Set only after the first install has succeeded. From here to the end of the test the scripts
  // print to standard error and exit with 1.
  ScopedEnv fail("FAKE_FAIL", "1");
  // No new check is made in between, so this also shows that the kept record is still there after
  // a finished install.
  auto refused = update::install_update("/pkg.deb", kPassword, "deb", install_options(release.server.origin()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "安装失败: Sorry, try again.\n");
  EXPECT_EQ(log_mentions(kPassword), 0u);
  EXPECT_TRUE(temp_is_empty());
}

// The cases follow the installer's gates: first the arguments against the kept record, then the
// presence of a checksum, then the downloaded bytes against it, and last the file's first bytes.
// Each one gets past the gates before its own, so the exact message shows which gate stopped it.
TEST_F(Update, WhatTheCheckDidNotAnnounceIsRefusedBeforeAnythingIsWritten) {
  Release release;
  const std::string base = release.server.origin();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string url;
    std::string type;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no check yet", [] {}, "/pkg.deb", "deb", "安装包与检查结果不一致，已中止安装"},
      {"another address", [&] { (void)check(base); }, base + "/other.deb", "deb", "安装包与检查结果不一致，已中止安装"},
      {"another type", [&] { (void)check(base); }, "/pkg.deb", "exe", "安装包与检查结果不一致，已中止安装"},
      {"no checksum in the record",
       [&] {
         release.record.erase("deb_sha256");
         (void)check(base);
       },
       "/pkg.deb", "deb", "更新记录缺少安装包校验值，已中止安装"},
      {"a checksum that does not match",
       [&] {
         // A well-formed sum of other content, so the record decodes normally and the mismatch
         // only shows once the package has been downloaded.
         release.record["deb_sha256"] = core::sha256_hex("something else");
         (void)check(base);
       },
       "/pkg.deb", "deb", "安装包校验值不符，已中止安装"},
      {"an HTML page instead of the package",
       [&] {
         release.package = "<!DOCTYPE html><html>503</html>";
         // The sum is made to match the HTML page, so the checksum passes and only the look at the
         // first bytes can refuse it. The eight bytes in the message are "<!DOCTYP" in hex.
         release.record["deb_sha256"] = core::sha256_hex(release.package);
         (void)check(base);
       },
       "/pkg.deb", "deb",
       "下载包格式不对（deb 的魔数不匹配，前 8 字节: 3C 21 44 4F 43 54 59 50）——已中止安装，未交给安装器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    update::forget_kept_record();
    // Undoes what the case before has changed. A second Release is built just to copy its default
    // record, and its server is gone at the end of the statement.
    release.record = Release().record;
    release.package = kDeb;
    c.arrange();
    auto r = update::install_update(c.url, kPassword, c.type, install_options(base));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(temp_is_empty());
    // The script creates this folder itself, so its absence proves that sudo was never started.
    EXPECT_FALSE(fs::exists(records_ / "sudo"));
    EXPECT_TRUE(exits_.empty());
  }
}

TEST_F(Update, OnlyHttpsLeavesThisMachine) {
  Release release;
  release.record["deb_url"] = "http://example.invalid/pkg.deb";
  // The check accepts a plain HTTP address and keeps it. The refusal comes from the installer,
  // whose message names the address.
  ASSERT_TRUE(check(release.server.origin()));
  auto r = update::install_update("http://example.invalid/pkg.deb", kPassword, "deb", install_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "安装包地址不是 HTTPS，已中止安装: http://example.invalid/pkg.deb");

  // A redirect off HTTPS is not followed either.
  FakeHttpServer redirecting([&](const SeenRequest& req) {
    if (req.target == "/api/version?product=ostrelai") {
      return answer(
          200, "OK",
          Json{{"version", "2.0.0"}, {"deb_url", "/moved.deb"}, {"deb_sha256", core::sha256_hex(kDeb)}}.dump());
    }
    auto a = answer(302, "Found");
    // The target is plain HTTP on loopback, which is accepted as a direct address in the other
    // tests. As the target of a redirect it is still refused.
    a.headers = {{"Location", release.server.url("/pkg.deb")}};
    return a;
  });
  ASSERT_TRUE(check(redirecting.origin()));
  auto moved = update::install_update("/moved.deb", kPassword, "deb", install_options(redirecting.origin()));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("下载失败: 重定向到非 HTTPS 地址，已拒绝")) << moved.error();
  // A followed redirect would have raised this to 2.
  EXPECT_EQ(release.server.count(), 1u) << "only the first check reached it";
}

// One connection at a time: the head promises more bytes than the body brings.
class ShortBodyServer {
 public:
  ShortBodyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The address was bound with port 0, so the kernel chose a free port. It has to be read back
    // before anyone can ask for origin().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is already listening and the port is known.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The loop's only way out: accept fails once the destructor has shut the socket down.
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        ++served_;
        // Promises 400 bytes and sends the 44 of kDeb before closing, so the client sees a body
        // that ends too early.
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nConnection: close\r\n\r\n" + kDeb;
        (void)::write(c, out.data(), out.size());
        ::close(c);
      }
    });
  }
  ~ShortBodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Must come after the shutdown, or the thread would still be waiting in accept and the join
    // would never return.
    thread_.join();
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int served() const { return served_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST_F(Update, DownloadsAreTriedThreeTimes) {
  int unavailable = 0;
  FakeHttpServer busy([&](const SeenRequest& r) {
    if (r.target == "/api/version?product=ostrelai") {
      return answer(200, "OK",
                    Json{{"version", "2.0.0"}, {"deb_url", "/pkg.deb"}, {"deb_sha256", core::sha256_hex(kDeb)}}.dump());
    }
    // Counts package requests only, since the version check has already returned above.
    ++unavailable;
    return answer(503, "Service Unavailable", "busy");
  });
  ASSERT_TRUE(check(busy.origin()));
  auto r = update::install_update("/pkg.deb", kPassword, "deb", install_options(busy.origin()));
  EXPECT_EQ(r.error(), "服务器返回错误: 503 Service Unavailable");
  EXPECT_EQ(unavailable, 3);
  // One line is logged for each failed try. It is counted before the second half of the test,
  // whose failed downloads add to the same log.
  EXPECT_EQ(log_mentions("download_file: attempt"), 3u);

  ShortBodyServer short_body;
  const std::string url = short_body.origin() + "/pkg.deb";
  Release release;
  // ShortBodyServer cannot serve a record, so a normal release server announces its full address.
  // That is also why the install below needs no base.
  release.record["deb_url"] = url;
  ASSERT_TRUE(check(release.server.origin()));
  auto cut = update::install_update(url, kPassword, "deb", install_options());
  ASSERT_FALSE(cut);
  // The early end may show up as a read error or as a length that falls short, so either message
  // will do.
  EXPECT_TRUE(cut.error().starts_with("读取失败: ") || cut.error().starts_with("文件不完整: ")) << cut.error();
  EXPECT_EQ(short_body.served(), 3);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(Update, AnAppImageReplacesTheRunningOneOrNothingHappens) {
  // The literal is split after \x7F because E is a hex digit too and would otherwise be read as
  // part of the escape. The four bytes together are the ELF magic that the installer looks for.
  const std::string image = std::string(
                                "\x7F"
                                "ELF",
                                4) +
                            "new program";
  FakeHttpServer server([&](const SeenRequest& r) {
    if (r.target == "/api/version?product=ostrelai") {
      return answer(
          200, "OK",
          Json{{"version", "2.0.0"}, {"appimage_url", "/new.AppImage"}, {"appimage_sha256", core::sha256_hex(image)}}
              .dump());
    }
    return answer(200, "OK", image);
  });
  fs::remove(probe_.dpkg);
  ASSERT_TRUE(check(server.origin()));
  auto options = install_options(server.origin());
  // options.appimage is still unset, so there is no running image to replace. The refusal comes
  // before the download, and the one request counted below is the check.
  auto without = update::install_update("/new.AppImage", "", "appimage", options);
  EXPECT_EQ(without.error(), "未检测到 AppImage 运行环境，无法自动替换，请手动安装");
  EXPECT_EQ(server.count(), 1u) << "nothing downloaded";
  EXPECT_TRUE(exits_.empty());

  const fs::path running = test_root() / "apps" / "OstrelAI.AppImage";
  write_text(running, "old program", 0755);
  options.appimage = running;
  // The refused attempt has not used up the kept record, so no second check is needed.
  auto done = update::install_update("/new.AppImage", "", "appimage", options);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(running), image);
  EXPECT_EQ(file_mode(running), 0755u);
  // The successor is the replaced image and not the path in options.self.
  EXPECT_EQ(exits_, (std::vector<std::vector<std::string>>{{running.string()}}));
  // Counts the entries of the image's folder. One means that just the program itself is there.
  EXPECT_EQ(std::distance(fs::directory_iterator(running.parent_path()), fs::directory_iterator()), 1)
      << "no staging file left";
}

TEST_F(Update, AgainstTheCompanionStandIn) {
  pindle_test::Service pindle;
  const std::string sum = core::sha256_hex(kDeb);
  // Seeds the version record that the service hands out. Its package address is relative, so it
  // resolves against the service's own port.
  auto reset = pindle.send("POST", "/__control/reset",
                           {{"seed",
                             {{"version",
                               {{"version", "3.0.0"},
                                {"changelog", {"faster"}},
                                {"deb_url", "/downloads/ostrelai_3.0.0_amd64.deb"},
                                {"deb_sha256", sum}}}}}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  // Puts the package bytes into the service's state folder, from where they are served under
  // /downloads.
  write_text(pindle.state() / "packages" / "ostrelai_3.0.0_amd64.deb", kDeb);
  const std::string base = fmt::format("http://127.0.0.1:{}", pindle.port());

  auto info = check(base);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["latest_version"], "3.0.0");
  EXPECT_EQ((*info)["changelog"], core::OrderedJson::array({"faster"}));

  // Two scripted 503s, then the package.
  auto fault =
      pindle.send("POST", "/__control/faults",
                  {{"method", "GET"}, {"path", "/downloads/*"}, {"status", 503}, {"body", "busy"}, {"times", 2}});
  ASSERT_EQ(fault.status, 200) << fault.body;
  auto done = update::install_update("/downloads/ostrelai_3.0.0_amd64.deb", kPassword, "deb", install_options(base));
  ASSERT_TRUE(done) << done.error();
  // The third try succeeds and logs nothing, so two scripted failures leave exactly two lines.
  EXPECT_EQ(log_mentions("download_file: attempt"), 2u);
  EXPECT_EQ(recorded("sudo", "stdin"), kPassword + "\n");
}

}  // namespace
}  // namespace ostrel::test
