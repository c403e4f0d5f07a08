#include "shell/listeners.h"

#include <gtest/gtest.h>

namespace ostrel::shell {
namespace {

std::vector<std::string> windows(const std::vector<Delivery>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.window + "#" + std::to_string(d.handler));
  return out;
}

TEST(Listeners, BroadcastsAndTargetedEvents) {
  ListenerTable t;
  t.listen("main", "canvas://active", {}, 1);
  t.listen("canvas", "canvas://active", {}, 2);
  t.listen("canvas", "canvas://show", {}, 3);
  t.listen("main", "canvas://show", {EventTarget::Kind::AnyLabel, "canvas"}, 4);

  EXPECT_EQ(windows(t.deliveries("canvas://active", std::nullopt)), (std::vector<std::string>{"main#1", "canvas#2"}));
  // Sent to "canvas": listeners in that window, and those that named it.
  EXPECT_EQ(windows(t.deliveries("canvas://show", "canvas")), (std::vector<std::string>{"canvas#3", "main#4"}));
  EXPECT_TRUE(t.deliveries("canvas://show", "main").empty());
}

TEST(Listeners, UnlistenAndWindowEnd) {
  ListenerTable t;
  auto id = t.listen("main", "bq:frame", {}, 1);
  t.listen("canvas", "bq:frame", {}, 2);
  t.unlisten("canvas", "bq:frame", id);  // another window's id: nothing happens
  EXPECT_EQ(t.deliveries("bq:frame", std::nullopt).size(), 2u);
  t.unlisten("main", "bq:frame", id);
  EXPECT_EQ(windows(t.deliveries("bq:frame", std::nullopt)), (std::vector<std::string>{"canvas#2"}));
  t.forget_window("canvas");
  EXPECT_TRUE(t.deliveries("bq:frame", std::nullopt).empty());
}

TEST(Listeners, EventNamesAndTargets) {
  for (const char* good : {"bq:frame", "voice-model-finished", "canvas://show", "a_b"})
    EXPECT_TRUE(valid_event_name(good)) << good;
  for (const char* bad : {"", "a b", "x.y", "e\n"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
  EXPECT_EQ(parse_event_target({{"kind", "Any"}})->kind, EventTarget::Kind::Any);
  auto labelled = parse_event_target({{"kind", "AnyLabel"}, {"label", "canvas"}});
  EXPECT_EQ(labelled->label, "canvas");
  EXPECT_FALSE(parse_event_target({{"kind", "AnyLabel"}}).has_value());
  EXPECT_FALSE(parse_event_target({{"kind", "Nope"}}).has_value());
}

}  // namespace
}  // namespace ostrel::shell
