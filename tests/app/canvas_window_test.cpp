// The canvas window shows agents' documents: the dispatcher answers it only the
// commands its viewer needs.
#include <gtest/gtest.h>

#include "page_call.h"

namespace ostrel::test {
namespace {

// Sends a command through the real dispatcher as the named window and waits for its reply. The
// promise is shared because the callback may still fire after the wait has given up. No value
// means no handler took the name; silence for 60 seconds becomes a failed reply instead of a hang.
std::optional<shell::Reply> call_from(const std::string& window, const std::string& name, shell::Json args) {
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto future = promise->get_future();
  shell::Invocation inv(name, std::move(args), window, [promise](shell::Reply r) { promise->set_value(std::move(r)); });
  if (!app::invoke_handler(inv)) return std::nullopt;
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return shell::Reply::failure("no answer");
  return future.get();
}

TEST(CanvasWindow, MayCallOnlyItsViewersCommands) {
  struct Case {
    const char* name;
    shell::Json args;
    bool refused;
  } cases[] = {
      {"canvas_doc_publish", {{"html", "<p>x</p>"}, {"script", true}}, false},
      {"get_platform", shell::Json::object(), false},
      {"write_file", {{"path", "~/x.txt"}, {"content", "x"}}, true},
      {"credential_answer", {{"payload", {{"id", "1"}, {"status", "cancelled"}}}}, true},
      {"canvas_api", {{"path", "/api/canvas/c1"}, {"method", "POST"}, {"body", "{}"}}, true},
  };
  for (const auto& c : cases) {
    auto reply = call_from("canvas", c.name, c.args);
    ASSERT_TRUE(reply) << c.name;
    std::string text = reply_text(*reply);
    // A refusal must match word for word. An admitted command may still fail for reasons of its
    // own, so there only the refusal's wording must be absent.
    if (c.refused) {
      EXPECT_FALSE(reply->ok) << c.name;
      EXPECT_EQ(text, std::string("Command ") + c.name + " not allowed by ACL");
    } else {
      EXPECT_EQ(text.find("not allowed by ACL"), std::string::npos) << c.name << ": " << text;
    }
  }
  // The main window is not limited by that list.
  auto main = call_from("main", "canvas_doc_publish", {{"html", "<p>x</p>"}});
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->ok) << reply_text(*main);
  EXPECT_TRUE(reply_text(*main).starts_with("ostrelai://localhost/__canvas/"));
}

}  // namespace
}  // namespace ostrel::test
