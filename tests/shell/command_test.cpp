// Rows of the command table read their fields, run where their kind says and answer once.
#include "shell/command.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "core/runtime.h"

namespace ostrel::shell {
namespace {

using namespace std::chrono_literals;

// Runs `entry` as the dispatcher does and waits for its one answer.
Reply run(const CommandEntry& entry, Json args, bool bytes = false) {
  // The answer callback shares ownership of the promise and the counter: std::promise cannot be
  // copied, and a second answer that came after run() returned would still find both alive.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  Invocation inv(
      "demo", std::move(args), "main",
      [promise, count](Reply r) {
        // fetch_add gives the count before adding, so only the first answer sets the promise. A
        // second set_value would throw std::future_error; here a second answer is dropped.
        if (count->fetch_add(1) == 0) promise->set_value(std::move(r));
      },
      bytes);
  run_entry(entry, inv);
  EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
  return future.get();
}

// Written by echo and read only after run() has returned, so a test compares the thread of the
// latest echo call.
std::thread::id g_ran_on;

Outcome echo(std::string name, std::optional<std::int64_t> count) {
  g_ran_on = std::this_thread::get_id();
  // A missing count goes out as an explicit null, which the tests can tell from a key left out.
  return Json{{"name", name}, {"count", count ? Json(*count) : Json(nullptr)}};
}

Outcome with_invocation(const Invocation& inv, std::string name) { return inv.window_label() + ":" + name; }

Outcome refuse() { return std::unexpected(PageError("refused")); }

// Puts z in before a, so an answer that sorted its keys would differ from the expected text.
Outcome ordered() {
  core::OrderedJson record;
  record["z"] = 1;
  record["a"] = 2;
  return Answer::ordered(record);
}

Outcome throws() { throw std::runtime_error("disk on fire"); }

// Handed to a row in place of the default fault text; it receives the exception's message and
// makes a record of it.
PageError record_fault(std::string_view what) { return PageError(Json{{"kind", "cli"}, {"message", what}}); }

// Returns nothing, so its answer reaches the caller only through inv.resolve.
void answers_itself(const Invocation& inv, std::string name) { inv.resolve("self:" + name); }

core::Task<Outcome> later(std::string name) {
  co_await core::sleep_for(1ms);
  co_return "later:" + name;
}

// Throws after the sleep, so the exception leaves a coroutine that has already been suspended
// once, not the call that started it.
core::Task<Outcome> throws_later() {
  co_await core::sleep_for(1ms);
  throw std::runtime_error("lost the socket");
}

TEST(CommandRows, FieldsAreReadInOrderWithThePageTexts) {
  constexpr CommandEntry entry = sync<&echo, Req<std::string, "name">, Opt<std::int64_t, "count">>();
  struct Case {
    Json args;
    bool ok;
    Json value;
  };
  for (const Case& c : std::vector<Case>{
           {{{"name", "a"}, {"count", 3}}, true, {{"name", "a"}, {"count", 3}}},
           {{{"name", "a"}}, true, {{"name", "a"}, {"count", nullptr}}},
           {{{"name", "a"}, {"count", nullptr}}, true, {{"name", "a"}, {"count", nullptr}}},
           {Json::object(), false, "command demo missing required key name"},
           // The first field's error wins when both are wrong.
           {{{"name", 1}, {"count", "x"}},
            false,
            "invalid args `name` for command `demo`: invalid type: integer `1`, expected a string"},
           {{{"name", "a"}, {"count", "x"}},
            false,
            "invalid args `count` for command `demo`: invalid type: string \"x\", expected i64"},
       }) {
    Reply r = run(entry, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.args;
    EXPECT_EQ(r.value, c.value) << c.args;
  }
}

// The record's keys, zName and size, go out in the reverse of alphabetical order, so a sorted text
// would fail the comparison.
struct Item {
  std::string z_name;
  std::optional<std::int64_t> size;
};

}  // namespace
}  // namespace ostrel::shell

// A specialization has to be declared in a namespace that encloses the template, hence the break
// in the unnamed namespace, and before the first use that would instantiate it, so it stands ahead
// of one_item.
template <>
struct ostrel::core::JsonShape<ostrel::shell::Item> {
  static constexpr std::string_view name = "DemoItem";
  static constexpr JsonRecord table{Field{"zName", &shell::Item::z_name}, Field{"size", &shell::Item::size}};
};

