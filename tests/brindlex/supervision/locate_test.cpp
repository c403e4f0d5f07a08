// Finding and version-checking the daemon executable.
#include "brindlex/supervision/locate.h"
#include "brindlex/supervision_fixture.h"

#include "core/fs.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace ostrel::test {
namespace {

namespace bx = brindlex;
using ::testing::HasSubstr;

fs::path write_script(const fs::path& path, const std::string& body, unsigned mode = 0755) {
  write_text(path, "#!/bin/sh\n" + body + "\n", mode);
  return path;
}

fs::path resource_binary(const fs::path& res) { return res / "runtime" / "brindlex" / "linux" / "brindlex"; }

bx::LocateInputs inputs(std::optional<fs::path> env, std::optional<fs::path> res,
                        std::optional<std::string> path = "") {
  return {std::move(env), std::move(res), app_dir() / "runtime" / "brindlex", std::move(path)};
}

const bx::LocateError& error_of(const bx::LocateOutcome& o) { return std::get<bx::LocateError>(o); }

class LocateTest : public SupervisionTest {};

TEST(ScanVersion, FirstThreePartTokenWins) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"brindlex 0.8.7", "0.8.7"}, {"brindlex v0.8.7 (build abc)", "0.8.7"},   {"brindlex 0.8.10-beta+1", "0.8.10"},
      {"(V0.9.0);", "0.9.0"},      {"brindlex 0.8.7.1 then 0.8.8", "0.8.8"},   {"version 1.2", std::nullopt},
      {"v.8.7", std::nullopt},     {"0.8.99999999999999999999", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = bx::scan_version(c.text);
    ASSERT_EQ(v.has_value(), c.version.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(fmt::format("{}.{}.{}", v->major, v->minor, v->patch), *c.version) << c.text;
    }
  }
  EXPECT_TRUE(bx::version_supported({0, 8, 7}));
  EXPECT_TRUE(bx::version_supported({0, 8, 10}));
  EXPECT_FALSE(bx::version_supported({0, 8, 6}));
  EXPECT_FALSE(bx::version_supported({0, 9, 0}));
  EXPECT_FALSE(bx::version_supported({1, 0, 0}));
}

TEST_F(LocateTest, CandidatesSkipEmptyRelativeAndRepeatedSearchFolders) {
  auto list = bx::runtime_candidates(inputs(std::nullopt, fs::path("/res"), "/usr/bin::/usr/bin/:bin:/opt/x"));
  std::vector<std::string> shown;
  for (const auto& c : list) shown.push_back(std::string(bx::candidate_source_label(c.source)) + " " + c.path.string());
  EXPECT_EQ(shown, (std::vector<std::string>{"resource /res/runtime/brindlex/linux/brindlex",
                                             "user " + (app_dir() / "runtime" / "brindlex").string(),
                                             "path /usr/bin/brindlex", "path /opt/x/brindlex"}));
  auto only_env = bx::runtime_candidates(inputs(fs::path("rel/brindlex"), fs::path("/res")));
  ASSERT_EQ(only_env.size(), 1u);
  EXPECT_EQ(only_env[0].path, "rel/brindlex");
}

TEST_F(LocateTest, TheOverrideIsTheOnlyCandidateWhenSet) {
  write_script(resource_binary(test_root() / "res"), "echo brindlex 0.8.7");
  auto missing = bx::search_runtime_binary(inputs(test_root() / "nope", test_root() / "res"));
  EXPECT_EQ(error_of(missing).kind, bx::LocateError::Kind::EnvInvalid);
  EXPECT_EQ(
      bx::fmt_locate_error(error_of(missing)),
      fmt::format("环境变量 OSTRELAI_BRINDLEX 指向的二进制不可用：{}（文件不存在）", (test_root() / "nope").string()));

  fs::path plain = write_script(test_root() / "plain", "echo brindlex 0.8.7", 0644);
  auto no_exec = bx::search_runtime_binary(inputs(plain, std::nullopt));
  EXPECT_EQ(error_of(no_exec).reason, "文件没有可执行权限");
  EXPECT_EQ(file_mode(plain), 0644u) << "the override is never repaired";

  ::setenv("OSTRELAI_BRINDLEX", "", 1);
  EXPECT_FALSE(bx::runtime_locate_inputs(std::nullopt, app_dir()).env_override) << "empty counts as unset";
  ::unsetenv("OSTRELAI_BRINDLEX");
}

