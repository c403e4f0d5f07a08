#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/page_call.h"
#include "app/setup.h"
#include "core/json.h"
#include "events/events.h"
#include "shell/facilities.h"
#include "shell/file_scope.h"
#include "shell/listeners.h"
#include "shell/user_input.h"
#include "support/temp_home.h"

namespace ostrel::app {
namespace {

struct Call {
  std::promise<shell::Reply> promise;
  std::future<shell::Reply> future = promise.get_future();
  std::shared_ptr<std::promise<shell::Reply>> shared;
};

// Runs one command through the dispatcher the way the shell does, waiting for an
// asynchronous answer.
std::optional<shell::Reply> dispatch(const std::string& name, shell::Json args, bool bytes = false) {
  return test::dispatch_page_call(name, std::move(args), std::chrono::seconds(10), bytes);
}

TEST(Dispatcher, MatchesNamesExactly) {
  EXPECT_NE(find_command("quit_app"), nullptr);
  EXPECT_NE(find_command("get_app_version"), nullptr);
  for (const char* other : {"Quit_app", "quit_app ", " quit_app", "quit", "QUIT_APP", "get_app_version_", "",
                            "a_name_that_is_longer_than_thirty_bytes"}) {
    EXPECT_EQ(find_command(other), nullptr) << other;
    EXPECT_FALSE(dispatch(other, shell::Json::object()).has_value()) << other;
  }
  // A name one letter off a real command is unknown like any other name.
  EXPECT_NE(find_command("design_job_commit"), nullptr);
  EXPECT_FALSE(dispatch("design_job_commits", shell::Json::object()).has_value());
}

TEST(Dispatcher, ArgumentErrorsReachThePage) {
  auto missing = dispatch("write_file", {{"content", "x"}});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->value, "command write_file missing required key path");

  auto wrong = dispatch("read_file_base64", {{"path", 7}});
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->value,
            "invalid args `path` for command `read_file_base64`: invalid type: integer `7`, expected a string");

  auto bytes = dispatch("log_dm_link", nullptr, true);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->value, "command log_dm_link expected a value for key outcome but the IPC call used a bytes payload");
}

TEST(Dispatcher, SyncAndAsyncCommandsAnswer) {
  auto version = dispatch("get_app_version", shell::Json::object());
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(version->ok);
  EXPECT_EQ(version->value, "2.0.3");

  auto platform = dispatch("get_platform", shell::Json::object());
  ASSERT_TRUE(platform.has_value());
  EXPECT_EQ(platform->value["platform"], "linux");
  std::string type = platform->value["package_type"];
  EXPECT_TRUE(type == "deb" || type == "rpm" || type == "appimage");
  EXPECT_EQ(platform->value["need_sudo"], type != "appimage");

  auto read = dispatch("read_file_base64", {{"path", "/definitely/not/here"}});
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->ok);

  // Without a running application, closing answers null and changes nothing.
  auto close = dispatch("close_window", shell::Json::object());
  ASSERT_TRUE(close.has_value());
  EXPECT_TRUE(close->ok);
  EXPECT_TRUE(close->value.is_null());
}

// The commands the page script marks the user's input for, read from the script the windows
// are given (its NEEDS_INPUT list).
std::vector<std::string> marked_by_the_page_script() {
  const std::string script =
      shell::page_script({.key = "k", .label = "main", .companion_base = "", .preview_base = ""});
  const auto from = script.find('[', script.find("var NEEDS_INPUT = ["));
  const auto to = script.find("];", from);
  if (from == std::string::npos || to == std::string::npos) return {};
  auto list = core::parse_json(script.substr(from, to + 1 - from));
  if (!list || !list->is_array()) return {};
  return list->get<std::vector<std::string>>();
}

// A command that hands the desktop a file or a folder spends the user's press, and only a
// row marked so may take one: the page script must mark the user's input for exactly the
// marked rows, or the command's click reaches the native side unmarked and opens nothing.
TEST(Dispatcher, TheRowsThatTakeThePressAreThePageScriptsMarkedCommands) {
  const std::vector<std::string> page = marked_by_the_page_script();
  ASSERT_FALSE(page.empty()) << "no NEEDS_INPUT list in the page script";
  std::set<std::string> page_commands;
  for (const std::string& name : page) {
    if (name.starts_with("plugin:")) continue;
    page_commands.insert(name);
    const CommandRow* row = find_command(name);
    ASSERT_NE(row, nullptr) << name << " is marked by the page script and has no row";
    EXPECT_EQ(row->input, UserInput::Marked) << name << " is marked by the page script, not by its row";
  }
  for (const CommandRow& row : command_table()) {
    if (row.input != UserInput::Marked) continue;
    EXPECT_TRUE(page_commands.contains(std::string(row.name))) << row.name << " is missing from NEEDS_INPUT";
  }

  // An unmarked call opens nothing even on a fresh press of the user's, and leaves it unspent.
  auto& gate = shell::user_input();
  gate.reset();
  const auto now = shell::UserInputGate::Clock::now();
  gate.note_native_input("main", now);
  gate.note_input("main", now);
  shell::Invocation unmarked("project_output_open_dir", shell::Json::object(), "main", [](const shell::Reply&) {});
  EXPECT_EQ(shell::press_opener(unmarked)(test::test_root()).error(), shell::kOpenFileWithoutInput);
  EXPECT_TRUE(gate.take_for_opener("main", now));
  gate.reset();
}

