/*
 * Checks that only a count of exactly 1 takes the singular: zero, two and minus one all take the
 * plural.
 */
#include "app/state/kit/count_text.h"

#include <gtest/gtest.h>

namespace vorel::app {
namespace {

TEST(CountText, OneTakesTheSingular) {
  struct Case {
    int64_t count;
    const char* want;
  } cases[] = {{0, "0 events"}, {1, "1 event"}, {2, "2 events"}, {-1, "-1 events"}};
  for (const auto& c : cases) EXPECT_EQ(countText(c.count, "event", "events"), c.want);
}

}  // namespace
}  // namespace vorel::app