namespace ostrel::shell {
namespace {

Answered<Item> one_item(std::string name) {
  if (name.empty()) return std::unexpected(PageError("no name"));
  return Item{name, 3};
}
Answered<std::vector<Item>> two_items() { return std::vector<Item>{{"b", std::nullopt}, {"a", 1}}; }
// An empty optional is still a successful answer, with the value null; std::unexpected is what
// makes an error.
Answered<std::optional<std::string>> maybe_text() { return std::nullopt; }
core::Task<Answered<Item>> item_later(std::string name) {
  co_await core::sleep_for(1ms);
  co_return Item{name, std::nullopt};
}

TEST(CommandRows, TypedAnswersGoOutInTableOrderAndNameTheirType) {
  struct Case {
    const char* name;
    CommandEntry entry;
    Json args;
    bool ok;
    std::optional<std::string> text;  // the ordered text, when the answer is a record
    Json value;
    const char* type;  // "" for a row whose answer is unknown
  };
  const Case cases[] = {
      {"a record",
       blocking<&one_item, Req<std::string, "name">>(),
       {{"name", "x"}},
       true,
       R"({"zName":"x","size":3})",
       Json{{"zName", "x"}, {"size", 3}},
       "DemoItem"},
      {"its error",
       sync<&one_item, Req<std::string, "name">>(),
       {{"name", ""}},
       false,
       std::nullopt,
       "no name",
       "DemoItem"},
      {"a list", sync<&two_items>(), Json::object(), true, R"([{"zName":"b","size":null},{"zName":"a","size":1}])",
       Json::array({Json{{"zName", "b"}, {"size", nullptr}}, Json{{"zName", "a"}, {"size", 1}}}), "DemoItem[]"},
      {"a plain value", sync<&maybe_text>(), Json::object(), true, std::nullopt, nullptr, "string | null"},
      {"a coroutine",
       async<&item_later, Req<std::string, "name">>(),
       {{"name", "y"}},
       true,
       R"({"zName":"y","size":null})",
       Json{{"zName", "y"}, {"size", nullptr}},
       "DemoItem"},
      {"an outcome", sync<&ordered>(), Json::object(), true, R"({"z":1,"a":2})", Json{{"z", 1}, {"a", 2}}, ""},
      {"a coroutine's outcome",
       async<&later, Req<std::string, "name">>(),
       {{"name", "z"}},
       true,
       std::nullopt,
       "later:z",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = run(c.entry, c.args);
    EXPECT_EQ(r.ok, c.ok);
    // An error, or a plain value such as null, leaves ordered_text unset; a record or a list sets
    // both the text and the value.
    EXPECT_EQ(r.ordered_text, c.text);
    EXPECT_EQ(r.value, c.value);
    core::TsInterfaces interfaces;
    // A row may have no answer_type; it then counts as "", the type expected of the Outcome rows.
    EXPECT_EQ(c.entry.answer_type ? c.entry.answer_type(interfaces) : "", c.type);
  }
}

TEST(CommandRows, SyncRunsOnTheCallingThreadAndBlockingOnThePool) {
  run(sync<&echo, Req<std::string, "name">, Opt<std::int64_t, "count">>(), {{"name", "a"}});
  EXPECT_EQ(g_ran_on, std::this_thread::get_id());
  // This run overwrites g_ran_on, so the order matters: the sync row's thread has to be checked
  // before it.
  run(blocking<&echo, Req<std::string, "name">, Opt<std::int64_t, "count">>(), {{"name", "a"}});
  EXPECT_NE(g_ran_on, std::this_thread::get_id());
}

TEST(CommandRows, AnswersKeepTheirShape) {
  EXPECT_EQ(run(sync<&with_invocation, Req<std::string, "name">>(), {{"name", "x"}}).value, "main:x");
  Reply refused = run(sync<&refuse>(), Json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "refused");
  Reply record = run(blocking<&ordered>(), Json::object());
  EXPECT_TRUE(record.ok);
  EXPECT_EQ(record.ordered_text, R"({"z":1,"a":2})");
  EXPECT_EQ(run(blocking<&answers_itself, Req<std::string, "name">>(), {{"name", "y"}}).value, "self:y");
  EXPECT_EQ(run(async<&later, Req<std::string, "name">>(), {{"name", "z"}}).value, "later:z");
}

TEST(CommandRows, AnEscapedExceptionBecomesTheRowsFault) {
  // No fault function is given here, so the message gets the default prefix.
  Reply text = run(blocking<&throws>(), Json::object());
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.value, "任务失败：disk on fire");
  Reply record = run(blocking<&throws>(&record_fault), Json::object());
  // The outer parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(record.value, (Json{{"kind", "cli"}, {"message", "disk on fire"}}));
  Reply later_fault = run(async<&throws_later>(), Json::object());
  EXPECT_FALSE(later_fault.ok);
  EXPECT_EQ(later_fault.value, "任务失败：lost the socket");
}

TEST(CommandRows, ABytesPayloadIsRefusedForAnyField) {
  // The last argument marks the payload as bytes, so no key can be read; the error names the first
  // field, name, and not count.
  Reply r = run(blocking<&echo, Req<std::string, "name">, Opt<std::int64_t, "count">>(), nullptr, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "command demo expected a value for key name but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace ostrel::shell