TEST(SmokeTest, ReadsTheFirstOptionOnly) {
  using V = std::optional<std::uint64_t>;
  auto seconds = [](std::vector<std::string> args) -> V {
    auto r = parse_smoke_test(args);
    if (auto* n = std::get_if<std::uint64_t>(&r)) return *n;
    return std::nullopt;
  };
  auto invalid = [](std::vector<std::string> args) {
    return std::holds_alternative<SmokeTestInvalid>(parse_smoke_test(args));
  };
  EXPECT_EQ(seconds({"--smoke-test=30"}), V(30));
  EXPECT_EQ(seconds({"--smoke-test= +30 "}), V(30));
  EXPECT_EQ(seconds({"--smoke-test=10", "--smoke-test=20"}), V(10));
  for (const char* bad : {"--smoke-test=", "--smoke-test=0", "--smoke-test=-5", "--smoke-test=1.5", "--smoke-test=abc",
                          "--smoke-test=+", "--smoke-test=99999999999999999999"}) {
    EXPECT_TRUE(invalid({bad})) << bad;
  }
  EXPECT_TRUE(invalid({"--smoke-test=x", "--smoke-test=20"}));
  EXPECT_TRUE(std::holds_alternative<SmokeTestNone>(parse_smoke_test({"--smoke-test", "other"})));
  EXPECT_EQ(std::get<SmokeTestInvalid>(parse_smoke_test({"--smoke-test= x "})).raw, " x ");
}

TEST(Events, PayloadsLeaveOptionalKeysOut) {
  ChatState plain{"connected", std::string("ostrel"), 2, std::nullopt, std::nullopt};
  auto p = chat_state_payload(plain);
  EXPECT_FALSE(p.contains("error"));
  EXPECT_FALSE(p.contains("serverSessionId"));
  EXPECT_EQ(p["agent"], "ostrel");
  EXPECT_EQ(p["attempt"], 2);

  ChatState failed{"failed", std::nullopt, 3, std::string("s1"), ChatError{"connect", "m", "h"}};
  auto f = chat_state_payload(failed);
  EXPECT_FALSE(f.contains("agent"));
  EXPECT_EQ(f["error"].dump(), R"({"kind":"connect","message":"m","hint":"h"})");

  EXPECT_EQ(agent_progress_payload({"a", std::nullopt}), (core::Json{{"alias", "a"}}));
  EXPECT_EQ(agent_progress_payload({"a", std::string("health")}), (core::Json{{"alias", "a"}, {"phase", "health"}}));
}

TEST(Events, EmittersSendTheirFamilyAndSlotsReplace) {
  // As the page receives them: the text, keys in the order they are sent.
  std::vector<std::pair<std::string, std::string>> sent;
  Emit emit = [&](std::string e, core::OrderedJson p) { sent.emplace_back(std::move(e), p.dump()); };

  make_frame_emitter(emit)("ostrel", core::Json("bare text"));
  make_supervisors_emitter(emit)(std::nullopt);
  make_ticket_changed_emitter(emit)("t1", "done");
  // The connection state is a record: its keys keep their declared order, the error's too.
  make_chat_state_emitter(emit)(
      {"failed", std::string("ostrel"), 3, std::string("s1"), ChatError{"connect", "m", "h"}});
  make_chat_state_emitter(emit)({"connecting", std::nullopt, 1, std::nullopt, std::nullopt});
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"bq:frame", R"("bare text")"}));
  EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"supervisors:changed", "null"}));
  EXPECT_EQ(sent[2].second, R"({"id":"t1","state":"done"})");
  EXPECT_EQ(sent[3], (std::pair<std::string, std::string>{
                         "bq:state", R"({"state":"failed","agent":"ostrel","attempt":3,"serverSessionId":"s1",)"
                                     R"("error":{"kind":"connect","message":"m","hint":"h"}})"}));
  EXPECT_EQ(sent[4].second, R"({"state":"connecting","attempt":1})");

  HookSlot<TicketChangedEmitter> slot;
  EXPECT_FALSE(slot.call("t", "s"));  // empty: the event is lost, not queued
  int first = 0, second = 0;
  slot.install([&](const std::string&, const std::string&) { ++first; });
  slot.install([&](const std::string&, const std::string&) { ++second; });
  EXPECT_TRUE(slot.call("t", "s"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace ostrel::app
