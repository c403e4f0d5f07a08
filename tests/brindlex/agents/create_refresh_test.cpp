// Agent creation with refresh: the phases and their events, with the daemon steps
// injected and the stand-in daemon's command line doing the creation.
#include "brindlex/agents/agents.h"

#include "brindlex/daemon_fixture.h"
#include "brindlex/supervision_fixture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ostrel::brindlex;
using ostrel::test::config_dir;
using ostrel::test::standin_target;
using ostrel::test::write_text;

// Hooks and injected steps append to one shared list, so a test can check the order between daemon
// steps and events and not just that each of them happened.
class CreateWithRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // This configuration already holds the agent "ostrel", which is why the list after a creation
    // has two entries and why creating "ostrel" again is refused.
    ostrel::test::write_valid_config();
    // The phase is appended only when there is one, so a plain event reads "agent:creating writer"
    // and a failure reads "agent:create-failed writer start".
    install_agent_event_hook(
        [this](const std::string& event, const std::string& alias, const std::optional<std::string>& phase) {
          events_.push_back(event + " " + alias + (phase ? " " + *phase : ""));
        });
    install_agents_changed_hook([this](const std::vector<std::string>&) { events_.push_back("agents:changed"); });
    steps_.stop = [this]() -> std::expected<void, std::string> {
      events_.push_back("stop");
      return {};
    };
    steps_.start = [this]() -> std::expected<std::uint16_t, std::string> {
      events_.push_back("start");
      return 4242;
    };
    // The health probe leaves no trace in events_, so the expected lists below show nothing
    // between "start" and the event that follows it.
    steps_.healthy = [](std::uint16_t) { return true; };
    // Short times keep the case that never becomes healthy quick: it is given up after about 300
    // ms, with a probe roughly every 20 ms.
    steps_.health_deadline = std::chrono::milliseconds(300);
    steps_.health_interval = std::chrono::milliseconds(20);
  }
  void TearDown() override {
    // The installed hooks capture this fixture and would outlive it, so they are replaced by empty
    // ones before it is destroyed.
    install_agent_event_hook({});
    install_agents_changed_hook({});
  }
  std::vector<std::string> events_;
  CreateRefreshSteps steps_;
};

TEST_F(CreateWithRefresh, EventsInOrderAndTheListHoldsTheNewAgent) {
  auto list = create_agent_with_refresh(standin_target(), "writer", std::nullopt, true, steps_);
  ASSERT_TRUE(list) << fmt_config_edit_error(list.error());
  // The daemon is stopped before the creation is announced and started again before the list is
  // refreshed; "agents:changed" comes from that refresh, and the created event closes the run.
  EXPECT_EQ(events_, (std::vector<std::string>{"stop", "agent:creating writer", "start", "agents:changed",
                                               "agent:created writer"}));
  std::vector<std::string> aliases;
  for (const auto& a : *list) aliases.push_back(a.alias);
  EXPECT_EQ(aliases, (std::vector<std::string>{"ostrel", "writer"}));
}

TEST_F(CreateWithRefresh, EachFailingPhaseIsNamed) {
  // A refused creation starts the daemon again before it reports.
  auto refused = create_agent_with_refresh(standin_target(), "ostrel", std::nullopt, true, steps_);
  ASSERT_FALSE(refused);
  // The start after a refusal only brings the old state back, so no "agents:changed" follows, and
  // the phase named is "create" although the start was the last step to run.
  EXPECT_EQ(events_,
            (std::vector<std::string>{"stop", "agent:creating ostrel", "start", "agent:create-failed ostrel create"}));

  events_.clear();
  // This failing start stays in place for the next two calls. The first combines it with a refused
  // creation, the second with a creation that succeeds.
  steps_.start = []() -> std::expected<std::uint16_t, std::string> { return std::unexpected(std::string("no port")); };
  auto unrestored = create_agent_with_refresh(standin_target(), "bad_", std::nullopt, true, steps_);
  ASSERT_FALSE(unrestored);
  // With two failures at once, the creation error is kept and the failed restart is added behind
  // it along with its cause, so neither is lost.
  EXPECT_NE(unrestored.error().text.find("；运行时未能恢复（no port），请重试启动。"), std::string::npos)
      << unrestored.error().text;

  events_.clear();
  auto unstarted = create_agent_with_refresh(standin_target(), "writer", std::nullopt, true, steps_);
  ASSERT_FALSE(unstarted);
  // The agent exists by now, and the message says so. That is why the next case uses the new alias
  // "reader": "writer" would be refused as a duplicate.
  EXPECT_EQ(unstarted.error().text, "机器人已创建，但运行时启动失败（no port）。请在设置里重试启动运行时。");
  EXPECT_EQ(events_.back(), "agent:create-failed writer start");

  events_.clear();
  steps_.start = []() -> std::expected<std::uint16_t, std::string> { return 4242; };
  steps_.healthy = [](std::uint16_t) { return false; };
  auto unhealthy = create_agent_with_refresh(standin_target(), "reader", std::nullopt, true, steps_);
  ASSERT_FALSE(unhealthy);
  // The port returned by start ends up in the probed address, and the 300 ms deadline reads as 0
  // because the message gives whole seconds.
  EXPECT_EQ(
      unhealthy.error().text,
      "机器人已创建，运行时启动超时（http://127.0.0.1:4242/health 在 0 秒内没有返回 200）。请稍后重试或查看日志。");
  EXPECT_EQ(events_.back(), "agent:create-failed reader health");

  events_.clear();
  steps_.stop = []() -> std::expected<void, std::string> { return std::unexpected(std::string("stuck")); };
  auto stuck = create_agent_with_refresh(standin_target(), "third", std::nullopt, true, steps_);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text, "停不下运行时，机器人未创建（stuck）。请重启应用后重试。");
  // A daemon that will not stop ends the run before anything is created, so there is neither a
  // creating event nor a start.
  EXPECT_EQ(events_, (std::vector<std::string>{"agent:create-failed third stop"}));
}

TEST(CreateWithRefreshRules, AliasRuleAndGate) {
  // The longest accepted alias has 32 characters; the same letter 33 times is refused in the loop
  // below.
  for (std::string ok : {std::string("a"), std::string("writer_2"), std::string(32, 'a')})
    EXPECT_FALSE(new_agent_alias_refusal(ok)) << ok;
  for (std::string bad :
       {std::string(), std::string("2a"), std::string("Writer"), std::string("a-b"), std::string(33, 'a')}) {
    auto refused = new_agent_alias_refusal(bad);
    ASSERT_TRUE(refused) << bad;
    EXPECT_EQ(*refused, "别名只能小写字母开头，可含小写字母、数字、下划线，最长 32 字符（收到的是「" + bad + "」）");
  }
  {
    // The gate admits one holder at a time. The second attempt fails while held is alive, and the
    // attempt after the block succeeds because leaving the scope gave the place back.
    auto held = CreationGate::try_enter();
    ASSERT_TRUE(held);
    EXPECT_FALSE(CreationGate::try_enter());
  }
  EXPECT_TRUE(CreationGate::try_enter());
}

}  // namespace
