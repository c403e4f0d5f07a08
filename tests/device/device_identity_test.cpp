// The device id and name from fixture copies of the system files, the persisted id in
// device.json, and the identity the companion service binds bots to.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "device/device_identity.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using device::DeviceSources;

bool is_generated_uuid(const std::string& s) {
  static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, shape);
}

class DeviceIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::instance().clear();
    old_umask_ = ::umask(022);
    fs::path sys = test_root() / "sys";
    sources_.dmi_product_uuid = sys / "product_uuid";
    sources_.machine_id = sys / "etc-machine-id";
    sources_.dbus_machine_id = sys / "dbus-machine-id";
    sources_.hostname_file = sys / "hostname";
    sources_.hostname_command = {"false"};
    sources_.data_root = test_root() / "data";
    fs::create_directories(sys);
  }
  void TearDown() override { ::umask(old_umask_); }

  fs::path device_file() const { return *sources_.data_root / "device.json"; }
  static void put(const fs::path& path, const std::optional<std::string>& text) {
    if (text) write_text(path, *text, 0644);
  }

  DeviceSources sources_;
  mode_t old_umask_ = 022;
};

TEST_F(DeviceIdentity, MachineHashTakesTheFirstSourceThatYieldsAnId) {
  struct Case {
    const char* what;
    std::optional<std::string> dmi, machine_id, dbus_id, device_json;
    std::string expected;
    const char* log_line;
  };
  const std::string stored = R"({"device_id": " kept as stored ", "x": 1})";
  const std::vector<Case> cases = {
      {"DMI wins over everything", "4c4c4544-0042-3510-8052-b4c04f564e32\n", "mid", "dbus", stored,
       "4c4c4544-0042-3510-8052-b4c04f564e32", "machine_hash: using DMI product_uuid"},
      {"DMI upper case with spaces is trimmed, case kept", "  4C4C4544-0042-3510-8052-B4C04F564E32 \n", "mid",
       std::nullopt, std::nullopt, "4C4C4544-0042-3510-8052-B4C04F564E32", "machine_hash: using DMI product_uuid"},
      {"DMI of another length is taken as read", "Not Settable\n", "mid", std::nullopt, std::nullopt, "Not Settable",
       "machine_hash: using DMI product_uuid"},
      {"zero placeholder UUID is rejected", "00000000-0000-0000-0000-000000000000\n", "abc123\n", "dbus", std::nullopt,
       "abc123", "machine_hash: using /etc/machine-id"},
      {"vendor placeholder UUID is rejected", " 03000200-0400-0500-0006-000700080009 ", "abc123", std::nullopt,
       std::nullopt, "abc123", "machine_hash: using /etc/machine-id"},
      {"blank DMI falls through", " \n\t", "abc123", std::nullopt, std::nullopt, "abc123",
       "machine_hash: using /etc/machine-id"},
      {"missing DMI falls through", std::nullopt, "\n 5d1f0e2a \n", std::nullopt, std::nullopt, "5d1f0e2a",
       "machine_hash: using /etc/machine-id"},
      {"empty machine-id falls through to dbus", std::nullopt, "", "dbus-id\n", std::nullopt, "dbus-id",
       "machine_hash: using /var/lib/dbus/machine-id"},
      {"missing machine-id falls through to dbus", std::nullopt, std::nullopt, "  dbus-id  ", stored, "dbus-id",
       "machine_hash: using /var/lib/dbus/machine-id"},
      {"stored device_id comes back untrimmed", std::nullopt, "\n", " \n", stored, " kept as stored ",
       "machine_hash: using pindle device_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(sources_.dmi_product_uuid.parent_path());
    fs::remove_all(*sources_.data_root);
    fs::create_directories(sources_.dmi_product_uuid.parent_path());
    put(sources_.dmi_product_uuid, c.dmi);
    put(sources_.machine_id, c.machine_id);
    put(sources_.dbus_machine_id, c.dbus_id);
    put(device_file(), c.device_json);
    CapturedLog::instance().clear();

    EXPECT_EQ(device::machine_hash(sources_), c.expected);
    EXPECT_EQ(CapturedLog::instance().count(log::Level::Info, c.log_line), 1u);
    // An id read from the machine or the file is never written back.
    if (c.device_json) {
      EXPECT_EQ(read_text(device_file()), *c.device_json);
    } else {
      EXPECT_FALSE(fs::exists(device_file()));
    }
  }
}

TEST_F(DeviceIdentity, UnreadableSourcesAreSkipped) {
  // A folder where a file is expected cannot be read as text.
  fs::create_directories(sources_.dmi_product_uuid);
  fs::create_directories(sources_.machine_id);
  write_text(sources_.dbus_machine_id, "from-dbus\n");
  EXPECT_EQ(device::machine_hash(sources_), "from-dbus");
}

TEST_F(DeviceIdentity, WithoutASourceAnIdIsGeneratedAndPersisted) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    Json kept;                 // what the file holds besides the id afterwards
    bool moved_aside = false;  // the old content is kept as device.json.bad
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, Json::object()},
      {"empty id beside another key", R"({"device_id": "", "zeta": {"b": 2, "a": [1]}})",
       Json{{"zeta", Json{{"a", Json::array({1})}, {"b", 2}}}}},
      {"id of another type", R"({"alpha": "x", "device_id": 7})", Json{{"alpha", "x"}}},
      {"no id key", R"({"bound": true})", Json{{"bound", true}}},
      {"not JSON", "{device_id: oops", Json::object(), true},
      {"empty file", "", Json::object(), true},
      // Content that is not an object is moved aside and replaced, or no id could ever be kept.
      {"an array", R"(["a", "b"])", Json::object(), true},
      {"a string", R"("device")", Json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(*sources_.data_root);
    put(device_file(), c.before);
    CapturedLog::instance().clear();

    std::string id = device::machine_hash(sources_);
    EXPECT_TRUE(is_generated_uuid(id)) << id;
    Json expected = c.kept;
    expected["device_id"] = id;
    // Pretty-printed with two spaces, keys in ascending order, no trailing newline.
    EXPECT_EQ(read_text(device_file()), expected.dump(2));
    EXPECT_EQ(file_mode(device_file()), 0644u);
    EXPECT_FALSE(fs::exists(*sources_.data_root / ".device.json.tmp"));
    const fs::path bad = *sources_.data_root / "device.json.bad";
    EXPECT_EQ(fs::exists(bad), c.moved_aside);
    if (c.moved_aside) {
      EXPECT_EQ(read_text(bad), *c.before);
    }
    EXPECT_EQ(CapturedLog::instance().count(log::Level::Info,
                                            "machine_hash: persisted device_id to " + device_file().string()),
              1u);
    EXPECT_EQ(CapturedLog::instance().count(log::Level::Info, "machine_hash: generated new device_id: " + id), 1u);

    // From now on the same id is read back.
    CapturedLog::instance().clear();
    EXPECT_EQ(device::machine_hash(sources_), id);
    EXPECT_EQ(device::machine_hash(sources_), id);
    EXPECT_EQ(CapturedLog::instance().count("machine_hash: using pindle device_id"), 2u);
    EXPECT_EQ(CapturedLog::instance().count("generated new device_id"), 0u);
  }
}