TEST_F(LocateTest, OnlyInstalledFilesHaveTheirExecuteBitRepaired) {
  fs::path res_bin = write_script(resource_binary(test_root() / "res"), "echo brindlex 0.8.7", 0644);
  auto found = bx::search_runtime_binary(inputs(std::nullopt, test_root() / "res"));
  ASSERT_TRUE(std::holds_alternative<bx::LocatedRuntime>(found)) << bx::fmt_locate_error(error_of(found));
  EXPECT_EQ(std::get<bx::LocatedRuntime>(found).source, bx::CandidateSource::Resource);
  EXPECT_EQ(file_mode(res_bin), 0755u);

  fs::path on_path = write_script(test_root() / "pathdir" / "brindlex", "echo brindlex 0.8.7", 0644);
  auto refused = bx::search_runtime_binary(inputs(std::nullopt, std::nullopt, (test_root() / "pathdir").string()));
  EXPECT_EQ(error_of(refused).kind, bx::LocateError::Kind::EnvInvalid);
  EXPECT_EQ(error_of(refused).reason, "文件没有可执行权限（来源 path）");
  EXPECT_EQ(file_mode(on_path), 0644u);

  fs::create_directories(test_root() / "first" / "brindlex");
  write_script(test_root() / "second" / "brindlex", "echo brindlex 0.8.7");
  auto folder = bx::search_runtime_binary(
      inputs(std::nullopt, std::nullopt, (test_root() / "first").string() + ":" + (test_root() / "second").string()));
  EXPECT_EQ(error_of(folder).reason, "不是普通文件（来源 path）") << "no fall-back to a later candidate";
}

