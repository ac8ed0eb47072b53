// Every program that runs the bridge's tests lets released cores finish stopping before it ends,
// so the leak check never meets a runtime thread halfway through its exit. Linked into the test
// program whichever test files it holds.
#include <gtest/gtest.h>

#include <chrono>

#include "bridge/core.h"

namespace vorel::testing {
namespace {

class ReleasedCores : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(bridge::wait_for_released_cores(std::chrono::seconds(60)));
  }
};
const auto* const released_cores = ::testing::AddGlobalTestEnvironment(new ReleasedCores);

}  // namespace
}  // namespace vorel::testing