TEST_F(DeviceIdentity, PersistingCreatesTheDataRootAndUsesTheDefaultMode) {
  sources_.data_root = test_root() / "deep" / "missing" / "root";
  ::umask(027);
  std::string id = device::machine_hash(sources_);
  EXPECT_EQ(file_mode(device_file()), 0640u);
  EXPECT_EQ(device::machine_hash(sources_), id);
}

TEST_F(DeviceIdentity, AStaleTemporaryFileIsReplaced) {
  write_text(*sources_.data_root / ".device.json.tmp", "half a file", 0600);
  std::string id = device::machine_hash(sources_);
  EXPECT_EQ(core::parse_json(read_text(device_file()))->at("device_id"), id);
  EXPECT_FALSE(fs::exists(*sources_.data_root / ".device.json.tmp"));
}

TEST_F(DeviceIdentity, ALinkAtTheTemporaryNameIsNotFollowed) {
  fs::path outside = test_root() / "outside.txt";
  write_text(outside, "keep me", 0600);
  fs::create_directories(*sources_.data_root);
  fs::create_symlink(outside, *sources_.data_root / ".device.json.tmp");
  EXPECT_TRUE(is_generated_uuid(device::machine_hash(sources_)));
  EXPECT_EQ(read_text(outside), "keep me");
  EXPECT_EQ(file_mode(outside), 0600u);
  EXPECT_EQ(CapturedLog::instance().count(log::Level::Error, "atomic_write_json: 写 .tmp 失败"), 1u);
  EXPECT_FALSE(fs::exists(device_file()));
}