TEST_F(LocateTest, TheVersionProbeDecides) {
  bx::supervision_timings().version_probe = 1s;
  struct Case {
    std::string script;
    std::optional<std::string> reported;  // none: accepted
    bool unrunnable = false;
  };
  const std::vector<Case> cases = {
      {"echo 'brindlex v0.8.7 (build abc)'", std::nullopt},
      {"echo brindlex 0.8.7 >&2", std::nullopt},
      {"echo brindlex 0.8.9; exit 3", std::nullopt},
      {"echo brindlex 0.8.6", "0.8.6"},
      {"echo brindlex 0.9.0", "0.9.0"},
      {"true", "（--version 无输出）"},
      {"echo no version here", "no version here"},
      {"sleep 5", "--version 超过 1 秒无响应", true},
      {"kill -9 $$", "（--version 无输出）", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fs::path bin = write_script(test_root() / "probe" / "brindlex", c.script);
    auto outcome = bx::search_runtime_binary(inputs(bin, std::nullopt));
    if (!c.reported) {
      EXPECT_TRUE(std::holds_alternative<bx::LocatedRuntime>(outcome)) << bx::fmt_locate_error(error_of(outcome));
      continue;
    }
    const bx::LocateError& e = error_of(outcome);
    EXPECT_EQ(e.kind, bx::LocateError::Kind::VersionUnsupported);
    EXPECT_EQ(e.reason, *c.reported);
    EXPECT_EQ(e.unrunnable, c.unrunnable);
    auto boot = bx::locate_runtime_for_boot(outcome);
    ASSERT_FALSE(boot);
    EXPECT_EQ(boot.error().code, "version-unsupported");
    auto failure = bx::boot_failure_from_error(boot.error(), app_dir());
    EXPECT_EQ(failure->code, "binary-version");
    // A file that does not run is not sent to change versions.
    EXPECT_EQ(failure->action.find("0.8.7") == std::string::npos, c.unrunnable) << failure->action;
  }
}

TEST_F(LocateTest, MissingListsEveryCandidateInOrder) {
  auto outcome = bx::search_runtime_binary(inputs(std::nullopt, fs::path("/res"), "/nowhere"));
  const bx::LocateError& e = error_of(outcome);
  ASSERT_EQ(e.kind, bx::LocateError::Kind::Missing);
  EXPECT_EQ(
      bx::fmt_locate_error(e),
      "未找到 Brindlex 运行时（需要版本 >= 0.8.7, < 0.9.0）。已查找：\n  - [resource] /res/runtime/brindlex/linux/brindlex"
      "\n  - [user] " +
          (app_dir() / "runtime" / "brindlex").string() +
          "\n  - [path] /nowhere/brindlex\n可通过设置环境变量 OSTRELAI_BRINDLEX 指向已有二进制，或等待运行时安装功能（Z2-07）。");
  EXPECT_EQ(bx::locate_runtime_for_boot(outcome).error().code, "missing");
}

TEST_F(LocateTest, OnlyASuccessIsRemembered) {
  fs::path bin = test_root() / "later" / "brindlex";
  auto in = inputs(bin, std::nullopt);
  EXPECT_FALSE(std::holds_alternative<bx::LocatedRuntime>(bx::locate_runtime(in)));
  write_script(bin, "echo brindlex 0.8.7");
  ASSERT_TRUE(std::holds_alternative<bx::LocatedRuntime>(bx::locate_runtime(in))) << "installed later, found now";
  fs::remove(bin);
  EXPECT_TRUE(std::holds_alternative<bx::LocatedRuntime>(bx::locate_runtime(in)))
      << "the same inputs answer from memory";
  auto changed = in;
  changed.search_list = "/elsewhere";
  EXPECT_FALSE(std::holds_alternative<bx::LocatedRuntime>(bx::locate_runtime(changed)));
}

// The first-run status searches on every poll; a file that has not changed since its
// accepted probe is not run again, any change to it is.
TEST_F(LocateTest, AnUnchangedFileIsProbedOnce) {
  fs::path runs = test_root() / "runs";
  fs::path bin = test_root() / "memo" / "brindlex";
  auto script = [&](const std::string& version) {
    write_script(bin, "echo run >> '" + runs.string() + "'; echo brindlex " + version);
  };
  auto probes = [&] {
    auto text = core::read_file(runs);
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  auto version = [&](const bx::LocateOutcome& o) {
    const auto* found = std::get_if<bx::LocatedRuntime>(&o);
    return found ? fmt::format("{}.{}.{}", found->major, found->minor, found->patch)
                 : bx::fmt_locate_error(error_of(o));
  };
  auto in = inputs(bin, std::nullopt);

  bx::supervision_timings().version_settled = 0s;
  script("0.8.7");
  EXPECT_EQ(version(bx::search_runtime_binary(in)), "0.8.7");
  EXPECT_EQ(version(bx::search_runtime_binary(in)), "0.8.7");
  EXPECT_EQ(probes(), 1);
  script("0.8.10");
  EXPECT_EQ(version(bx::search_runtime_binary(in)), "0.8.10") << "rewritten in place";
  EXPECT_EQ(probes(), 2);
  fs::path moved = test_root() / "memo" / "next";
  write_script(moved, "echo run >> '" + runs.string() + "'; echo brindlex 0.9.1");
  fs::rename(moved, bin);
  EXPECT_EQ(error_of(bx::search_runtime_binary(in)).reason, "0.9.1") << "replaced by another file";
  EXPECT_EQ(error_of(bx::search_runtime_binary(in)).reason, "0.9.1") << "a refusal is asked again";
  EXPECT_EQ(probes(), 4);
  ASSERT_EQ(::chmod(bin.c_str(), 0644), 0);
  EXPECT_EQ(error_of(bx::search_runtime_binary(in)).kind, bx::LocateError::Kind::EnvInvalid);

  // A file written just before its probe may be rewritten within the same clock tick.
  bx::supervision_timings().version_settled = 1h;
  script("0.8.8");
  EXPECT_EQ(version(bx::search_runtime_binary(in)), "0.8.8");
  EXPECT_EQ(version(bx::search_runtime_binary(in)), "0.8.8");
  EXPECT_EQ(probes(), 6);
}

TEST(LocateInputsEquality, ComponentsAndBytes) {
  bx::LocateInputs a{fs::path("/a//b/"), std::nullopt, fs::path("/u"), "x"};
  bx::LocateInputs b{fs::path("/a/b"), std::nullopt, fs::path("/u/"), "x"};
  EXPECT_TRUE(a == b);
  b.search_list = "x:";
  EXPECT_FALSE(a == b);
  b.search_list = "x";
  b.resource_dir = fs::path("/r");
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace ostrel::test
