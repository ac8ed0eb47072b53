#include "platform/observe/observe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorel::platform {
namespace {

TEST(Observed, ReportsOnlyRealChangesUnlessAssignedOrMutated) {
  Observed<std::string> search;
  int fired = 0;
  auto c = search.observe([&] { ++fired; });
  EXPECT_FALSE(search.set(""));
  EXPECT_TRUE(search.set("arc"));
  EXPECT_FALSE(search.set("arc"));
  EXPECT_EQ(fired, 1);
  search.assign("arc");
  search.mutate([](std::string& s) { s += "h"; });
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(search.get(), "arch");
  c.reset();
  search.set("x");
  EXPECT_EQ(fired, 3);
}

TEST(Observed, TextsThatAreCanonicallyEquivalentAreNoChange) {
  Observed<std::string> search("caf\u00e9");  // é as one code point
  Observed<std::optional<std::string>> error;
  int fired = 0;
  auto c = search.observe([&] { ++fired; });
  auto d = error.observe([&] { ++fired; });
  // The same word with the accent combined is stored and reports nothing.
  EXPECT_FALSE(search.set("cafe\u0301"));
  EXPECT_EQ(search.get(), "cafe\u0301");
  EXPECT_TRUE(search.set("cafe"));
  EXPECT_TRUE(error.set("\u00c5"));
  EXPECT_FALSE(error.set("A\u030a"));
  EXPECT_TRUE(error.set(std::nullopt));
  EXPECT_EQ(fired, 3);
  EXPECT_TRUE(sameText("\u1e69", "s\u0323\u0307"));  // ṩ composed and as s with two marks
  EXPECT_FALSE(sameText("a", "A"));
}

TEST(Observed, SlotsMayDisconnectConnectAndEmitWhileCalled) {
  Observed<int> value;
  std::vector<std::string> calls;
  Signal::Connection second;
  Signal::Connection late;
  auto first = value.observe([&] {
    calls.push_back("first");
    second.reset();  // drops a slot that has not run yet in this emission
    if (!late.connected()) late = value.observe([&] { calls.push_back("late"); });
  });
  second = value.observe([&] { calls.push_back("second"); });
  value.set(1);
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  calls.clear();
  value.set(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "late"}));

  // A slot that resets its own connection while running finishes safely.
  Observed<int> other;
  int runs = 0;
  Signal::Connection self;
  self = other.observe([&] {
    self.reset();
    ++runs;
  });
  other.set(1);
  other.set(2);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vorel::platform