TEST_F(DeviceIdentity, AFailedWriteStillAnswersAndKeepsTheIdForTheRun) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> arrange;
    std::string error_line;  // with "{root}" for the data root
  };
  const std::vector<Case> cases = {
      {"data root below a plain file",
       [](const fs::path& root) {
         fs::remove(root.parent_path());
         write_text(root.parent_path(), "not a folder");
       },
       "atomic_write_json: 写 .tmp 失败 {root}/.device.json.tmp: Not a directory (os error 20)"},
      {"device.json is a folder", [](const fs::path& root) { fs::create_directories(root / "device.json" / "inside"); },
       "atomic_write_json: rename 失败 {root}/.device.json.tmp -> {root}/device.json: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A root of its own per case: the run remembers the id it could not store.
    const fs::path blocked = test_root() / fmt::format("blocked-{}", &c - cases.data());
    sources_.data_root = blocked / "parent" / "root";
    fs::create_directories(blocked / "parent");
    c.arrange(*sources_.data_root);
    CapturedLog::instance().clear();

    std::string first = device::machine_hash(sources_);
    std::string second = device::machine_hash(sources_);
    EXPECT_TRUE(is_generated_uuid(first));
    // The binding to the companion service needs one id: a data root that cannot be
    // written must not hand out a new one on every call.
    EXPECT_EQ(first, second);
    std::string line = c.error_line;
    while (line.find("{root}") != std::string::npos) line.replace(line.find("{root}"), 6, sources_.data_root->string());
    EXPECT_EQ(CapturedLog::instance().count(log::Level::Error, line), 2u) << line;
    EXPECT_EQ(CapturedLog::instance().count("persisted device_id"), 0u);
    EXPECT_EQ(CapturedLog::instance().count("generated new device_id"), 1u);
    EXPECT_FALSE(fs::exists(*sources_.data_root / ".device.json.tmp"));
  }
}

TEST_F(DeviceIdentity, ConcurrentFirstCallsAgreeOnOneId) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&] { id = device::machine_hash(sources_); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(CapturedLog::instance().count("generated new device_id"), 1u);
  EXPECT_EQ(core::parse_json(read_text(device_file()))->at("device_id"), ids[0]);
}

TEST_F(DeviceIdentity, AtomicWriteJsonRefusesAPathWithoutAValidFileName) {
  for (const fs::path& target : {test_root() / "folder" / "", test_root() / "bad\xff.json"}) {
    SCOPED_TRACE(target.string());
    CapturedLog::instance().clear();
    device::atomic_write_json(target, Json{{"a", 1}});
    EXPECT_EQ(CapturedLog::instance().count(log::Level::Error, "atomic_write_json: 无效的 path " + target.string()),
              1u);
  }
  EXPECT_FALSE(fs::exists(test_root() / "bad\xff.json"));
}

TEST_F(DeviceIdentity, AtomicWriteJsonReplacesTheWholeFile) {
  fs::path target = test_root() / "data" / "other.json";
  write_text(target, std::string(4096, 'x'), 0600);
  device::atomic_write_json(target, Json{{"b", 2}, {"a", "é"}});
  EXPECT_EQ(read_text(target), "{\n  \"a\": \"é\",\n  \"b\": 2\n}");
  EXPECT_EQ(file_mode(target), 0644u);
  EXPECT_EQ(CapturedLog::instance().count(log::Level::Debug, "atomic_write_json: 写入 " + target.string()), 1u);
}

TEST_F(DeviceIdentity, DeviceNameFallsBackFromTheFileToTheProgram) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::vector<std::string> command;
    std::string expected;
    const char* log_line;
    log::Level level;
  };
  const std::vector<Case> cases = {
      {"file trimmed",
       "  studio-pc \n",
       {"false"},
       "studio-pc",
       "device_name: from /etc/hostname = studio-pc",
       log::Level::Info},
      {"blank file, program output trimmed",
       " \n",
       {"sh", "-c", "printf '  lab-box \\n'"},
       "lab-box",
       "device_name: from hostname cmd = lab-box",
       log::Level::Info},
      {"missing file, program output",
       std::nullopt,
       {"sh", "-c", "echo desk"},
       "desk",
       "device_name: from hostname cmd = desk",
       log::Level::Info},
      {"invalid UTF-8 becomes replacement characters",
       "",
       {"sh", "-c", "printf 'pc\\377'"},
       "pc\xEF\xBF\xBD",
       "device_name: from hostname cmd = pc\xEF\xBF\xBD",
       log::Level::Info},
      {"program fails",
       "",
       {"sh", "-c", "echo named; exit 1"},
       "Unknown Device",
       "device_name: unable to determine hostname",
       log::Level::Warn},
      {"program prints only blanks",
       "",
       {"sh", "-c", "echo '   '"},
       "Unknown Device",
       "device_name: unable to determine hostname",
       log::Level::Warn},
      {"program missing",
       "",
       {"/nonexistent/hostname"},
       "Unknown Device",
       "device_name: unable to determine hostname",
       log::Level::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(sources_.hostname_file);
    put(sources_.hostname_file, c.file);
    sources_.hostname_command = c.command;
    CapturedLog::instance().clear();
    EXPECT_EQ(device::device_name(sources_), c.expected);
    EXPECT_EQ(CapturedLog::instance().count(c.level, c.log_line), 1u);
    EXPECT_EQ(CapturedLog::instance().count("device_name:"), 1u);
  }
}

