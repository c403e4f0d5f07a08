#pragma once
// The batch engine's workers are never joined: a job a test leaves running must end before
// the process does, or its generator call meets the statics exit is destroying.
#include <gtest/gtest.h>

#include <chrono>

#include "design/design.h"
#include "support/eventually.h"

namespace ostrel::test {

class EngineDrain : public ::testing::Environment {
 public:
  void TearDown() override {
    design::stop_batch_engine();
    EXPECT_TRUE(eventually([] { return design::batch_workers_running() == 0; }, std::chrono::seconds(120)));
  }
};
inline ::testing::Environment* const kEngineDrain = ::testing::AddGlobalTestEnvironment(new EngineDrain);

}  // namespace ostrel::test
