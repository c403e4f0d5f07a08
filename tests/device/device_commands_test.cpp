// The page's device identity commands answer through the dispatcher with what the
// device area computes on this machine.
#include <gtest/gtest.h>

#include "app/page_call.h"
#include "core/json.h"
#include "device/device_identity.h"

namespace ostrel::test {
namespace {

using core::Json;

TEST(DeviceCommands, AnswerTheIdTheNameAndTheIdentity) {
  auto hash = page_call("get_machine_hash");
  ASSERT_TRUE(hash.ok) << hash.value.dump();
  EXPECT_EQ(hash.value, device::machine_hash());
  EXPECT_FALSE(hash.value.get<std::string>().empty());

  auto name = page_call("get_device_name");
  ASSERT_TRUE(name.ok) << name.value.dump();
  EXPECT_EQ(name.value, device::device_name());

  auto identity = page_call("get_device_identity");
  auto expected = device::device_identity();
  if (!expected) {
    // This machine's id carries the suffix twice: the command rejects with the text as is.
    EXPECT_FALSE(identity.ok);
    EXPECT_EQ(identity.value, expected.error());
    return;
  }
  ASSERT_TRUE(identity.ok) << identity.value.dump();
  ASSERT_TRUE(identity.ordered_text);
  // The record keeps its declared member order.
  EXPECT_EQ(*identity.ordered_text, core::to_compact(device::device_identity_json(*expected)));
  EXPECT_EQ(identity.ordered_text->find("{\"base\":"), 0u);
  EXPECT_EQ(identity.value.at("id"), expected->base + "_ostrelai");
}

}  // namespace
}  // namespace ostrel::test