TEST_F(DeviceIdentity, AHangingHostnameProgramIsCutShort) {
  sources_.hostname_command = {"sleep", "60"};
  EXPECT_EQ(device::device_name(sources_), "Unknown Device");
}

TEST(DeviceIdentityRecord, SuffixAndNameRules) {
  struct Case {
    std::string id, name;
    std::string base, full_id, display;
  };
  const std::vector<Case> cases = {
      {"abc", "host", "abc", "abc_ostrelai", "host (AI)"},
      {" \tabc\n", "  host \n", "abc", "abc_ostrelai", "host (AI)"},
      {"abc_ostrelai", "host", "abc", "abc_ostrelai", "host (AI)"},
      {"abc_OSTRELAI", "host", "abc", "abc_ostrelai", "host (AI)"},
      {" abc_OsTrElAi ", "host", "abc", "abc_ostrelai", "host (AI)"},
      {"ostrelai", "host", "ostrelai", "ostrelai_ostrelai", "host (AI)"},
      {"abc_ostrelai-x", "host", "abc_ostrelai-x", "abc_ostrelai-x_ostrelai", "host (AI)"},
      {"4C4C4544-B4C0", "host", "4C4C4544-B4C0", "4C4C4544-B4C0_ostrelai", "host (AI)"},
      {"abc", "", "abc", "abc_ostrelai", "未知设备 (AI)"},
      {"abc", " \n ", "abc", "abc_ostrelai", "未知设备 (AI)"},
      {"abc", "box (AI)", "abc", "abc_ostrelai", "box (AI)"},
      {"abc", "box (ai)", "abc", "abc_ostrelai", "box (ai)"},
      {"abc", " box (Ai) \n", "abc", "abc_ostrelai", "box (Ai)"},
      {"abc", "box(AI)", "abc", "abc_ostrelai", "box(AI) (AI)"},
      {"abc", "(AI)", "abc", "abc_ostrelai", "(AI) (AI)"},
      {"abc", "Unknown Device", "abc", "abc_ostrelai", "Unknown Device (AI)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.name);
    auto identity = device::device_identity_from(c.id, c.name);
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->base, c.base);
    EXPECT_EQ(identity->id, c.full_id);
    EXPECT_EQ(identity->name, c.display);
  }
}

TEST(DeviceIdentityRecord, EmptyIdsAndDoubledSuffixesAreRefused) {
  const std::string empty = "设备标识为空，无法生成设备身份。";
  auto doubled = [](const std::string& id) {
    return "设备标识「" + id + "」带有重复后缀（_ostrelai）。这是数据损坏，请重新识别设备。";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", empty},
      {" \n\t ", empty},
      {"abc_ostrelai_ostrelai", doubled("abc_ostrelai_ostrelai")},
      {"  abc_OSTRELAI_ostrelai \n", doubled("abc_OSTRELAI_ostrelai")},
      {"abc_ostrelai_ostrelai_ostrelai", doubled("abc_ostrelai_ostrelai_ostrelai")},
      {"_ostrelai", doubled("_ostrelai")},
      {" _OSTRELAI ", doubled("_OSTRELAI")},
  };
  for (const auto& [id, message] : cases) {
    SCOPED_TRACE(id);
    auto identity = device::device_identity_from(id, "host");
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), message);
  }
}

TEST_F(DeviceIdentity, IdentityIsBuiltFromTheIdAndTheName) {
  write_text(sources_.machine_id, "  0f3c9a_ostrelai\n");
  write_text(sources_.hostname_file, "studio\n");
  auto identity = device::device_identity(sources_);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(core::to_compact(device::device_identity_json(*identity)),
            R"j({"base":"0f3c9a","id":"0f3c9a_ostrelai","name":"studio (AI)"})j");

  write_text(sources_.machine_id, "x_ostrelai_ostrelai\n");
  identity = device::device_identity(sources_);
  ASSERT_FALSE(identity);
  EXPECT_THAT(identity.error(), ::testing::HasSubstr("「x_ostrelai_ostrelai」"));
}

}  // namespace
}  // namespace ostrel::test
